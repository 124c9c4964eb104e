#pragma once
// Time and sleeping. Every wait of both programs is a poll with a fixed pause, so tests hand in a
// fake that advances virtual time instead of sleeping.
#include <chrono>
#include <cstdint>

namespace kivo::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual std::int64_t unix_millis() = 0;
  // Monotonic time for measuring waits.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds pause) = 0;
};

Clock& system_clock();
Sleeper& system_sleeper();

}  // namespace kivo::platform
