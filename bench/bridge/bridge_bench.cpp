// get_app_state through kivo-client-bridge, one call at a time as the page's poll makes them:
// the time from writing the invocation line to reading its answer line, and the processes the
// calls started. Prints the median, the 99th percentile and the slowest call; exits with 1 unless
// the 99th percentile is under 10 ms and no call started a process.
//
//   bridge_bench --bridge <kivo-client-bridge> [--calls N] [--label TEXT] [--preload <lib>]
//                [--wine <job launcher.exe>] [--service-path <path>] [--status-file <file>]
//                [--service <kivo-tunnel-service> <tool folder>...]
//
// --service starts the tunnel service idle behind its pipe (on the stand-in tools found in the
// folders given, first on PATH) and names it to the bridge (KIVO_TUNNEL_SERVICE_PATH), so that every
// call asks it for the tunnel's status through the pipe; --service-path names a service that
// already runs (the Windows service under Wine). --status-file is the service's status file: it is
// removed after the warm-up and must be there again afterwards, so the calls did reach the service.
// Processes are counted by the preloaded library (POSIX: every process the bridge, the service and
// their children start) or, with --wine, by the job object the launcher runs the bridge in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line from the stream, without its line feed.
bool read_line(int fd, std::string& pending, std::string& line) {
  for (;;) {
    if (const auto end = pending.find('\n'); end != std::string::npos) {
      line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, end + 1);
      return true;
    }
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Processes counted so far in a count file of the preloaded library: one byte each.
long counted(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<long>(size);
}

// The Windows form of a POSIX path, as Wine maps it (Z: is the root).
std::string wine_path(const fs::path& path) {
  std::string out = "Z:" + fs::absolute(path).string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bridge, label, preload, launcher, service_path, service_program, tool_path;
  fs::path status_file;
  int calls = 500;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--bridge") {
      bridge = next();
    } else if (arg == "--calls") {
      calls = std::atoi(next().c_str());
    } else if (arg == "--label") {
      label = next();
    } else if (arg == "--preload") {
      preload = next();
    } else if (arg == "--wine") {
      launcher = next();
    } else if (arg == "--service-path") {
      service_path = next();
    } else if (arg == "--status-file") {
      status_file = next();
    } else if (arg == "--service") {
      service_program = next();
      while (i + 1 < argc) tool_path += std::string(argv[++i]) + ":";
    } else {
      std::fprintf(stderr, "bridge_bench: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (bridge.empty() || calls <= 0) {
    std::fprintf(stderr,
                 "usage: bridge_bench --bridge <kivo-client-bridge> [--calls N] [--label TEXT] "
                 "[--preload <lib>] [--wine <launcher.exe>] [--service-path <path>] "
                 "[--status-file <file>] [--service <kivo-tunnel-service> <tool folder>...]\n");
    return 2;
  }
  char pattern[] = "/tmp/kivo-bridge-bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const fs::path dir = pattern;
  fs::create_directories(dir / "pipe");
  // Folders of its own: the poll as on a machine where nothing else runs.
  ::setenv("XDG_CONFIG_HOME", (dir / "roaming").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "local").c_str(), 1);
  ::setenv("KIVO_PIPE_DIR", (dir / "pipe").c_str(), 1);
  ::unsetenv("KIVO_TUNNEL_SERVICE_PATH");
  ::unsetenv("KIVO_PROCESS_FIXTURE");
  ::unsetenv("KIVO_REGISTRY_FIXTURE");
  ::unsetenv("KIVO_WINDOWS_FIXTURE");
  const fs::path bridge_count = dir / "bridge-processes";
  const fs::path service_count = dir / "service-processes";

  pid_t service = 0;
  if (!service_program.empty()) {
    ::setenv("PATH", (tool_path + std::getenv("PATH")).c_str(), 1);
    ::setenv("ProgramData", (dir / "ProgramData").c_str(), 1);
    ::setenv("KIVO_STANDIN_RUN", dir.c_str(), 1);
    ::setenv("KIVO_STANDIN_ROUTE_STATE", (dir / "routes.txt").c_str(), 1);
    ::setenv("KIVO_STANDIN_LOG", (dir / "tools.log").c_str(), 1);
    if (status_file.empty()) {
      status_file = dir / "ProgramData" / "KivoVPN" / "runtime" / "product-tunnel-status.json";
    }
    service_path = service_program;
    if (!preload.empty()) {
      ::setenv("LD_PRELOAD", preload.c_str(), 1);
      ::setenv("KIVO_SPAWN_COUNT_FILE", service_count.c_str(), 1);
    }
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    char run_service[] = "run-service";
    char* service_argv[] = {service_program.data(), run_service, nullptr};
    const int failed =
        posix_spawn(&service, service_program.c_str(), &quiet, nullptr, service_argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    ::unsetenv("LD_PRELOAD");
    if (failed != 0) {
      std::fprintf(stderr, "could not start %s\n", service_program.c_str());
      return 2;
    }
    for (int i = 0; i < 200 && !fs::exists(dir / "pipe" / "KivoTunnelService"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!fs::exists(dir / "pipe" / "KivoTunnelService")) {
      std::fprintf(stderr, "the service did not open its pipe\n");
      ::kill(service, SIGTERM);
      ::waitpid(service, nullptr, 0);
      return 2;
    }
  }
  // Without the service's path the client finds no service program and reads the status file
  // of its own runtime folder instead: the pipe is never opened.
  if (!service_path.empty()) ::setenv("KIVO_TUNNEL_SERVICE_PATH", service_path.c_str(), 1);

  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<std::string> words;
  if (!launcher.empty()) {
    words = {"wine", launcher, wine_path(bridge_count), bridge};
  } else {
    words = {bridge};
    if (!preload.empty()) {
      ::setenv("LD_PRELOAD", preload.c_str(), 1);
      ::setenv("KIVO_SPAWN_COUNT_FILE", bridge_count.c_str(), 1);
    }
  }
  std::vector<char*> child_argv;
  for (auto& w : words) child_argv.push_back(w.data());
  child_argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, child_argv[0], &actions, nullptr, child_argv.data(), environ) != 0) {
    std::fprintf(stderr, "could not start %s\n", child_argv[0]);
    return 2;
  }
  ::unsetenv("LD_PRELOAD");
  ::close(to_child[0]);
  ::close(from_child[1]);

  std::vector<double> millis;
  std::string pending, line;
  const int warm_up = 20;
  long bridge_before = 0, service_before = 0;
  for (int i = 0; i < warm_up + calls; ++i) {
    if (i == warm_up) {
      bridge_before = counted(bridge_count);
      service_before = counted(service_count);
      if (!status_file.empty()) fs::remove(status_file);
    }
    // The page polls every 3 s, so its call finds the service idle, waiting on its pipe. The POSIX
    // stand-in of the pipe has no instance while the service still finishes the last exchange (the
    // socket file is gone while a client is served); a call sent into that moment would find the
    // pipe busy and measure the service start and retry instead. Wait, outside the timed part,
    // until the service listens again.
    if (service) {
      for (int w = 0; w < 1000 && !fs::exists(dir / "pipe" / "KivoTunnelService"); ++w) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    const std::string request =
        "{\"id\":" + std::to_string(i) + ",\"cmd\":\"get_app_state\",\"args\":{}}\n";
    const auto start = std::chrono::steady_clock::now();
    if (!write_all(to_child[1], request) || !read_line(from_child[0], pending, line)) {
      std::fprintf(stderr, "the bridge stopped answering\n");
      return 2;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (line.find("\"ok\":") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer: %s\n", line.c_str());
      return 2;
    }
    if (i >= warm_up) millis.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  const long service_started = counted(service_count) - service_before;
  const bool reached = status_file.empty() || fs::exists(status_file);
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (service) {
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
  }
  // Under Wine the launcher writes the job's total when the bridge has ended: start-up and
  // warm-up included.
  long bridge_started = counted(bridge_count) - bridge_before;
  bool counted_children = !preload.empty();
  if (!launcher.empty()) {
    std::ifstream in(bridge_count);
    counted_children = static_cast<bool>(in >> bridge_started);
  }
  if (const char* keep = std::getenv("KIVO_BRIDGE_BENCH_KEEP"); keep && *keep) {
    std::fprintf(stderr, "bench folder kept: %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }

  std::sort(millis.begin(), millis.end());
  const auto at = [&](double q) {
    return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))];
  };
  const double p99 = at(0.99);
  const bool idle_service = !service_path.empty();
  std::string children = "not counted";
  if (counted_children) {
    children = std::to_string(bridge_started) + " by the client";
    if (!launcher.empty()) children += " (start-up and warm-up included)";
    if (service) children += ", " + std::to_string(service_started) + " by the service";
  }
  const bool met = p99 < 10.0 && counted_children && bridge_started == 0 &&
                   service_started == 0 && reached;
  std::printf(
      "get_app_state through kivo-client-bridge%s%s, %s, %d calls: p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms; processes started: %s%s; goal p99 under 10 ms and no process: %s\n",
      label.empty() ? "" : " ", label.c_str(),
      idle_service ? "service idle (asked through its pipe)" : "no service", calls, at(0.5), p99,
      millis.back(), children.c_str(),
      reached ? "" : "; the service's status file was not written again: the calls did not reach it",
      met ? "met" : "NOT met");
  return met ? 0 : 1;
}
