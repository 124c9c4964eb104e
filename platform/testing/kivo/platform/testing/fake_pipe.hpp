#pragma once
// A scripted message pipe server for unit tests of code that serves the pipe. Nothing waits: each
// wait answers at once from its script and records the time it was given.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo/platform/files.hpp"
#include "kivo/platform/message_pipe.hpp"

namespace kivo::platform::testing {

// What one instance does, step by step. A script that runs out repeats its default: waits for a
// client: Stopped (after the server's wait hook), reads: NoData, writes: the whole message, waits
// for the reply to be taken: true.
struct FakeInstanceScript {
  std::deque<PipeConnect> connects;
  std::deque<PipeRead> reads;
  std::deque<PipeWrite> writes;
  std::deque<bool> taken;
  std::string user = "uid 1000";  // client_user
};

struct FakeInstanceLog {
  int client_waits = 0;
  int reads = 0;
  std::vector<std::size_t> read_limits;
  std::vector<std::chrono::milliseconds> read_timeouts;
  std::vector<std::string> writes;
  std::vector<std::chrono::milliseconds> write_timeouts;
  int taken_checks = 0;
  std::vector<std::filesystem::path> files_read;
  bool disconnected = false;
  bool dropped = false;
  bool closed = false;
};

struct FakeHooks {
  std::function<void()> on_wait_for_client;  // runs when a script has no client left
  std::function<void()> on_read;             // runs after each read is counted
  // Reads a file for the client; unset: the file as read_named_file reads it.
  std::function<std::expected<std::string, FileError>(const std::filesystem::path&, std::size_t)>
      read_file;
};

class FakePipeInstance final : public PipeInstance {
 public:
  FakePipeInstance(FakeInstanceScript script, FakeInstanceLog& log, FakeHooks& hooks)
      : script_(std::move(script)), log_(log), hooks_(hooks) {}
  ~FakePipeInstance() override { log_.closed = true; }

  PipeConnect wait_for_client() override {
    ++log_.client_waits;
    if (script_.connects.empty() && hooks_.on_wait_for_client) hooks_.on_wait_for_client();
    return next(script_.connects, PipeConnect::Stopped);
  }
  PipeRead read(std::size_t limit, std::chrono::milliseconds timeout) override {
    ++log_.reads;
    log_.read_limits.push_back(limit);
    log_.read_timeouts.push_back(timeout);
    if (hooks_.on_read) hooks_.on_read();
    return next(script_.reads, PipeRead{PipeRead::Kind::NoData, {}, {}});
  }
  PipeWrite write(std::string_view message, std::chrono::milliseconds timeout) override {
    log_.writes.emplace_back(message);
    log_.write_timeouts.push_back(timeout);
    return next(script_.writes, PipeWrite{PipeWrite::Kind::Written, message.size(), {}});
  }
  bool wait_reply_taken(std::chrono::milliseconds) override {
    ++log_.taken_checks;
    return next(script_.taken, true);
  }
  std::expected<std::string, FileError> read_file_as_client(const std::filesystem::path& path,
                                                            std::size_t max_bytes) override {
    log_.files_read.push_back(path);
    if (hooks_.read_file) return hooks_.read_file(path, max_bytes);
    return read_named_file(path, max_bytes);
  }
  void disconnect() override { log_.disconnected = true; }
  std::string client_user() override { return script_.user; }
  void drop_client() override { log_.dropped = true; }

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
  FakeHooks& hooks_;
};

// Hands out the scripted instances in order; a failed creation is scripted as none. After the
// scripts run out every creation fails. For a loop on one thread (PipeLoopContext::instances 1).
class FakePipeServer final : public PipeServer {
 public:
  void add_instance(FakeInstanceScript script) { scripts_.push_back(std::move(script)); }
  void add_failure() { scripts_.push_back(std::nullopt); }
  FakeHooks& hooks() { return hooks_; }

  std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(
      std::size_t buffer_size) override {
    ++creations_;
    buffer_sizes_.push_back(buffer_size);
    live_at_creation_.push_back(static_cast<int>(
        std::count_if(logs_.begin(), logs_.end(), [](const auto& l) { return !l->closed; })));
    if (scripts_.empty()) {
      ran_out_ = true;
      return std::unexpected("no more instances");
    }
    auto script = std::move(scripts_.front());
    scripts_.pop_front();
    if (!script) return std::unexpected("instance creation failed");
    logs_.push_back(std::make_unique<FakeInstanceLog>());
    return std::make_unique<FakePipeInstance>(std::move(*script), *logs_.back(), hooks_);
  }
  void stop_waiting() override { ++stop_calls_; }

  int creations() const { return creations_; }
  // For each creation, how many of the earlier instances were still open.
  const std::vector<int>& live_at_creation() const { return live_at_creation_; }
  // Whether a creation found no script left.
  bool ran_out() const { return ran_out_; }
  int stop_calls() const { return stop_calls_; }
  const FakeInstanceLog& log(std::size_t i) const { return *logs_.at(i); }
  std::size_t instances() const { return logs_.size(); }

 private:
  std::deque<std::optional<FakeInstanceScript>> scripts_;
  std::vector<std::unique_ptr<FakeInstanceLog>> logs_;
  std::vector<std::size_t> buffer_sizes_;
  std::vector<int> live_at_creation_;
  FakeHooks hooks_;
  int creations_ = 0;
  int stop_calls_ = 0;
  bool ran_out_ = false;
};

inline PipeRead read_data(std::string bytes) {
  return {PipeRead::Kind::Data, std::move(bytes), {}};
}
inline PipeRead read_more(std::string bytes) {
  return {PipeRead::Kind::MoreData, std::move(bytes), {}};
}
inline PipeRead read_nothing() {
  return {PipeRead::Kind::NoData, {}, {}};
}
inline PipeRead read_failed() {
  return {PipeRead::Kind::Failed, {}, "broken pipe"};
}

}  // namespace kivo::platform::testing
