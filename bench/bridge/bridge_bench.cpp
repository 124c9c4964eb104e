// get_app_state through kivo-client-bridge, one call at a time as the page's poll makes them:
// the time from writing the invocation line to reading its answer line. Prints the median, the
// 99th percentile and the slowest call; exits with 1 when the 99th percentile is 50 ms or more.
//
//   bridge_bench <kivo-client-bridge> [calls]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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
    std::fprintf(stderr, "usage: bridge_bench <kivo-client-bridge> [calls]\n");
    return 2;
  }
  const int calls = argc > 2 ? std::atoi(argv[2]) : 500;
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
  fs::remove_all(dir);

  std::sort(millis.begin(), millis.end());
  const auto at = [&](double q) {
    return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))];
  };
  const double p99 = at(0.99);
  std::printf(
      "get_app_state through kivo-client-bridge, %d calls: median %.2f ms, p99 %.2f ms, "
      "max %.2f ms%s\n",
      calls, at(0.5), p99, millis.back(), p99 < 50.0 ? "" : "  (p99 NOT under 50 ms)");
  return p99 < 50.0 ? 0 : 1;
}
