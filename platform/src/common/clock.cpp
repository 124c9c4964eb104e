// The real clock and sleeper (the standard library is the same on both builds).
#include <chrono>
#include <thread>

#include "kivo/platform/clock.hpp"

namespace kivo::platform {
namespace {

class RealClock final : public Clock {
 public:
  std::int64_t unix_millis() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
};

class RealSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds pause) override {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
};

}  // namespace

Clock& system_clock() {
  static RealClock clock;
  return clock;
}

Sleeper& system_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

}  // namespace kivo::platform
