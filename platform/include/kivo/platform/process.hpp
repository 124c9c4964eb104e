#pragma once
// Child processes: run hidden and wait, or spawn and poll. Arguments and captured output are UTF-8.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// How a process ended. On Windows `code` is the exit code as the system reports it (an NTSTATUS for
// a crash); the POSIX stand-in reports a fatal signal with `signaled` set and the signal in `code`.
struct ExitStatus {
  std::uint32_t code = 0;
  bool signaled = false;
  bool success() const { return code == 0 && !signaled; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: " and the code in decimal, or in lower-case hexadecimal with "0x" when its highest
// bit is set. A POSIX signal reads "signal: " and its number.
std::string exit_status_text(const ExitStatus& status);

enum class StdinMode {
  Null,
  Inherit,
  File,  // the file `stdin_file` below, read from its start
};
enum class OutputMode {
  Capture,  // both streams read at once into RunResult (run only)
  Discard,  // both to the null device
  Files,    // standard output and standard error into the two files below (created, truncated)
  Inherit,  // the caller's own handles
};

struct RunOptions {
  StdinMode stdin_mode = StdinMode::Null;
  std::filesystem::path stdin_file;
  OutputMode output = OutputMode::Capture;
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
  bool hidden = true;  // CREATE_NO_WINDOW on Windows
  // run() only: a program still running after this long is ended with its whole tree and the run
  // fails with timed_out_text(). None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // run() only: once this is set (looked at every 50 ms), a program still running is ended with its
  // whole tree and the run fails with kStoppedRunText. None: nothing stops it early.
  const std::atomic<bool>* stop = nullptr;
};

// The error of a run that was ended at its time-out: "did not finish within N seconds".
std::string timed_out_text(std::chrono::milliseconds timeout);
// The error of a run ended because its stop flag was set.
inline constexpr std::string_view kStoppedRunText = "was stopped before it finished";

struct RunResult {
  ExitStatus status;
  std::string out;  // raw bytes of standard output (Capture only)
  std::string err;  // raw bytes of standard error (Capture only)
};

// A started process. Dropping the handle neither waits for nor ends the process.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Whether the process has ended, without waiting. Error: the question itself failed.
  virtual std::expected<std::optional<ExitStatus>, std::string> try_wait() = 0;
  virtual std::expected<ExitStatus, std::string> wait() = 0;
  // Ends the process and every process it started (Windows: a job object or taskkill /T semantics;
  // POSIX: the process group).
  virtual std::expected<void, std::string> kill_tree() = 0;
  // Ends this process alone (its own children keep running). The default ends the whole tree.
  virtual std::expected<void, std::string> kill() { return kill_tree(); }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the program and waits for it. Error: it could not be started (the system's error text).
  virtual std::expected<RunResult, std::string> run(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    const RunOptions& options = {}) = 0;
  // Starts the program and returns at once. OutputMode::Capture is not allowed here.
  virtual std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const RunOptions& options = {}) = 0;
};

// The real runner of this build (CreateProcessW or posix_spawn).
ProcessRunner& system_process_runner();

// Command-line quoting of one argument by the rules CommandLineToArgvW and the C runtime read back.
std::string quote_windows_argument(std::string_view arg);

// Full path of the running program, when the system can tell.
std::optional<std::filesystem::path> current_executable_path();

// Process id of the running program.
std::uint32_t current_process_id();

// File name of the image of a running process ("xray.exe"); none when there is no such process or
// the system will not tell.
std::optional<std::string> process_image_name(std::uint32_t pid);

// Why a process's creation time could not be had. The two must not be confused: a process that
// has gone frees its id, while one the system will not tell of may be the very process asked for.
struct CreationTimeError {
  enum class Kind {
    NoSuchProcess,  // no process has the id
    CannotTell,     // a process may have it, but the system will not say when it was created
  };
  Kind kind = Kind::CannotTell;
  std::string text;  // the system's error text
  friend bool operator==(const CreationTimeError&, const CreationTimeError&) = default;
};

// When a running process was created, as a number that only means something compared with another
// of the same process id on the same boot (Windows: the creation FILETIME of GetProcessTimes;
// POSIX: the start time in clock ticks after boot, field 22 of /proc/<pid>/stat). A process id is
// reused once its process has ended; the pair of id and creation time is not. NoSuchProcess:
// Windows: OpenProcess finds no process of that id (ERROR_INVALID_PARAMETER); POSIX: there is no
// /proc/<pid> (ENOENT, or ESRCH once the process has been reaped). Every other failure, access
// denied above all, is CannotTell.
std::expected<std::uint64_t, CreationTimeError> process_creation_time(std::uint32_t pid);

}  // namespace kivo::platform
