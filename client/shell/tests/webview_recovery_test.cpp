/*
 * Checks the rules for spacing repeated tries at creation and for answering failures of the web
 * view's processes or page. Time goes in as SteadyTime values counted from a zero point, so bounds
 * of many seconds are tested without sleeping. The retry part starts a series and asks for pauses
 * until none is given. The recovery part is a table: a row is a story of timed events fed in order
 * to one ProcessFailureRecovery, whose answers depend on what it was told before. The remaining
 * tests pin the reading of the clock setting and the exact texts for failures.
 */
#include "kivo/shell/webview_recovery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Tries that fail at once: each next one after its pause, on virtual time.
TEST(CreationRetry, PausesGrowFrom200To500MsForTenSecondsInAll) {
  // Starting from zero makes now - SteadyTime{} below the sum of all pauses handed out.
  SteadyTime now{};
  CreationRetry retry;
  retry.start(now);
  std::vector<milliseconds> pauses;
  // The loop ends only when no pause is given, so now has to move on by each pause: that is what
  // uses up the ten seconds.
  while (auto pause = retry.next_pause(now)) {
    pauses.push_back(*pause);
    now += *pause;
  }
  // Fatal on purpose: with fewer than four pauses, begin() + 4 below would run past the end of the
  // vector.
  ASSERT_GE(pauses.size(), 4u);
  EXPECT_EQ(std::vector<milliseconds>(pauses.begin(), pauses.begin() + 4),
            (std::vector<milliseconds>{milliseconds(200), milliseconds(300), milliseconds(400),
                                       milliseconds(500)}));
  // Pauses after the fourth are held only to this range, not to exact values.
  for (milliseconds p : pauses) {
    EXPECT_GE(p, milliseconds(200));
    EXPECT_LE(p, milliseconds(500));
  }
  // The last try starts within the ten seconds, and another pause would pass them.
  EXPECT_LE(now - SteadyTime{}, milliseconds(10000));
  // 500 ms is the longest pause. If the pauses stay there after the first three, the sum is 200 +
  // 300 + 400 + 18 x 500 = 9900 ms, and one more would make 10400.
  EXPECT_GT(now - SteadyTime{} + milliseconds(500), milliseconds(10000));

  // Tries that take their time themselves count against the same ten seconds; a new series
  // starts afresh.
  retry.start(now);
  EXPECT_EQ(retry.next_pause(now + seconds(9)), milliseconds(200));
  // The second pause of a series is 300 ms, and 9800 + 300 passes 10000, so the series ends here.
  // The call before still fitted, with 9000 + 200.
  EXPECT_EQ(retry.next_pause(now + milliseconds(9800)), std::nullopt);
  // Starting again clears both the spent time and the growth of the pauses: the first one is 200
  // ms again, although the last series had run out.
  retry.start(now + seconds(20));
  EXPECT_EQ(retry.next_pause(now + seconds(20)), milliseconds(200));

  // A try left unanswered for the whole bound ends its series.
  retry.start(now);
  EXPECT_EQ(retry.next_pause(now + kCreationBound), std::nullopt);
  EXPECT_EQ(unanswered_text(), "no answer within 30 s");
}

// A setting that is not accepted falls back to 1 and is not brought into range: "101" gives 1, not
// 100. A leading space, a sign, a fraction or a number too large for the type is refused in the
// same way.
TEST(WindowClock, OnlyAWholeRateUpTo100MakesItFaster) {
  const std::vector<std::pair<std::optional<std::string>, unsigned>> cases = {
      {std::nullopt, 1},
      {"10", 10},
      {"100", 100},
      {"1", 1},
      {"101", 1},
      {"0", 1},
      {"", 1},
      {"-3", 1},
      {" 10", 1},
      {"2.5", 1},
      {"99999999999999999999", 1},
  };
  for (const auto& [setting, rate] : cases) {
    SCOPED_TRACE(setting.value_or("(unset)"));
    EXPECT_EQ(clock_rate(setting), rate);
  }
}

// Not failures of a process: the page sent a message, a page that did not call in within its
// bound, a new page opened.
constexpr int kPageAnswers = -1;
constexpr int kPageUnanswered = -2;
constexpr int kPageOpens = -3;

struct Failure {
  // Either a process failure kind, handed on as it is, or one of the negative markers above. A
  // marker must not equal a real kind, since the loop below tests for markers first.
  int kind;
  // Counted from the start of the case, not from the event before.
  milliseconds at;
  // Not compared for kPageAnswers and kPageOpens, whose calls have no result to check.
  Recovery expected;
};

TEST(ProcessFailureRecovery, EachKindCallsForItsOwnRecovery) {
  // The hung rows fix two limits. A spell 13 s old is left alone and one of 14.5 s is reloaded. A
  // gap of 25 s between reports (13 to 38) continues a spell, while one of 35 s (5 to 40) starts a
  // new one, which is why that reload waits until 55, 15 s after 40.
  const std::vector<std::pair<const char*, std::vector<Failure>>> cases = {
      {"the browser exits", {{kBrowserProcessExited, seconds(0), Recovery::Recreate}}},
      {"the page's renderer exits", {{kRenderProcessExited, seconds(0), Recovery::Reload}}},
      {"processes the runtime makes again itself",
       {{3, seconds(0), Recovery::Nothing},
        {4, seconds(0), Recovery::Nothing},
        {6, seconds(0), Recovery::Nothing},
        {9, seconds(0), Recovery::Nothing}}},
      {"a page that stays hung is reloaded once it lasted 15 s",
       {{kRenderProcessUnresponsive, seconds(0), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(5), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(10), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(15), Recovery::Reload},
        // A new spell after the reload is given its own 15 s.
        {kRenderProcessUnresponsive, seconds(20), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(30), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(35), Recovery::Reload}}},
      // The runtime's own period: each report comes 15 s after the one before.
      {"reports 15 s apart are one spell, reloaded at the second report",
       {{kRenderProcessUnresponsive, seconds(0), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(15), Recovery::Reload},
        {kRenderProcessUnresponsive, seconds(30), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(45), Recovery::Reload}}},
      {"a report that reaches us a little early still counts",
       {{kRenderProcessUnresponsive, seconds(0), Recovery::Nothing},
        {kRenderProcessUnresponsive, milliseconds(14500), Recovery::Reload}}},
      {"reports further apart than 15 s: the reload comes at the first report after 15 s",
       {{kRenderProcessUnresponsive, seconds(0), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(13), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(38), Recovery::Reload}}},
      {"two short spells with a quiet time between are not one long one",
       {{kRenderProcessUnresponsive, seconds(0), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(5), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(40), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(45), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(55), Recovery::Reload}}},
      {"a page heard from between two reports starts its spell afresh",
       {{kRenderProcessUnresponsive, seconds(0), Recovery::Nothing},
        {kPageAnswers, seconds(10), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(15), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(30), Recovery::Reload}}},
      {"the reloads of a page that hangs again and again are limited too",
       {{kRenderProcessUnresponsive, seconds(0), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(15), Recovery::Reload},
        {kRenderProcessUnresponsive, seconds(16), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(31), Recovery::Reload},
        {kRenderProcessUnresponsive, seconds(32), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(47), Recovery::Reload},
        {kRenderProcessUnresponsive, seconds(48), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(63), Recovery::GiveUp}}},
      {"more than three recoveries within a minute give up",
       {{kBrowserProcessExited, seconds(0), Recovery::Recreate},
        {kRenderProcessExited, seconds(10), Recovery::Reload},
        {kBrowserProcessExited, seconds(20), Recovery::Recreate},
        {6, seconds(30), Recovery::Nothing},  // not a recovery of ours
        {kBrowserProcessExited, seconds(59), Recovery::GiveUp}}},
      {"three a minute go on for ever",
       {{kBrowserProcessExited, seconds(0), Recovery::Recreate},
        {kBrowserProcessExited, seconds(20), Recovery::Recreate},
        {kBrowserProcessExited, seconds(40), Recovery::Recreate},
        {kBrowserProcessExited, seconds(60), Recovery::Recreate},
        {kRenderProcessExited, seconds(80), Recovery::Reload},
        {kRenderProcessExited, seconds(100), Recovery::Reload},
        {kRenderProcessExited, seconds(119), Recovery::GiveUp}}},
      {"a new page ends a hung spell",
       {{kRenderProcessUnresponsive, seconds(0), Recovery::Nothing},
        {kPageOpens, seconds(10), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(15), Recovery::Nothing},
        {kRenderProcessUnresponsive, seconds(30), Recovery::Reload}}},
      // Every 30 s would never reach three within a minute.
      {"a page that never calls in is reloaded once, then given up",
       {{kPageUnanswered, seconds(30), Recovery::Reload},
        {kPageOpens, seconds(30), Recovery::Nothing},
        {kPageUnanswered, seconds(60), Recovery::GiveUp}}},
      {"a page that called in since is reloaded again",
       {{kPageUnanswered, seconds(30), Recovery::Reload},
        {kPageAnswers, seconds(35), Recovery::Nothing},
        {kPageUnanswered, seconds(100), Recovery::Reload},
        {kPageUnanswered, seconds(130), Recovery::GiveUp}}},
      {"the reload of a page that never calls in counts among the recoveries",
       {{kBrowserProcessExited, seconds(0), Recovery::Recreate},
        {kRenderProcessExited, seconds(10), Recovery::Reload},
        {kPageAnswers, seconds(11), Recovery::Nothing},
        {kBrowserProcessExited, seconds(20), Recovery::Recreate},
        {kPageUnanswered, seconds(50), Recovery::GiveUp}}},
      {"a page that never called in after other recoveries is still reloaded once",
       {{kBrowserProcessExited, seconds(0), Recovery::Recreate},
        {kPageUnanswered, seconds(30), Recovery::Reload},
        {kRenderProcessExited, seconds(40), Recovery::Reload},
        {kPageUnanswered, seconds(70), Recovery::GiveUp}}},
  };
  for (const auto& [name, failures] : cases) {
    SCOPED_TRACE(name);
    // A new object for each case, since spells and past recoveries carry over from step to step
    // and would otherwise leak into the next case.
    ProcessFailureRecovery recovery;
    for (const Failure& f : failures) {
      SCOPED_TRACE(f.at.count());
      if (f.kind == kPageAnswers) {
        recovery.page_answered();
      } else if (f.kind == kPageOpens) {
        recovery.page_opened();
      } else if (f.kind == kPageUnanswered) {
        // One reload is allowed until the page answers; opening a page does not renew it, nor does
        // a reload for another cause. In the last row the give-up at 70 follows from this alone,
        // as only the recoveries at 30 and 40 lie within the minute.
        EXPECT_EQ(recovery.on_page_not_opened(SteadyTime{} + f.at), f.expected);
      } else {
        // The limit looks back one minute from the failure. With recoveries at 0, 20 and 40, the
        // one at 60 is allowed because the first is then a full minute old; at 119 those at 60, 80
        // and 100 still count, so it gives up.
        EXPECT_EQ(recovery.on_failure(f.kind, SteadyTime{} + f.at), f.expected);
      }
    }
  }
}

TEST(ProcessFailureRecovery, TheTextOfGivingUpNamesTheFailure) {
  // The text spells out the limit of three a minute that the table above tests, so a change of the
  // limit touches both.
  EXPECT_EQ(too_many_failures_text(kBrowserProcessExited),
            "the web view failed too often: the browser process exited after 3 recoveries within "
            "a minute");
  EXPECT_EQ(process_failure_text(kRenderProcessUnresponsive),
            "the page's render process stopped responding");
  // Names the same 30 s as unanswered_text() in the first test.
  EXPECT_EQ(page_unanswered_text(), "the page could not be opened: no answer within 30 s");
}

}  // namespace
}  // namespace kivo::shell
