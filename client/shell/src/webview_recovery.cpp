/*
 * Decides how a web view is brought back after failures, and words the messages for them.
 * CreationRetry spaces out attempts to create it within a limited series. ProcessFailureRecovery
 * turns process failures and pages that do not open into an action, and gives up when too many
 * recoveries fall within one time window. The current time comes in as an argument; no clock is
 * read here.
 */
#include "kivo/shell/webview_recovery.hpp"

#include <algorithm>
#include <cstdint>

#include "kivo/platform/paths.hpp"

namespace kivo::shell {

void CreationRetry::start(SteadyTime now) {
  started_ = now;
  pause_ = kFirstPause;
}

// The pause is granted only if it would end within kSeries of start. Each granted pause makes the
// next one longer by kPauseStep, up to kLongestPause.
std::optional<std::chrono::milliseconds> CreationRetry::next_pause(SteadyTime now) {
  const std::chrono::milliseconds pause = pause_;
  if (now + pause - started_ > kSeries) return std::nullopt;
  pause_ = std::min(pause_ + kPauseStep, kLongestPause);
  return pause;
}

std::string unanswered_text(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  // 30000 ms reads "30 s", while 1500 ms stays "1500 ms" because it is no whole number of seconds.
  return "no answer within " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

std::string page_not_opened_text(std::string_view why) {
  return "the page could not be opened: " + std::string(why);
}

std::string page_unanswered_text() {
  return page_not_opened_text(unanswered_text(kPageBound));
}

// An unset, unparsable or out-of-range setting gives 1.
unsigned clock_rate(const std::optional<std::string>& setting) {
  const auto rate = setting ? platform::parse_decimal(*setting) : std::nullopt;
  return rate && *rate >= 1 && *rate <= kFastestClockRate ? static_cast<unsigned>(*rate) : 1;
}

Recovery ProcessFailureRecovery::on_failure(int kind, SteadyTime now) {
  switch (kind) {
    case kBrowserProcessExited:
      unresponsive_since_.reset();
      return recover(Recovery::Recreate, now);
    case kRenderProcessExited:
      unresponsive_since_.reset();
      return recover(Recovery::Reload, now);
    case kRenderProcessUnresponsive: {
      // Reports belong to one hang as long as no gap between two of them exceeds kUnresponsiveGap;
      // after a longer gap the count of time begins again.
      if (!unresponsive_since_ || now - unresponsive_last_ > kUnresponsiveGap) {
        unresponsive_since_ = now;
      }
      unresponsive_last_ = now;
      if (now - *unresponsive_since_ + kReportSlack < kUnresponsiveBeforeReload) {
        return Recovery::Nothing;
      }
      unresponsive_since_.reset();
      return recover(Recovery::Reload, now);
    }
    default:
      return Recovery::Nothing;
  }
}

Recovery ProcessFailureRecovery::on_page_not_opened(SteadyTime now) {
  unresponsive_since_.reset();
  // One reload is granted until page_answered restores it, so a second failure in between gives up
  // even if the window has room. page_opened does not restore it.
  if (!unanswered_reload_left_) return Recovery::GiveUp;
  unanswered_reload_left_ = false;
  return recover(Recovery::Reload, now);
}

void ProcessFailureRecovery::page_answered() {
  unresponsive_since_.reset();
  unanswered_reload_left_ = true;
}

void ProcessFailureRecovery::page_opened() {
  unresponsive_since_.reset();
}

Recovery ProcessFailureRecovery::recover(Recovery action, SteadyTime now) {
  // A recovery exactly kRecoveryWindow old no longer counts. The oldest is in front, so the loop
  // can stop at the first recent one.
  while (!recoveries_.empty() && now - recoveries_.front() >= kRecoveryWindow) {
    recoveries_.pop_front();
  }
  if (recoveries_.size() >= kMostRecoveries) return Recovery::GiveUp;
  recoveries_.push_back(now);
  return action;
}

std::string process_failure_text(int kind) {
  switch (kind) {
    case kBrowserProcessExited:
      return "the browser process exited";
    case kRenderProcessExited:
      return "the page's render process exited";
    case kRenderProcessUnresponsive:
      return "the page's render process stopped responding";
    default:
      return "a process of the kind " + std::to_string(kind) + " exited";
  }
}

std::string too_many_failures_text(int kind) {
  // The count follows kMostRecoveries, but "a minute" is fixed text and has to be kept in step
  // with kRecoveryWindow by hand.
  return "the web view failed too often: " + process_failure_text(kind) + " after " +
         std::to_string(ProcessFailureRecovery::kMostRecoveries) + " recoveries within a minute";
}

}  // namespace kivo::shell
