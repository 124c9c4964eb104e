#pragma once
// The threads that serve redirected connections. A thread that has finished with a connection
// waits a while for the next one, so a new connection costs a hand-over rather than a thread
// start; the set grows with the number of connections served at once, and threads that stay idle
// for 10 seconds end. Shared by every split runtime of the process.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kivo::service {

class SplitWorkers {
 public:
  static SplitWorkers& instance();

  // Runs the task on an idle thread or a new one; false when no thread could be started (the
  // task is dropped with everything it holds).
  bool run(std::move_only_function<void()> task);

 private:
  SplitWorkers() = default;
  void serve_queue();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t idle_ = 0;
};

}  // namespace kivo::service
