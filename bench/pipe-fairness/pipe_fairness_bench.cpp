// How long another user waits while one user loops connects: the real kivo-tunnel-service (Linux
// build) runs in the foreground on the stand-in engines and tools, under a temporary ProgramData;
// N clients of the user nobody (uid 65534) send a tun-mode connect again as soon as each is
// answered (each connect holds the service for the stand-in Xray's 5 s start-up check), while
// this program, as root, asks for the status and then disconnects, again and again, with a
// second's pause, as long as the run lasts. An answer is timed from the first try to open the
// pipe (a try that finds no free instance tries again at once) to the reply.
//   pipe_fairness_bench BUILD_DIR [--clients N] [--seconds S]
// Prints the median and the slowest answer of each; the goal is every answer within 10 s (the
// client gives up after 30 s). Needs root for the second user; the engines' loopback ports are
// fixed, so nothing else may run the stand-in engines meanwhile (the tests do).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
constexpr double kGoalSeconds = 10.0;

// One exchange as a client makes it; none when the reply could not be read.
std::optional<std::string> exchange(std::string_view request) {
  for (;;) {
    auto client = kivo::platform::open_pipe_client(kivo::platform::kTunnelServicePipeName);
    if (!client) {  // between two instances, or every instance taken
      std::this_thread::yield();
      continue;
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

}  // namespace

int main(int argc, char** argv) {
  using namespace kivo;
  if (argc < 2) {
    std::fprintf(stderr, "usage: pipe_fairness_bench BUILD_DIR [--clients N] [--seconds S]\n");
    return 2;
  }
  const std::filesystem::path build = argv[1];
  int clients = 8;
  int seconds = 60;
  for (int i = 2; i + 1 < argc; i += 2) {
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
         platform::path_to_utf8(build / "testing" / "pipe-client" / "kivo-pipe-client"),
         "--clients", std::to_string(clients), "--loop-ms", std::to_string(seconds * 1000),
         connect},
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
  const bool within =
      failed == 0 && slowest(statuses) < kGoalSeconds && slowest(disconnects) < kGoalSeconds;
  std::printf("%d looping connect clients of nobody, %d s: another user's answers\n", clients,
              seconds);
  std::printf("  status:     %zu answers, median %.3f s, slowest %.3f s\n", statuses.size(),
              median(statuses), slowest(statuses));
  std::printf("  disconnect: %zu answers, median %.3f s, slowest %.3f s\n", disconnects.size(),
              median(disconnects), slowest(disconnects));
  std::printf("  failed exchanges: %d; every answer within %.0f s: %s\n", failed, kGoalSeconds,
              within ? "yes" : "no");
  return within ? 0 : 1;
}
