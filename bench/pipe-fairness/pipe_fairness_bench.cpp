// How long another user waits while one user loads the pipe: the real kivo-tunnel-service (Linux
// build) runs in the foreground on the stand-in engines and tools, under a temporary ProgramData;
// N clients of the user nobody (uid 65534; this program again, as --attack) load the pipe for as
// long as the run lasts, while this program, as root, asks for the status and then disconnects,
// again and again, with a second's pause. The loads (--load):
//   loop         each client sends a tun-mode connect again as soon as it is answered (each
//                connect holds the service for the stand-in Xray's 5 s start-up check)
//   write-close  each client writes that connect and closes at once, again and again
//   mixed        a fifth each: loop, write-close, silent (opens the pipe and says nothing),
//                half (writes the first half of the connect and holds the pipe 5 s without
//                reading), status (asks for the status again as soon as it is answered)
// An answer is timed from the first try to open the pipe (a try that finds no free instance tries
// again at once) to the reply; the longest stretch in which the pipe could not be opened is timed
// too.
//   pipe_fairness_bench BUILD_DIR [--load KIND] [--clients N] [--seconds S]
// Prints the median and the slowest answer of each; the goal is every status within 2 s and every
// disconnect within 10 s (the client gives up after 30 s). Needs root for the second user; the
// engines' loopback ports are fixed, so nothing else may run the stand-in engines meanwhile (the
// tests do).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo/platform/files.hpp"
#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/standin_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
constexpr double kStatusGoalSeconds = 2.0;
constexpr double kDisconnectGoalSeconds = 10.0;

// The longest time, in seconds, that an open of the pipe found no instance before one succeeded.
std::atomic<double> g_unreachable{0};

// One exchange as a client makes it; none when the reply could not be read.
std::optional<std::string> exchange(std::string_view request) {
  std::optional<Clock::time_point> refused_since;
  for (;;) {
    auto client = kivo::platform::open_pipe_client(kivo::platform::kTunnelServicePipeName);
    if (!client) {  // between two instances, or every instance taken
      if (!refused_since) refused_since = Clock::now();
      std::this_thread::yield();
      continue;
    }
    if (refused_since) {
      const double s = Seconds(Clock::now() - *refused_since).count();
      if (s > g_unreachable.load()) g_unreachable = s;
      refused_since.reset();
    }
    if (!(*client)->write_message(request)) continue;
    auto reply = (*client)->read_once(8192);
    if (!reply) return std::nullopt;
    if (reply->empty()) continue;  // dropped before it was read
    return *reply;
  }
}

std::optional<double> timed(std::string_view request) {
  const auto start = Clock::now();
  if (!exchange(request)) return std::nullopt;
  return Seconds(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double slowest(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

std::string text_of(const std::filesystem::path& path) {
  return kivo::platform::read_file(path).value_or("");
}

// One attacking client's way with the pipe, until `until`.
void attack(const std::string& kind, const std::string& connect, Clock::time_point until) {
  using namespace kivo::platform;
  const std::string status = R"({"command":"status"})";
  while (Clock::now() < until) {
    auto client = open_pipe_client(kTunnelServicePipeName);
    if (!client) {
      std::this_thread::yield();
      continue;
    }
    if (kind == "silent") {
      (void)(*client)->read_once(8192);  // returns once the service hangs up
    } else if (kind == "half") {
      if ((*client)->write_message(connect.substr(0, connect.size() / 2))) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
    } else if (kind == "write-close") {
      (void)(*client)->write_message(connect);
    } else if ((*client)->write_message(kind == "status" ? status : connect)) {
      (void)(*client)->read_once(8192);
    }
  }
}

// --attack KIND N MS REQUEST: N clients of that load (mixed: a fifth of each kind) for MS ms.
// Prints "looping" once they are under way.
int run_attack(char** argv) {
  const std::string kind = argv[2];
  const int clients = std::max(1, std::atoi(argv[3]));
  const auto until = Clock::now() + std::chrono::milliseconds(std::atoi(argv[4]));
  const std::string connect = argv[5];
  const char* mixed[] = {"loop", "write-close", "silent", "half", "status"};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    const std::string each = kind == "mixed" ? mixed[i % 5] : kind;
    threads.emplace_back([each, &connect, until] { attack(each, connect, until); });
  }
  std::printf("looping\n");
  std::fflush(stdout);
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kivo;
  if (argc == 6 && std::string(argv[1]) == "--attack") return run_attack(argv);
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: pipe_fairness_bench BUILD_DIR [--load loop|write-close|mixed] "
                 "[--clients N] [--seconds S]\n");
    return 2;
  }
  const std::filesystem::path build = argv[1];
  std::string load = "loop";
  int clients = 8;
  int seconds = 60;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--load") load = argv[i + 1];
    if (std::string(argv[i]) == "--clients") clients = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--seconds") seconds = std::max(5, std::atoi(argv[i + 1]));
  }
  if (::geteuid() != 0) {
    std::printf("pipe fairness: skipped, needs root (the looping clients run as nobody)\n");
    return 0;
  }
  const auto work = std::filesystem::temp_directory_path() /
                    ("kivo-pipe-fairness-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work / "pipe");
  // Nobody reads the request file as itself: the folder on the way is searchable.
  std::filesystem::permissions(
      work, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  platform::testing::use_standin_service(build, work, "600");
  platform::set_env("KIVO_PIPE_DIR", platform::path_to_utf8(work / "pipe"));
  platform::set_env("XDG_DATA_HOME", platform::path_to_utf8(work / "local"));
  const auto request = work / "request.json";
  (void)platform::write_file_atomic(
      request,
      R"({"tunnelMode":"tun","transport":"XRAY","config":{"server":{"host":"127.0.0.1",)"
      R"("port":443,"sni":"example.test","fp":"chrome","realityPublicKey":"cHVibGljLWtleQ",)"
      R"("shortId":"0a1b","password":"secret","auth":"secret"},)"
      R"("user":{"uuid":"11111111-2222-3333-4444-555555555555","password":"secret"},)"
      R"("flow":"xtls-rprx-vision"},"splitTunnelPolicy":{"rules":[]}})");

  auto service = platform::testing::spawn_standin_service(build, work);
  if (!service) {
    std::fprintf(stderr, "could not start the service: %s\n", service.error().c_str());
    return 1;
  }
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = platform::path_exists(work / "pipe" / "KivoTunnelService") &&
         exchange(R"({"command":"status"})").has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  platform::RunOptions to_files;
  to_files.output = platform::OutputMode::Files;
  to_files.stdout_file = work / "clients.out";
  to_files.stderr_file = work / "clients.err";
  const std::string connect =
      R"({"command":"connect","requestPath":")" + platform::path_to_utf8(request) + R"("})";
  std::optional<std::unique_ptr<platform::ChildProcess>> looping;
  if (up) {
    auto spawned = platform::system_process_runner().spawn(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups",
         platform::path_to_utf8(std::filesystem::read_symlink("/proc/self/exe")), "--attack",
         load, std::to_string(clients), std::to_string(seconds * 1000), connect},
        to_files);
    if (spawned) looping = std::move(*spawned);
  }
  bool under_way = false;
  for (int i = 0; looping && i < 600 && !under_way; ++i) {
    under_way = text_of(work / "clients.out") == "looping\n";
    if (!under_way) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> statuses, disconnects;
  int failed = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (under_way && Clock::now() < until) {
    for (auto* into : {&statuses, &disconnects}) {
      const char* request =
          into == &statuses ? R"({"command":"status"})" : R"({"command":"disconnect"})";
      if (auto took = timed(request)) {
        into->push_back(*took);
      } else {
        ++failed;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (looping) {
    (void)(*looping)->kill_tree();
    (void)(*looping)->wait();
  }
  ::kill(static_cast<pid_t>((*service)->pid()), SIGTERM);
  (void)(*service)->wait();
  const std::string stderr_text = text_of(work / "clients.err");
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  if (!under_way) {
    std::fprintf(stderr, "the service or the looping clients did not start: %s\n",
                 stderr_text.c_str());
    return 1;
  }
  const bool within = failed == 0 && slowest(statuses) < kStatusGoalSeconds &&
                      slowest(disconnects) < kDisconnectGoalSeconds;
  std::printf("%d clients of nobody, load %s, %d s: another user's answers\n", clients,
              load.c_str(), seconds);
  std::printf("  status:     %zu answers, median %.3f s, slowest %.3f s\n", statuses.size(),
              median(statuses), slowest(statuses));
  std::printf("  disconnect: %zu answers, median %.3f s, slowest %.3f s\n", disconnects.size(),
              median(disconnects), slowest(disconnects));
  std::printf("  longest stretch without a free instance: %.3f s\n", g_unreachable.load());
  std::printf("  failed exchanges: %d; every status within %.0f s and disconnect within %.0f s: %s\n",
              failed, kStatusGoalSeconds, kDisconnectGoalSeconds, within ? "yes" : "no");
  return within ? 0 : 1;
}
