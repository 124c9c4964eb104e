/*
 * Plays one service for code that opens, queries and starts services. Each handle refers back to
 * the manager, which holds the script, the query count and the call log, so several handles share
 * one sequence of answers. The mutex lets a test read the log while another thread uses the
 * service. The manager must outlive its handles, since closing one writes to the log.
 */
#pragma once
// A service manager for unit tests: one scripted service whose state answers come from a queue
// (the last one repeats), with every call recorded.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivo/platform/service_manager.hpp"

namespace kivo::platform::testing {

class FakeServiceManager final : public ServiceManager {
 public:
  // States answered by successive queries; the last repeats. Empty: Running.
  void script_states(std::vector<ServiceRunState> states) {
    std::lock_guard lock(mutex_);
    states_.assign(states.begin(), states.end());
  }
  void fail_open(ServiceOpenError error) {
    std::lock_guard lock(mutex_);
    open_error_ = error;
  }
  // The query with this 1-based number fails with the Windows error.
  void fail_query(int number, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    query_failure_ = {number, code};
  }
  void fail_start(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    start_error_ = code;
  }

  // "open KivoSplitCallout", "query", "start", "close".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool touched() const {
    std::lock_guard lock(mutex_);
    return !calls_.empty();
  }

  std::expected<std::unique_ptr<ServiceHandle>, ServiceOpenError> open_service(
      std::string_view name) override {
    std::lock_guard lock(mutex_);
    // Logged before the scripted error is looked at, so a failed open leaves an "open" entry with
    // no "close" after it. The name is only logged: any name opens the same service.
    calls_.push_back("open " + std::string(name));
    if (open_error_) return std::unexpected(*open_error_);
    return std::make_unique<Handle>(*this);
  }

 private:
  class Handle final : public ServiceHandle {
   public:
    explicit Handle(FakeServiceManager& owner) : owner_(owner) {}
    ~Handle() override {
      // The destructor takes the manager's lock, so a handle must not be destroyed while that lock
      // is held.
      std::lock_guard lock(owner_.mutex_);
      owner_.calls_.push_back("close");
    }
    std::expected<ServiceRunState, std::uint32_t> query_state() override {
      std::lock_guard lock(owner_.mutex_);
      owner_.calls_.push_back("query");
      ++owner_.queries_;
      // A failing query is counted but uses up no state. With two scripted states and query 2 set
      // to fail, query 1 gives the first state, query 2 the error, and query 3 onward the second
      // state.
      if (owner_.query_failure_ && owner_.query_failure_->first == owner_.queries_) {
        return std::unexpected(owner_.query_failure_->second);
      }
      if (owner_.states_.empty()) return ServiceRunState::Running;
      ServiceRunState s = owner_.states_.front();
      // The last state is left in the queue, which is what makes it repeat.
      if (owner_.states_.size() > 1) owner_.states_.pop_front();
      return s;
    }
    std::expected<void, std::uint32_t> start() override {
      std::lock_guard lock(owner_.mutex_);
      owner_.calls_.push_back("start");
      // Starting does not change the scripted states, and a scripted error applies to every start,
      // not just the first.
      if (owner_.start_error_) return std::unexpected(*owner_.start_error_);
      return {};
    }

   private:
    FakeServiceManager& owner_;
  };

  mutable std::mutex mutex_;
  std::deque<ServiceRunState> states_;
  std::optional<ServiceOpenError> open_error_;
  std::optional<std::pair<int, std::uint32_t>> query_failure_;
  std::optional<std::uint32_t> start_error_;
  std::vector<std::string> calls_;
  int queries_ = 0;
};

}  // namespace kivo::platform::testing
