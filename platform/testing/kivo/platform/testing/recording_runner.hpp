#pragma once
// A ProcessRunner for unit tests: records every call and answers from a script of handlers.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::platform::testing {

struct RecordedCall {
  std::string program;  // path_to_utf8 of the program path
  std::vector<std::string> args;
  RunOptions options;
  bool spawned = false;
  // "program arg1 arg2 ..." joined by single blanks, for compact assertions.
  std::string line() const {
    std::string s = program;
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

// A spawned fake process: exits when told to.
class FakeChild final : public ChildProcess {
 public:
  explicit FakeChild(std::uint32_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }
  std::expected<std::optional<ExitStatus>, std::string> try_wait() override {
    std::lock_guard lock(mutex_);
    if (try_wait_error_) return std::unexpected(*try_wait_error_);
    return exit_;
  }
  std::expected<ExitStatus, std::string> wait() override {
    std::lock_guard lock(mutex_);
    return exit_.value_or(ExitStatus{0, false});
  }
  std::expected<void, std::string> kill_tree() override {
    std::lock_guard lock(mutex_);
    killed_ = true;
    if (!exit_) exit_ = ExitStatus{1, false};
    return {};
  }
  void exit_with(ExitStatus status) {
    std::lock_guard lock(mutex_);
    exit_ = status;
  }
  void fail_try_wait(std::string text) {
    std::lock_guard lock(mutex_);
    try_wait_error_ = std::move(text);
  }
  bool killed() const {
    std::lock_guard lock(mutex_);
    return killed_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t pid_;
  std::optional<ExitStatus> exit_;
  std::optional<std::string> try_wait_error_;
  bool killed_ = false;
};

class RecordingRunner final : public ProcessRunner {
 public:
  using RunHandler = std::function<std::expected<RunResult, std::string>(const RecordedCall&)>;
  using SpawnHandler =
      std::function<std::expected<std::unique_ptr<ChildProcess>, std::string>(const RecordedCall&)>;

  // Default answer of run(): exit code 0 with no output.
  void on_run(RunHandler handler) {
    std::lock_guard lock(mutex_);
    run_handler_ = std::move(handler);
  }
  void on_spawn(SpawnHandler handler) {
    std::lock_guard lock(mutex_);
    spawn_handler_ = std::move(handler);
  }

  std::expected<RunResult, std::string> run(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const RunOptions& options) override {
    RecordedCall call{path_to_utf8(program), args, options, false};
    RunHandler handler;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      handler = run_handler_;
    }
    if (handler) return handler(call);
    return RunResult{};
  }

  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const RunOptions& options) override {
    RecordedCall call{path_to_utf8(program), args, options, true};
    SpawnHandler handler;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      handler = spawn_handler_;
    }
    if (handler) return handler(call);
    return std::unique_ptr<ChildProcess>(new FakeChild(next_pid_++));
  }

  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.line());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  RunHandler run_handler_;
  SpawnHandler spawn_handler_;
  std::uint32_t next_pid_ = 4000;
};

// A RunResult with exit code 0 and the given standard output.
inline RunResult ok_output(std::string out) {
  return RunResult{ExitStatus{0, false}, std::move(out), {}};
}
inline RunResult failed_output(std::uint32_t code, std::string err, std::string out = {}) {
  return RunResult{ExitStatus{code, false}, std::move(out), std::move(err)};
}

}  // namespace kivo::platform::testing
