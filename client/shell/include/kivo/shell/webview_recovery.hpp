#pragma once
// How the window gets its web view back: the creation tried again while a browser of the same data
// folder still ends, and what each failure of the web view's processes calls for. Only the timing
// decisions are here, on the caller's clock, so tests run them on virtual time.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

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
// 15 s (the runtime reports it again every few seconds while it lasts); more than three
// recoveries within a minute end the attempts.
class ProcessFailureRecovery {
 public:
  static constexpr std::chrono::seconds kUnresponsiveBeforeReload{15};
  // Reports this far apart belong to two spells: the page answered in between.
  static constexpr std::chrono::seconds kUnresponsiveGap{10};
  static constexpr std::size_t kMostRecoveries = 3;
  static constexpr std::chrono::seconds kRecoveryWindow{60};

  Recovery on_failure(int kind, SteadyTime now);

 private:
  Recovery recover(Recovery action, SteadyTime now);

  std::deque<SteadyTime> recoveries_;
  std::optional<SteadyTime> unresponsive_since_;
  SteadyTime unresponsive_last_{};
};

// "the browser process exited", ... for texts.
std::string process_failure_text(int kind);

// The text a program that gives up ends with.
std::string too_many_failures_text(int kind);

}  // namespace kivo::shell
