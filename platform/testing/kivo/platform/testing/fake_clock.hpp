/*
 * Keeps wall time and steady time as two millisecond counters that move forward only when a test
 * or the tested code asks. Sleeping and advancing add the same amount to both, so the two clocks
 * never drift apart. One mutex guards the counters, the recorded pauses and the hook.
 */
#pragma once
// Virtual time for tests: sleeping advances the clock at once and records the pause.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "kivo/platform/clock.hpp"

namespace kivo::platform::testing {

class FakeClock final : public Clock, public Sleeper {
 public:
  explicit FakeClock(std::int64_t start_unix_millis = 1'700'000'000'000)
      : unix_(start_unix_millis) {}

  std::int64_t unix_millis() override {
    std::lock_guard lock(mutex_);
    return unix_;
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mutex_);
    // Steady time starts at zero whatever the wall clock's start: after a sleep of 250 ms it reads
    // 250 ms, and the default wall clock 1'700'000'000'250.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_));
  }
  void sleep_for(std::chrono::milliseconds pause) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      unix_ += pause.count();
      elapsed_ += pause.count();
      sleeps_.push_back(pause);
      // The hook is copied under the lock and run after it is released, so it may call this clock,
      // even on_sleep, without deadlocking on the non-recursive mutex.
      hook = on_sleep_;
    }
    if (hook) hook();
  }
  // Moves time without recording a pause or running the hook.
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    unix_ += by.count();
    elapsed_ += by.count();
  }
  // Called after every sleep, outside the lock (a test can change the world between polls).
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::int64_t elapsed_millis() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t unix_;
  std::int64_t elapsed_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> on_sleep_;
};

}  // namespace kivo::platform::testing
