// Child processes on Win32. Every child is hidden when asked, gets exactly the handles meant for
// it (an explicit inheritance list, so spawns on other threads never leak pipe ends into each
// other's children) and runs in a job of its own so its tree can be ended, without a kill-on-close
// limit: an engine keeps running after our handle or our program goes away.
#include "kivo/platform/process.hpp"

#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kivo/platform/files.hpp"
#include "wide.hpp"

namespace kivo::platform {
namespace {

using win32::Handle;

ExitStatus exit_status_of(HANDLE process, bool* ok) {
  DWORD code = 0;
  *ok = GetExitCodeProcess(process, &code) != 0;
  return {static_cast<std::uint32_t>(code), false};
}

// Ends the descendants of `root` found by walking parent ids, for a child that could not be put
// into a job (an outer job that forbids nesting). A process counts as a child only when it was
// created after its parent, which rules out a reused parent id.
void kill_descendants_by_snapshot(DWORD root) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return;
  struct Entry {
    DWORD pid, parent;
  };
  std::vector<Entry> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
  }
  auto created = [](HANDLE h) -> ULONGLONG {
    FILETIME c{}, e{}, k{}, u{};
    if (!GetProcessTimes(h, &c, &e, &k, &u)) return 0;
    return (static_cast<ULONGLONG>(c.dwHighDateTime) << 32) | c.dwLowDateTime;
  };
  std::vector<std::pair<DWORD, ULONGLONG>> frontier;
  {
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, root));
    frontier.push_back({root, h.valid() ? created(h.get()) : 0});
  }
  std::vector<DWORD> seen{root};
  while (!frontier.empty()) {
    const auto [parent, parent_created] = frontier.back();
    frontier.pop_back();
    for (const Entry& e : entries) {
      if (e.parent != parent || std::find(seen.begin(), seen.end(), e.pid) != seen.end()) continue;
      Handle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.pid));
      if (!h.valid()) continue;
      const ULONGLONG c = created(h.get());
      if (parent_created != 0 && c != 0 && c < parent_created) continue;
      seen.push_back(e.pid);
      frontier.push_back({e.pid, c});
      TerminateProcess(h.get(), 1);
    }
  }
}

class Win32Child final : public ChildProcess {
 public:
  Win32Child(Handle process, DWORD pid, Handle job)
      : process_(std::move(process)), pid_(pid), job_(std::move(job)) {}

  std::uint32_t pid() const override { return pid_; }

  std::expected<std::optional<ExitStatus>, std::string> try_wait() override {
    std::lock_guard lock(mutex_);
    const DWORD r = WaitForSingleObject(process_.get(), 0);
    if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
    if (r != WAIT_OBJECT_0) return std::unexpected(last_system_error_text());
    bool ok = false;
    const ExitStatus status = exit_status_of(process_.get(), &ok);
    if (!ok) return std::unexpected(last_system_error_text());
    return status;
  }

  std::expected<ExitStatus, std::string> wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return std::unexpected(last_system_error_text());
    }
    bool ok = false;
    const ExitStatus status = exit_status_of(process_.get(), &ok);
    if (!ok) return std::unexpected(last_system_error_text());
    return status;
  }

  std::expected<void, std::string> kill_tree() override {
    std::lock_guard lock(mutex_);
    if (job_.valid()) {
      if (!TerminateJobObject(job_.get(), 1)) return std::unexpected(last_system_error_text());
      return {};
    }
    kill_descendants_by_snapshot(pid_);
    return terminate_self();
  }

  std::expected<void, std::string> kill() override {
    std::lock_guard lock(mutex_);
    return terminate_self();
  }

 private:
  std::expected<void, std::string> terminate_self() {
    if (TerminateProcess(process_.get(), 1)) return {};
    const DWORD code = GetLastError();
    // Ending a process that has already ended is refused with "access denied".
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
    return std::unexpected(system_error_text(static_cast<int>(code)));
  }

  std::mutex mutex_;
  Handle process_;
  DWORD pid_;
  Handle job_;
};

Handle open_inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(path.c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// An inheritable copy of one of our own standard handles; none when we have none.
Handle inheritable_copy(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
  // The C runtime reads the program name up to the closing quote with no escapes; a Windows path
  // holds no quote.
  std::string line = "\"" + path_to_utf8(program) + "\"";
  for (const auto& a : args) line += " " + quote_windows_argument(a);
  return win32::widen(line);
}

struct Started {
  Handle process;
  DWORD pid = 0;
  Handle job;
  Handle out_read;  // Capture only
  Handle err_read;
};

std::expected<Started, std::string> start(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const RunOptions& options) {
  Handle in, out, err, out_read, err_read;
  if (options.stdin_mode != StdinMode::Inherit) {
    in = open_inheritable(
        options.stdin_mode == StdinMode::File ? options.stdin_file.native() : std::wstring(L"NUL"),
        GENERIC_READ, OPEN_EXISTING);
    if (!in.valid()) return std::unexpected(last_system_error_text());
  } else {
    in = inheritable_copy(STD_INPUT_HANDLE);
  }
  switch (options.output) {
    case OutputMode::Capture: {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      HANDLE r = nullptr, w = nullptr;
      if (!CreatePipe(&r, &w, &sa, 0)) return std::unexpected(last_system_error_text());
      out_read.reset(r);
      out.reset(w);
      if (!CreatePipe(&r, &w, &sa, 0)) return std::unexpected(last_system_error_text());
      err_read.reset(r);
      err.reset(w);
      // Our read ends stay with us.
      SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
      SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
      break;
    }
    case OutputMode::Discard:
      out = open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
      if (!out.valid()) return std::unexpected(last_system_error_text());
      break;
    case OutputMode::Files:
      out = open_inheritable(options.stdout_file.native(), GENERIC_WRITE, CREATE_ALWAYS);
      if (!out.valid()) return std::unexpected(last_system_error_text());
      if (options.stderr_file != options.stdout_file) {
        err = open_inheritable(options.stderr_file.native(), GENERIC_WRITE, CREATE_ALWAYS);
        if (!err.valid()) return std::unexpected(last_system_error_text());
      }
      break;
    case OutputMode::Inherit:
      out = inheritable_copy(STD_OUTPUT_HANDLE);
      err = inheritable_copy(STD_ERROR_HANDLE);
      break;
  }
  const HANDLE err_handle =
      (options.output == OutputMode::Discard || options.output == OutputMode::Files) && !err.valid()
          ? out.get()
          : err.get();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.valid() ? in.get() : nullptr;
  si.StartupInfo.hStdOutput = out.valid() ? out.get() : nullptr;
  si.StartupInfo.hStdError = err_handle != INVALID_HANDLE_VALUE ? err_handle : nullptr;
  if (options.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }

  std::vector<HANDLE> inherit;
  for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError}) {
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) {
      inherit.push_back(h);
    }
  }
  std::vector<char> attribute_buffer;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_buffer.resize(size);
    attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      return std::unexpected(last_system_error_text());
    }
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const std::string text = last_system_error_text();
      DeleteProcThreadAttributeList(attributes);
      return std::unexpected(text);
    }
    si.lpAttributeList = attributes;
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (attributes != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (options.hidden) flags |= CREATE_NO_WINDOW;
  std::wstring line = command_line(program, args);
  PROCESS_INFORMATION pi{};
  const BOOL created =
      CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                     flags, nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD create_error = GetLastError();
  if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
  if (!created) return std::unexpected(system_error_text(static_cast<int>(create_error)));

  Started started;
  started.process.reset(pi.hProcess);
  started.pid = pi.dwProcessId;
  Handle thread(pi.hThread);
  // The job is joined before the first instruction runs, so every descendant belongs to it.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.valid() && AssignProcessToJobObject(job.get(), pi.hProcess)) {
    started.job = std::move(job);
  }
  ResumeThread(thread.get());
  started.out_read = std::move(out_read);
  started.err_read = std::move(err_read);
  return started;
}

void read_all(HANDLE pipe, std::string& sink) {
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
    sink.append(buffer, got);
  }
}

// The two threads that read a child's output, and a bounded wait for both to finish.
class Readers {
 public:
  void start(HANDLE out, std::string& out_sink, HANDLE err, std::string& err_sink) {
    threads_.emplace_back([this, out, &out_sink] { read_and_count(out, out_sink); });
    threads_.emplace_back([this, err, &err_sink] { read_and_count(err, err_sink); });
  }
  // True when both finished within `timeout_ms`.
  bool wait(DWORD timeout_ms) {
    std::unique_lock lock(mutex_);
    auto all = [&] { return finished_ == threads_.size(); };
    if (timeout_ms == INFINITE) {
      done_.wait(lock, all);
      return true;
    }
    return done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), all);
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~Readers() { join(); }

 private:
  void read_and_count(HANDLE pipe, std::string& sink) {
    read_all(pipe, sink);
    std::lock_guard lock(mutex_);
    ++finished_;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t finished_ = 0;
  std::vector<std::thread> threads_;
};

class Win32Runner final : public ProcessRunner {
 public:
  std::expected<RunResult, std::string> run(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const RunOptions& options) override {
    auto started = start(program, args, options);
    if (!started) return std::unexpected(started.error());
    const DWORD limit =
        options.timeout
            ? static_cast<DWORD>(std::clamp<long long>(options.timeout->count(), 0, INFINITE - 1))
            : INFINITE;
    const ULONGLONG deadline = GetTickCount64() + limit;
    auto left = [&]() -> DWORD {
      if (limit == INFINITE) return INFINITE;
      const ULONGLONG now = GetTickCount64();
      return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    };
    RunResult result;
    // Both pipes are read at once: a child that fills one while we block on the other would
    // wait for us forever. The readers end when every holder of the write ends is gone.
    Readers readers;
    if (options.output == OutputMode::Capture) {
      try {
        readers.start(started->out_read.get(), result.out, started->err_read.get(), result.err);
      } catch (const std::system_error& e) {
        // No thread to read with: the program goes, and the run fails rather than hang.
        if (!started->job.valid() || !TerminateJobObject(started->job.get(), 1)) {
          TerminateProcess(started->process.get(), 1);
        }
        readers.join();
        return std::unexpected(std::string("could not read the program's output: ") + e.what());
      }
    }
    // With a stop flag, the waits look at it every 50 ms.
    auto stopped = [&] { return options.stop != nullptr && options.stop->load(); };
    auto look = [&] {
      const DWORD rest = left();
      return options.stop == nullptr ? rest : std::min<DWORD>(rest, 50);
    };
    bool in_time = false;
    for (;;) {
      if (WaitForSingleObject(started->process.get(), look()) == WAIT_OBJECT_0) {
        in_time = true;
        break;
      }
      if (stopped() || left() == 0) break;
    }
    while (in_time && !readers.wait(look())) {
      if (stopped() || left() == 0) in_time = false;
    }
    if (!in_time) {
      // The job holds every descendant, so the pipes close with it.
      if (!started->job.valid() || !TerminateJobObject(started->job.get(), 1)) {
        kill_descendants_by_snapshot(started->pid);
        TerminateProcess(started->process.get(), 1);
      }
      WaitForSingleObject(started->process.get(), INFINITE);
      readers.join();
      if (stopped()) return std::unexpected(std::string(kStoppedRunText));
      return std::unexpected(timed_out_text(*options.timeout));
    }
    readers.join();
    bool ok = false;
    result.status = exit_status_of(started->process.get(), &ok);
    if (!ok) return std::unexpected(last_system_error_text());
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
    return std::unique_ptr<ChildProcess>(
        new Win32Child(std::move(started->process), started->pid, std::move(started->job)));
  }
};

}  // namespace

ProcessRunner& system_process_runner() {
  static Win32Runner runner;
  return runner;
}

std::optional<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int i = 0; i < 8; ++i) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

std::uint32_t current_process_id() {
  return GetCurrentProcessId();
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  // An ended process can still be opened while someone holds a handle to it.
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return std::nullopt;
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return std::nullopt;
  buffer.resize(size);
  const std::size_t slash = buffer.find_last_of(L"\\/");
  return win32::narrow(slash == std::wstring::npos ? buffer : buffer.substr(slash + 1));
}

std::expected<std::uint64_t, CreationTimeError> process_creation_time(std::uint32_t pid) {
  using Kind = CreationTimeError::Kind;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    // ERROR_INVALID_PARAMETER: no process has the id. Access denied (another user's or a
    // protected process) says nothing of whether it is the process asked for.
    const DWORD code = GetLastError();
    return std::unexpected(
        CreationTimeError{code == ERROR_INVALID_PARAMETER ? Kind::NoSuchProcess : Kind::CannotTell,
                          "OpenProcess: " + system_error_text(static_cast<int>(code))});
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return std::unexpected(
        CreationTimeError{Kind::CannotTell, "GetProcessTimes: " + last_system_error_text()});
  }
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace kivo::platform
