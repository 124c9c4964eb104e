// How long another user waits while other users load the pipe: the real kivo-tunnel-service
// (Linux build) runs in the foreground on the stand-in engines and tools, under a temporary
// ProgramData; U users (uid 65534, 1, 2, 3, ... each a process of this program again, as
// --attack) each keep N clients loading the pipe for as long as the run lasts, while this
// program, as root, asks for the status and then disconnects, again and again, with a second's
// pause. The loads (--load):
//   loop         each client sends a tun-mode connect again as soon as it is answered (each
//                connect holds the service for the stand-in Xray's 5 s start-up check)
//   write-close  each client writes that connect and closes at once, again and again
//   silent       each client opens the pipe and says nothing, again as soon as it is dropped
//   status       each client asks for the status again as soon as it is answered
//   mixed        a fifth each: loop, write-close, silent, half (writes the first half of the
//                connect and holds the pipe 5 s without reading), status
// With --slow-probe the first user's clients loop full-mode connects instead, to a server that
// answers each of the two probes after 11 s (curl gives up after 12).
// Each ask is made as the client makes it: one exchange and, while the pipe is unavailable, up to
// 20 more 100 ms apart; it is timed from the first try to the reply. An ask that gets no reply
// in those tries, or the busy reply, fails.
//   pipe_fairness_bench BUILD_DIR [--users U] [--load KIND] [--clients N] [--seconds S]
//                       [--slow-probe]
// Prints the median and the slowest answer of each; the goal is every status and disconnect
// answered within 10 s. Needs root for the other users; the engines' loopback ports are fixed, so
// nothing else may run the stand-in engines meanwhile (the tests do).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
constexpr double kGoalSeconds = 10.0;
constexpr const char* kUids[] = {"65534", "1", "2", "3", "4", "5", "6", "7"};

// One ask as the client makes it (each try waits 100 ms at most for a busy pipe's instance to come
// free); its reply, none when every try failed.
std::optional<std::string> ask(std::string_view request) {
  for (int attempt = 0; attempt <= 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto client = kivo::platform::open_pipe_client_when_free(kivo::platform::kTunnelServicePipeName,
                                                             std::chrono::milliseconds(100));
    if (!client) continue;  // the pipe is unavailable: the client tries again
    if (!(*client)->write_message(request)) return std::nullopt;
    auto reply = (*client)->read_once(8192);
    if (!reply || reply->empty()) return std::nullopt;
    return *reply;
  }
  return std::nullopt;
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

std::string request_text(std::string_view mode) {
  return std::string(R"({"tunnelMode":")") + std::string(mode) +
         R"(","transport":"XRAY","config":{"server":{"host":"127.0.0.1",)"
         R"("port":443,"sni":"example.test","fp":"chrome","realityPublicKey":"cHVibGljLWtleQ",)"
         R"("shortId":"0a1b","password":"secret","auth":"secret"},)"
         R"("user":{"uuid":"11111111-2222-3333-4444-555555555555","password":"secret"},)"
         R"("flow":"xtls-rprx-vision"},"splitTunnelPolicy":{"rules":[]}})";
}

struct Answers {
  std::vector<double> took;
  int failed = 0;

  void add(const std::optional<std::string>& reply, double seconds) {
    if (!reply || reply->find("tunnel service busy") != std::string::npos) {
      ++failed;
    } else {
      took.push_back(seconds);
    }
  }
  void print(const char* name) const {
    std::printf("  %-12s %zu answered, median %.3f s, slowest %.3f s, %d failed\n", name,
                took.size(), median(took), slowest(took), failed);
  }
  bool within() const { return failed == 0 && slowest(took) < kGoalSeconds; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kivo;
  if (argc == 6 && std::string(argv[1]) == "--attack") return run_attack(argv);
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: pipe_fairness_bench BUILD_DIR [--users U] "
                 "[--load loop|write-close|silent|status|mixed] [--clients N] [--seconds S] "
                 "[--slow-probe]\n");
    return 2;
  }
  const std::filesystem::path build = argv[1];
  std::string load = "loop";
  int users = 1;
  int clients = 8;
  int seconds = 60;
  bool slow_probe = false;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--slow-probe") {
      slow_probe = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (word == "--load")
      load = argv[++i];
    else if (word == "--users")
      users = std::clamp(std::atoi(argv[++i]), 1, 8);
    else if (word == "--clients")
      clients = std::max(1, std::atoi(argv[++i]));
    else if (word == "--seconds")
      seconds = std::max(5, std::atoi(argv[++i]));
  }
  if (::geteuid() != 0) {
    std::printf("pipe fairness: skipped, needs root (the loading clients run as other users)\n");
    return 0;
  }
  const auto work = std::filesystem::temp_directory_path() /
                    ("kivo-pipe-fairness-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work / "pipe");
  // The other users read the request file as themselves: the folder on the way is searchable.
  std::filesystem::permissions(
      work, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  platform::testing::use_standin_service(build, work, "600");
  platform::set_env("KIVO_PIPE_DIR", platform::path_to_utf8(work / "pipe"));
  platform::set_env("XDG_DATA_HOME", platform::path_to_utf8(work / "local"));
  if (slow_probe) {
    // Full mode routes around the control plane's host, which resolves here without a network;
    // each probe's server answers just inside curl's time-out.
    (void)platform::write_file_atomic(work / "hosts", "192.0.2.10 api.kivovpn.com\n");
    platform::set_env("KIVO_STANDIN_HOSTS", platform::path_to_utf8(work / "hosts"));
    std::ofstream(work / "tools.script", std::ios::app) << "prefix curl\nwait 11000\n";
  }
  const auto request = work / "request.json";
  const auto full_request = work / "request-full.json";
  (void)platform::write_file_atomic(request, request_text("tun"));
  (void)platform::write_file_atomic(full_request, request_text("full"));

  auto service = platform::testing::spawn_standin_service(build, work);
  if (!service) {
    std::fprintf(stderr, "could not start the service: %s\n", service.error().c_str());
    return 1;
  }
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = platform::path_exists(work / "pipe" / "KivoTunnelService") &&
         ask(R"({"command":"status"})").has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto connect_for = [](const std::filesystem::path& path) {
    return R"({"command":"connect","requestPath":")" + platform::path_to_utf8(path) + R"("})";
  };
  std::vector<std::unique_ptr<platform::ChildProcess>> loading;
  std::vector<std::string> outputs;
  for (int u = 0; up && u < users; ++u) {
    const std::string uid = kUids[u];
    const bool slow = slow_probe && u == 0;
    platform::RunOptions to_files;
    to_files.output = platform::OutputMode::Files;
    to_files.stdout_file = work / ("clients-" + uid + ".out");
    to_files.stderr_file = work / ("clients-" + uid + ".err");
    auto spawned = platform::system_process_runner().spawn(
        "/usr/bin/setpriv",
        {"--reuid=" + uid, "--regid=" + uid, "--clear-groups",
         platform::path_to_utf8(std::filesystem::read_symlink("/proc/self/exe")), "--attack",
         slow ? "loop" : load, std::to_string(slow ? 1 : clients), std::to_string(seconds * 1000),
         connect_for(slow ? full_request : request)},
        to_files);
    if (!spawned) break;
    loading.push_back(std::move(*spawned));
    outputs.push_back(to_files.stdout_file.string());
  }
  bool under_way = up && static_cast<int>(loading.size()) == users;
  for (int i = 0; under_way && i < 600; ++i) {
    if (std::all_of(outputs.begin(), outputs.end(),
                    [](const std::string& out) { return text_of(out) == "looping\n"; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (i == 599) under_way = false;
  }
  // A slow connect is under way once its first probe runs.
  if (under_way && slow_probe) std::this_thread::sleep_for(std::chrono::seconds(8));
  Answers statuses, disconnects;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (under_way && Clock::now() < until) {
    for (auto* into : {&statuses, &disconnects}) {
      const char* asked =
          into == &statuses ? R"({"command":"status"})" : R"({"command":"disconnect"})";
      const auto start = Clock::now();
      const auto reply = ask(asked);
      into->add(reply, Seconds(Clock::now() - start).count());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::string errors;
  for (auto& child : loading) {
    (void)child->kill_tree();
    (void)child->wait();
  }
  for (int u = 0; u < users; ++u) {
    errors += text_of(work / ("clients-" + std::string(kUids[u]) + ".err"));
  }
  ::kill(static_cast<pid_t>((*service)->pid()), SIGTERM);
  (void)(*service)->wait();
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  if (!under_way) {
    std::fprintf(stderr, "the service or the loading clients did not start: %s\n", errors.c_str());
    return 1;
  }
  const bool within = statuses.within() && disconnects.within();
  std::string who;
  if (slow_probe) {
    who = "1 user looping full connects whose probes answer after 11 s";
    if (users > 1) {
      who += ", " + std::to_string(users - 1) + " more of " + std::to_string(clients) +
             " clients each, load " + load;
    }
  } else {
    who = std::to_string(users) + (users == 1 ? " user" : " users") + " of " +
          std::to_string(clients) + " clients each, load " + load;
  }
  std::printf("%s, %d s: another user's answers\n", who.c_str(), seconds);
  statuses.print("status:");
  disconnects.print("disconnect:");
  std::printf("  every status and disconnect within %.0f s: %s\n", kGoalSeconds,
              within ? "yes" : "no");
  return within ? 0 : 1;
}
