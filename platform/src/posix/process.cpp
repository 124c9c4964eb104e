// Child processes on POSIX: posix_spawn into a process group of their own, so a tree can be
// ended as one group.
#include "kivo/platform/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"

extern char** environ;

namespace kivo::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset(o.fd_);
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) return {static_cast<std::uint32_t>(WTERMSIG(raw)), true};
  return {static_cast<std::uint32_t>(WEXITSTATUS(raw)), false};
}

std::expected<ExitStatus, std::string> wait_blocking(pid_t pid) {
  int raw = 0;
  for (;;) {
    if (::waitpid(pid, &raw, 0) == pid) return decode_status(raw);
    if (errno != EINTR) return std::unexpected(last_system_error_text());
  }
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  // The system keeps an ended child until it is waited for; one that is still running when its
  // handle goes is waited for by a thread of its own, so no zombie is left behind.
  ~PosixChild() override {
    std::lock_guard lock(mutex_);
    if (status_) return;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != 0) return;
    const pid_t pid = pid_;
    std::thread([pid] {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  std::expected<std::optional<ExitStatus>, std::string> try_wait() override {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(last_system_error_text());
    if (r == 0) return std::optional<ExitStatus>();
    status_ = decode_status(raw);
    return status_;
  }

  std::expected<ExitStatus, std::string> wait() override {
    // Waits without reaping and without the lock, so kill_tree() from another thread is not held
    // up; the reaping itself happens under the lock, so a kill never meets a reused id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) break;  // reaped by try_wait() meanwhile
      return std::unexpected(last_system_error_text());
    }
    std::lock_guard lock(mutex_);
    if (status_) return *status_;
    auto status = wait_blocking(pid_);
    if (status) status_ = *status;
    return status;
  }

  std::expected<void, std::string> kill_tree() override {
    std::lock_guard lock(mutex_);
    // The group outlives its leader while any member runs, so this also reaches the leader's
    // descendants after the leader itself ended.
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
      return std::unexpected(last_system_error_text());
    }
    return {};
  }

  std::expected<void, std::string> kill() override {
    std::lock_guard lock(mutex_);
    if (status_) return {};
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
      return std::unexpected(last_system_error_text());
    }
    return {};
  }

 private:
  std::mutex mutex_;
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct Started {
  pid_t pid;
  Fd out;  // read ends (Capture only)
  Fd err;
};

std::expected<Fd, std::string> open_fd(const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_system_error_text());
  return Fd(fd);
}

std::expected<Started, std::string> start(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const RunOptions& options) {
  SpawnSetup setup;
  // Every descriptor we open is close-on-exec; the child sees only what is dup2'ed onto 0..2.
  Fd in_fd, out_fd, err_fd, out_read, err_read;
  if (options.stdin_mode != StdinMode::Inherit) {
    auto fd = open_fd(
        options.stdin_mode == StdinMode::File ? options.stdin_file.c_str() : "/dev/null", O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    in_fd = std::move(*fd);
    ::posix_spawn_file_actions_adddup2(&setup.actions_, in_fd.get(), 0);
  }
  switch (options.output) {
    case OutputMode::Capture: {
      int out_pipe[2], err_pipe[2];
      if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_system_error_text());
      out_read.reset(out_pipe[0]);
      out_fd.reset(out_pipe[1]);
      if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(last_system_error_text());
      err_read.reset(err_pipe[0]);
      err_fd.reset(err_pipe[1]);
      break;
    }
    case OutputMode::Discard: {
      auto fd = open_fd("/dev/null", O_WRONLY);
      if (!fd) return std::unexpected(fd.error());
      out_fd = std::move(*fd);
      break;
    }
    case OutputMode::Files: {
      auto out = open_fd(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
      if (!out) return std::unexpected(out.error());
      out_fd = std::move(*out);
      if (options.stderr_file != options.stdout_file) {
        auto err = open_fd(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        if (!err) return std::unexpected(err.error());
        err_fd = std::move(*err);
      }
      break;
    }
    case OutputMode::Inherit:
      break;
  }
  if (out_fd.get() >= 0) {
    ::posix_spawn_file_actions_adddup2(&setup.actions_, out_fd.get(), 1);
    ::posix_spawn_file_actions_adddup2(&setup.actions_,
                                       err_fd.get() >= 0 ? err_fd.get() : out_fd.get(), 2);
  }

  // Own process group; default signal dispositions and an empty mask whatever the caller set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &all);
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  ::posix_spawnattr_setflags(
      &setup.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program.native());
  for (const auto& a : args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (rc != 0) return std::unexpected(system_error_text(rc));
  return Started{pid, std::move(out_read), std::move(err_read)};
}

using SteadyClock = std::chrono::steady_clock;

// What ends a run's waits early: its deadline, and its stop flag once set.
struct RunLimits {
  std::optional<SteadyClock::time_point> deadline;
  const std::atomic<bool>* stop = nullptr;

  bool stopped() const { return stop != nullptr && stop->load(); }
  bool over() const { return stopped() || (deadline && SteadyClock::now() >= *deadline); }
  // Milliseconds for the next poll(): until the deadline (-1 without one), and no longer than a
  // short look while a stop flag may be set.
  int poll_ms() const {
    int ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    if (stop != nullptr) ms = ms < 0 ? kStopLookMs : std::min(ms, kStopLookMs);
    return ms;
  }
  static constexpr int kStopLookMs = 50;
};

// Reads both pipes together until both are closed, so a child blocked on a full pipe never
// waits for us while we wait on the other one. False when the limits came first.
bool drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text,
           const RunLimits& limits) {
  char buffer[64 * 1024];
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out.get() >= 0) {
      fds[n] = {out.get(), POLLIN, 0};
      owners[n] = &out;
      sinks[n++] = &out_text;
    }
    if (err.get() >= 0) {
      fds[n] = {err.get(), POLLIN, 0};
      owners[n] = &err;
      sinks[n++] = &err_text;
    }
    const int ready = ::poll(fds, n, limits.poll_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (limits.over()) return false;
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
  return true;
}

// Waits for the child to end, within the limits; none when it still runs then.
std::optional<std::expected<ExitStatus, std::string>> wait_until(pid_t pid,
                                                                 const RunLimits& limits) {
  if (!limits.deadline && limits.stop == nullptr) return wait_blocking(pid);
  // A process descriptor becomes readable when the child ends; without one, short naps.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) return decode_status(raw);
    if (r < 0 && errno != EINTR) return std::unexpected(last_system_error_text());
    if (limits.over()) return std::nullopt;
    const int left = limits.poll_ms();
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
    }
  }
}

class PosixRunner final : public ProcessRunner {
 public:
  std::expected<RunResult, std::string> run(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const RunOptions& options) override {
    auto started = start(program, args, options);
    if (!started) return std::unexpected(started.error());
    RunLimits limits{std::nullopt, options.stop};
    if (options.timeout) limits.deadline = SteadyClock::now() + *options.timeout;
    RunResult result;
    bool in_time = true;
    if (options.output == OutputMode::Capture) {
      in_time = drain(started->out, started->err, result.out, result.err, limits);
    }
    std::optional<std::expected<ExitStatus, std::string>> status;
    if (in_time) status = wait_until(started->pid, limits);
    if (!status) {
      // The whole group goes, and the child is reaped so that no zombie stays behind.
      ::kill(-started->pid, SIGKILL);
      (void)wait_blocking(started->pid);
      if (limits.stopped()) return std::unexpected(std::string(kStoppedRunText));
      return std::unexpected(timed_out_text(*options.timeout));
    }
    if (!*status) return std::unexpected(status->error());
    result.status = **status;
    return result;
  }

  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const RunOptions& options) override {
    if (options.output == OutputMode::Capture) {
      return std::unexpected("output capture is only available to a waited run");
    }
    auto started = start(program, args, options);
    if (!started) return std::unexpected(started.error());
    return std::unique_ptr<ChildProcess>(new PosixChild(started->pid));
  }
};

std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace

ProcessRunner& system_process_runner() {
  static PosixRunner runner;
  return runner;
}

std::optional<std::filesystem::path> current_executable_path() {
  auto link = read_link("/proc/self/exe");
  if (!link) return std::nullopt;
  return std::filesystem::path(*link);
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (auto link = read_link(dir + "/exe")) {
    std::string_view target(*link);
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
    const std::size_t slash = target.rfind('/');
    return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
  }
  // Another user's process: its command name is still readable (the system cuts it at 15 bytes).
  auto comm = read_file(dir + "/comm");
  if (!comm || comm->empty()) return std::nullopt;
  std::string name = *comm;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

std::expected<std::uint64_t, CreationTimeError> process_creation_time(std::uint32_t pid) {
  using Kind = CreationTimeError::Kind;
  if (pid == 0) {
    return std::unexpected(CreationTimeError{Kind::NoSuchProcess, "no process has id 0"});
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto stat = read_file(path);
  if (!stat) {
    const Kind kind = stat.error().not_found ? Kind::NoSuchProcess : Kind::CannotTell;
    return std::unexpected(CreationTimeError{kind, path + ": " + stat.error().text});
  }
  const auto unreadable = [&] {
    return std::unexpected(CreationTimeError{Kind::CannotTell, path + ": no start time in it"});
  };
  // "pid (comm) state ...": the command name may hold blanks and parentheses, so the fields are
  // counted from the last closing parenthesis, where field 3 begins.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return unreadable();
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::string_view field;
  for (int number = 3; number <= 22; ++number) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return unreadable();
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (auto ticks = parse_decimal(field)) return *ticks;
  return unreadable();
}

}  // namespace kivo::platform
