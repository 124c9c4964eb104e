#pragma once
// A scripted message pipe server for unit tests of code that serves the pipe.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo/platform/message_pipe.hpp"

namespace kivo::platform::testing {

// What one instance does, step by step. A script that runs out repeats its last answer (reads:
// NoData, connect polls: Listening, writes: the whole message, reply_pending: false).
struct FakeInstanceScript {
  std::deque<PipeConnect> connects;
  std::deque<PipeRead> reads;
  std::deque<PipeWrite> writes;
  std::deque<bool> pending;
};

struct FakeInstanceLog {
  int connect_polls = 0;
  int reads = 0;
  std::vector<std::size_t> read_limits;
  std::vector<std::string> writes;
  int pending_checks = 0;
  bool disconnected = false;
  bool closed = false;
};

class FakePipeInstance final : public PipeInstance {
 public:
  FakePipeInstance(FakeInstanceScript script, FakeInstanceLog& log)
      : script_(std::move(script)), log_(log) {}
  ~FakePipeInstance() override { log_.closed = true; }

  PipeConnect poll_connect() override {
    ++log_.connect_polls;
    return next(script_.connects, PipeConnect::Listening);
  }
  PipeRead read(std::size_t limit) override {
    ++log_.reads;
    log_.read_limits.push_back(limit);
    return next(script_.reads, PipeRead{PipeRead::Kind::NoData, {}, {}});
  }
  PipeWrite write(std::string_view message) override {
    log_.writes.emplace_back(message);
    return next(script_.writes, PipeWrite{PipeWrite::Kind::Written, message.size(), {}});
  }
  bool reply_pending() override {
    ++log_.pending_checks;
    return next(script_.pending, false);
  }
  void disconnect() override { log_.disconnected = true; }

 private:
  template <class T>
  static T next(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T value = queue.front();
    queue.pop_front();
    return value;
  }

  FakeInstanceScript script_;
  FakeInstanceLog& log_;
};

// Hands out the scripted instances in order; a failed creation is scripted as none. After the
// scripts run out every creation fails.
class FakePipeServer final : public PipeServer {
 public:
  void add_instance(FakeInstanceScript script) { scripts_.push_back(std::move(script)); }
  void add_failure() { scripts_.push_back(std::nullopt); }

  std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(
      std::size_t buffer_size) override {
    ++creations_;
    buffer_sizes_.push_back(buffer_size);
    if (scripts_.empty()) {
      ran_out_ = true;
      return std::unexpected("no more instances");
    }
    auto script = std::move(scripts_.front());
    scripts_.pop_front();
    if (!script) return std::unexpected("instance creation failed");
    logs_.push_back(std::make_unique<FakeInstanceLog>());
    return std::make_unique<FakePipeInstance>(std::move(*script), *logs_.back());
  }

  int creations() const { return creations_; }
  // Whether a creation found no script left.
  bool ran_out() const { return ran_out_; }
  const FakeInstanceLog& log(std::size_t i) const { return *logs_.at(i); }
  std::size_t instances() const { return logs_.size(); }

 private:
  std::deque<std::optional<FakeInstanceScript>> scripts_;
  std::vector<std::unique_ptr<FakeInstanceLog>> logs_;
  std::vector<std::size_t> buffer_sizes_;
  int creations_ = 0;
  bool ran_out_ = false;
};

inline PipeRead read_data(std::string bytes) { return {PipeRead::Kind::Data, std::move(bytes), {}}; }
inline PipeRead read_more(std::string bytes) {
  return {PipeRead::Kind::MoreData, std::move(bytes), {}};
}
inline PipeRead read_nothing() { return {PipeRead::Kind::NoData, {}, {}}; }
inline PipeRead read_failed() { return {PipeRead::Kind::Failed, {}, "broken pipe"}; }

}  // namespace kivo::platform::testing
