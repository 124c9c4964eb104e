// get_app_state through kivo-client-bridge, one call at a time as the page's poll makes them:
// the time from writing the invocation line to reading its answer line. Prints the median, the
// 99th percentile and the slowest call; exits with 1 when the 99th percentile is 50 ms or more.
// With --service, the tunnel service runs idle behind its pipe (on the stand-in tools found in the
// folders given, first on PATH), so that every call also asks it for the tunnel's status.
//
//   bridge_bench <kivo-client-bridge> [calls] [--service <kivo-tunnel-service> <tool folder>...]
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
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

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
      pending.erase(0, end + 1);
      return true;
    }
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bridge_bench <kivo-client-bridge> [calls] [--service <kivo-tunnel-service> "
                 "<tool folder>...]\n");
    return 2;
  }
  const int calls = argc > 2 && std::string(argv[2]) != "--service" ? std::atoi(argv[2]) : 500;
  const char* service_program = nullptr;
  std::string tool_path;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--service" && i + 1 < argc) {
      service_program = argv[++i];
      while (i + 1 < argc) tool_path += std::string(argv[++i]) + ":";
    }
  }
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/kivo-bridge-bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const fs::path dir = pattern;
  fs::create_directories(dir / "pipe");
  // Folders of its own, no tunnel service: the poll as on a machine where nothing runs.
  ::setenv("XDG_CONFIG_HOME", (dir / "roaming").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "local").c_str(), 1);
  ::setenv("KIVO_PIPE_DIR", (dir / "pipe").c_str(), 1);
  ::unsetenv("KIVO_TUNNEL_SERVICE_PATH");

  pid_t service = 0;
  if (service_program) {
    ::setenv("PATH", (tool_path + std::getenv("PATH")).c_str(), 1);
    ::setenv("ProgramData", (dir / "ProgramData").c_str(), 1);
    ::setenv("KIVO_STANDIN_ROUTE_STATE", (dir / "routes.txt").c_str(), 1);
    ::setenv("KIVO_STANDIN_LOG", (dir / "tools.log").c_str(), 1);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    char run_service[] = "run-service";
    char* service_argv[] = {const_cast<char*>(service_program), run_service, nullptr};
    const int failed = posix_spawn(&service, service_program, &quiet, nullptr, service_argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (failed != 0) {
      std::fprintf(stderr, "could not start %s\n", service_program);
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

  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  pid_t pid = 0;
  char* child_argv[] = {argv[1], nullptr};
  if (posix_spawn(&pid, argv[1], &actions, nullptr, child_argv, environ) != 0) {
    std::fprintf(stderr, "could not start %s\n", argv[1]);
    return 2;
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  std::vector<double> millis;
  std::string pending, line;
  const int warm_up = 20;
  for (int i = 0; i < warm_up + calls; ++i) {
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
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (service) {
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
  }
  fs::remove_all(dir);

  std::sort(millis.begin(), millis.end());
  const auto at = [&](double q) {
    return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))];
  };
  const double p99 = at(0.99);
  std::printf(
      "get_app_state through kivo-client-bridge, %s, %d calls: p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms; goal p99 under 50 ms: %s\n",
      service ? "service idle" : "no service", calls, at(0.5), p99, millis.back(),
      p99 < 50.0 ? "met" : "NOT met");
  return p99 < 50.0 ? 0 : 1;
}
