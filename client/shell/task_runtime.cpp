#include "task_runtime.hpp"

#include <algorithm>
#include <utility>

namespace kivo::client {

TaskRuntime::TaskRuntime() : TaskRuntime(Settings{}) {}

TaskRuntime::TaskRuntime(Settings settings) : settings_(settings) {
  if (settings_.max_workers == 0) settings_.max_workers = 1;
}

TaskRuntime::~TaskRuntime() {
  // Workers run every queued task before they see the stop. A task may still spawn another
  // meanwhile, so this goes on until no worker is left to join.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
      ended_.clear();
    }
    if (threads.empty()) break;
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
  }
}

void TaskRuntime::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  reap_finished();
  tasks_.push_back(std::move(task));
  // Idle workers that are not yet claimed by an earlier task take it; otherwise one more worker.
  if (idle_ >= tasks_.size()) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  if (workers_ < settings_.max_workers) {
    ++workers_;
    threads_.emplace_back([this] { work(); });
  }
}

std::size_t TaskRuntime::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

std::size_t TaskRuntime::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void TaskRuntime::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // The task's own answer path has failed; the worker goes on.
      }
      task = nullptr;  // whatever the task held goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, settings_.keep_alive, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  --workers_;
  ended_.push_back(std::this_thread::get_id());
}

void TaskRuntime::reap_finished() {
  // A worker that left its loop is joined here by a later call; joining it waits at most for its
  // last few instructions.
  for (const auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  ended_.clear();
}

}  // namespace kivo::client
