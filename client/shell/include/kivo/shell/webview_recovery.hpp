#pragma once
// How the window gets its web view back: the creation tried again while a browser of the same data
// folder still ends, and what each failure of the web view's processes calls for. Only the timing
// decisions are here, on the caller's clock, so tests run them on virtual time.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::shell {

using SteadyTime = std::chrono::steady_clock::time_point;

// One series of tries at the environment and its web view. A browser of the same data folder that
// is still ending (a quick restart, an installer's relaunch, a crash just before) refuses for a
// moment; it is asked again after a pause that grows from 200 to 500 ms, for 10 s in all.
class CreationRetry {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{200};
  static constexpr std::chrono::milliseconds kPauseStep{100};
  static constexpr std::chrono::milliseconds kLongestPause{500};
  static constexpr std::chrono::milliseconds kSeries{10000};

  // The first try of a new series starts now.
  void start(SteadyTime now);
  // After a failed try: the pause before the next one, or none when the next would start after
  // the series' time is up.
  std::optional<std::chrono::milliseconds> next_pause(SteadyTime now);

 private:
  SteadyTime started_{};
  std::chrono::milliseconds pause_{kFirstPause};
};

// How long one step of a try (the environment, the web view, its page scripts) may go unanswered
// before the try counts as failed. The runtime documents no time-out, and on real machines some
// completions never come (a second program whose web view came only once the first one's window
// closed), while a cold start on a slow disk takes seconds, never half a minute. Being longer than
// a series, an unanswered step ends it.
inline constexpr std::chrono::milliseconds kCreationBound{30000};

// How long a page opened (or opened again) may take to call in. Nothing else tells a page that
// never comes (its document never asked for, or never finished, and no process reported failed)
// from one that is slow: a cold first navigation on a slow machine takes several seconds, never
// half a minute, as with the creation's steps.
inline constexpr std::chrono::milliseconds kPageBound{30000};

// "no answer within 30 s": why a step that went unanswered for `bound` failed.
std::string unanswered_text(std::chrono::milliseconds bound = kCreationBound);

// "the page could not be opened: <why>".
std::string page_not_opened_text(std::string_view why);

// "the page could not be opened: no answer within 30 s": a page that did not call in ends so.
std::string page_unanswered_text();

// How many times faster than real time the window host's clock runs: 1, but in tests, which set
// the variable to a whole number from 2 to 100 so that the runtime's waits of seconds (a creation's
// bound, a page that hangs for 15 s) take a fraction of them.
inline constexpr char kClockRateVariable[] = "KIVO_WV2_CLOCK_RATE";
inline constexpr unsigned kFastestClockRate = 100;

// The rate for the variable's value (none when unset); anything else than such a number is 1.
unsigned clock_rate(const std::optional<std::string>& setting);

// The kinds of process failure (COREWEBVIEW2_PROCESS_FAILED_KIND) that call for something.
inline constexpr int kBrowserProcessExited = 0;
inline constexpr int kRenderProcessExited = 1;
inline constexpr int kRenderProcessUnresponsive = 2;

enum class Recovery {
  Nothing,   // the runtime makes the process again itself, or the page may still answer
  Reload,    // the page again in the same web view
  Recreate,  // environment and web view made anew, the page opened again
  GiveUp,    // too many recoveries in a short time: a runtime that fails in a loop
};

// What each failure of the web view's processes calls for. A page that stops answering is given
// 15 s from the first report, and reloaded at the first report after that; more than three
// recoveries within a minute end the attempts. A page that did not call in within kPageBound, or
// whose document could not be loaded, is reloaded once; when the page it brings does not call in
// either, the attempts end, for a reload every 30 s would never reach the limit of a minute and
// keep the window blank for ever.
//
// The runtime reports a hung page again and again while it lasts, at a period it chooses: its
// engine calls a page hung after 15 s without an answer, and reports come about 15 s apart. So
// reports up to 30 s apart are one spell; the spell ends sooner when the page is heard from, or a
// new page opens.
class ProcessFailureRecovery {
 public:
  static constexpr std::chrono::seconds kUnresponsiveBeforeReload{15};
  // A report of a runtime that reports every 15 s may reach us a little early.
  static constexpr std::chrono::seconds kReportSlack{1};
  // Reports this far apart belong to two spells.
  static constexpr std::chrono::seconds kUnresponsiveGap{30};
  static constexpr std::size_t kMostRecoveries = 3;
  static constexpr std::chrono::seconds kRecoveryWindow{60};

  Recovery on_failure(int kind, SteadyTime now);

  // A page that could not be opened (it did not call in within kPageBound, or its document could
  // not be loaded): Reload or GiveUp.
  Recovery on_page_not_opened(SteadyTime now);

  // The page answered (it sent a message): a hung spell, if any, is over, and a page that later
  // never calls in is reloaded again. The recoveries of the last minute still count.
  void page_answered();
  // A new page opened: a hung spell, if any, is over.
  void page_opened();

 private:
  Recovery recover(Recovery action, SteadyTime now);

  std::deque<SteadyTime> recoveries_;
  std::optional<SteadyTime> unresponsive_since_;
  SteadyTime unresponsive_last_{};
  // Whether a page that never calls in may be reloaded: not when no page called in since the
  // last such reload.
  bool unanswered_reload_left_ = true;
};

// "the browser process exited", ... for texts.
std::string process_failure_text(int kind);

// The text a program that gives up ends with.
std::string too_many_failures_text(int kind);

}  // namespace kivo::shell
