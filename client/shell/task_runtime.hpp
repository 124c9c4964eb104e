#pragma once
// The asynchronous task runtime of the client's commands: every call is one task, and tasks wait
// synchronously inside (pipe exchanges of up to 30 s, child processes, files). A task therefore
// holds its worker for its whole run, so a task never waits in a queue behind others: when no
// worker is free the pool grows by one, and a worker that stays idle for a while ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::client {

class TaskRuntime {
 public:
  struct Settings {
    // How long a worker waits for a new task before it ends.
    std::chrono::milliseconds keep_alive{10'000};
    // A guard against runaway growth; beyond it tasks wait for a worker to come free.
    std::size_t max_workers = 512;
  };

  TaskRuntime();
  explicit TaskRuntime(Settings settings);
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Waits for every task, started or not yet started, to end; tasks are never cancelled.
  ~TaskRuntime();

  // Starts the task on a free worker, or on a new one when every worker is busy. Returns at once;
  // nothing waits for the task. An exception that leaves the task is dropped.
  void spawn(std::function<void()> task);

  // Workers alive now, and how many of them wait for work.
  std::size_t worker_count() const;
  std::size_t idle_count() const;

 private:
  void work();
  void reap_finished();

  Settings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;    // every worker started and not yet joined
  std::vector<std::thread::id> ended_;  // workers that left their loop, to be joined
};

}  // namespace kivo::client
