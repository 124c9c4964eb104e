// The task runtime: tasks never wait behind blocked ones, idle workers end, and the runtime's end
// waits for every task.
#include "task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kivo::client {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto waited = 0ms; waited < limit; waited += 5ms) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(TaskRuntime, GrowsWhileEveryWorkerIsBlockedAndShrinksWhenIdle) {
  TaskRuntime runtime({.keep_alive = 100ms, .max_workers = 512});
  Gate gate;
  // Forty tasks that all block at once: each gets a worker of its own; none waits in a queue.
  for (int i = 0; i < 40; ++i) runtime.spawn([&] { gate.wait(); });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 40; }));
  EXPECT_EQ(runtime.worker_count(), 40u);
  EXPECT_EQ(runtime.idle_count(), 0u);

  // One more task while they block still runs at once.
  std::atomic<bool> ran{false};
  runtime.spawn([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));

  gate.open();
  ASSERT_TRUE(eventually([&] { return runtime.worker_count() == 0; }));

  // After the pool shrank, a new task starts a worker again; an idle worker is reused.
  std::atomic<int> done{0};
  runtime.spawn([&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done == 1 && runtime.idle_count() == 1; }));
  runtime.spawn([&] { ++done; });
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(runtime.worker_count(), 1u);
}

TEST(TaskRuntime, EndingWaitsForEveryTaskAndSurvivesThrowingOnes) {
  std::atomic<int> done{0};
  {
    TaskRuntime runtime({.keep_alive = 10s, .max_workers = 2});
    runtime.spawn([] { throw std::runtime_error("a task that throws"); });
    for (int i = 0; i < 10; ++i) {
      runtime.spawn([&] {
        std::this_thread::sleep_for(10ms);
        ++done;
      });
    }
    // With the guard at two workers, the rest wait their turn rather than being lost.
    EXPECT_LE(runtime.worker_count(), 2u);
  }
  EXPECT_EQ(done, 10);
}

}  // namespace
}  // namespace kivo::client
