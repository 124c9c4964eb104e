#include "split/split.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace kivo::service {
namespace {
constexpr std::chrono::seconds kIdleLimit{10};
}

SplitWorkers& SplitWorkers::instance() {
  // Never destroyed: detached threads may still wait on it while the process ends.
  static SplitWorkers* workers = new SplitWorkers();
  return *workers;
}

bool SplitWorkers::run(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Every queued task has an idle thread of its own that will take it.
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(task));
      wake_.notify_one();
      return true;
    }
  }
  try {
    std::thread([this, first = std::move(task)]() mutable {
      first();
      first = nullptr;  // let go of what it held before waiting
      serve_queue();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void SplitWorkers::serve_queue() {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      const bool got = wake_.wait_for(lock, kIdleLimit, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace kivo::service
