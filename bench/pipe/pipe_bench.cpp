// Status round trips over the service's pipe, with the service idle: the real kivo-tunnel-service
// (Linux build) runs in the foreground on its stand-in tools, under a temporary ProgramData, and a
// client asks for its status again and again as the client's state poll does. A round trip is
// timed from the first try to open the pipe (a try that finds it between two instances tries
// again at once) to the reply.
//   pipe_bench SERVICE_PROGRAM TOOL_FOLDER... [--rounds N] [--silent N]
// Prints the median and the 99th percentile, their ratio to the 5 ms goal, and how many tools a
// status started. With --silent, N clients that open the pipe and never write loop all the while
// (each opens again as soon as the service drops it); then the goal is every round trip within
// 1 s, and the slowest one and the opens that found no free instance are printed too.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoalMs = 5.0;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::atomic<int> unavailable_opens{0};

// One status exchange; none when no reply came within 5 s.
std::optional<double> round_trip() {
  const auto start = Clock::now();
  const auto give_up = start + std::chrono::seconds(5);
  while (Clock::now() < give_up) {
    auto client = kivo::platform::open_pipe_client(kivo::platform::kTunnelServicePipeName);
    if (!client) {  // between two instances, or every instance taken
      ++unavailable_opens;
      continue;
    }
    if (!(*client)->write_message(R"({"command":"status","requestPath":null})")) continue;
    auto reply = (*client)->read_once(8192);
    if (!reply || reply->empty()) continue;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  return std::nullopt;
}

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pipe_bench SERVICE_PROGRAM TOOL_FOLDER... [--rounds N]\n");
    return 2;
  }
  int rounds = 2000;
  int silent = 0;
  std::string path_list;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::max(10, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--silent" && i + 1 < argc) {
      silent = std::max(0, std::atoi(argv[++i]));
    } else {
      path_list += std::string(argv[i]) + ":";
    }
  }
  const auto work =
      std::filesystem::temp_directory_path() / ("kivo-pipe-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work / "pipe");
  // The stand-ins first on PATH; every tool run leaves a line in the log.
  ::setenv("PATH", (path_list + std::getenv("PATH")).c_str(), 1);
  ::setenv("ProgramData", (work / "ProgramData").c_str(), 1);
  ::setenv("KIVO_PIPE_DIR", (work / "pipe").c_str(), 1);
  ::setenv("KIVO_STANDIN_RUN", work.c_str(), 1);
  ::setenv("KIVO_STANDIN_ROUTE_STATE", (work / "routes.txt").c_str(), 1);
  ::setenv("KIVO_STANDIN_LOG", (work / "tools.log").c_str(), 1);

  kivo::platform::RunOptions options;
  options.output = kivo::platform::OutputMode::Discard;
  auto service = kivo::platform::system_process_runner().spawn(argv[1], {"run-service"}, options);
  if (!service) {
    std::fprintf(stderr, "could not start the service: %s\n", service.error().c_str());
    return 1;
  }
  // Warm-up: the first answer also creates the runtime folder and the status file.
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = round_trip().has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::atomic<bool> done{false};
  std::atomic<int> dropped{0};
  std::vector<std::thread> quiet;
  for (int i = 0; up && i < silent; ++i) {
    quiet.emplace_back([&] {
      while (!done) {
        auto client = kivo::platform::open_pipe_client(kivo::platform::kTunnelServicePipeName);
        if (!client) continue;
        if (auto r = (*client)->read_once(8192); r && r->empty()) ++dropped;
      }
    });
  }
  // The silent clients are under way before the first round.
  while (up && silent > 0 && dropped < silent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  unavailable_opens = 0;
  std::vector<double> times;
  int failed = 0;
  std::size_t tools_before = lines_in(work / "tools.log");
  for (int i = 0; up && i < rounds; ++i) {
    if (auto ms = round_trip()) {
      times.push_back(*ms);
    } else {
      ++failed;
    }
  }
  const std::size_t tools = lines_in(work / "tools.log") - tools_before;
  done = true;
  for (auto& t : quiet) t.join();
  ::kill(static_cast<pid_t>((*service)->pid()), SIGTERM);
  (void)(*service)->wait();
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  if (!up) {
    std::fprintf(stderr, "the service did not answer on its pipe\n");
    return 1;
  }
  const double p50 = percentile(times, 0.5);
  const double p99 = percentile(times, 0.99);
  std::printf(
      "status round trip over the pipe, service idle, %zu rounds: p50 %.2f ms, p99 %.2f ms\n",
      times.size(), p50, p99);
  std::printf("ratio to the 5 ms goal: p50 %.2f, p99 %.2f (below 1: within the goal)\n",
              p50 / kGoalMs, p99 / kGoalMs);
  std::printf("tools started per status: %.2f; failed round trips: %d\n",
              times.empty() ? 0.0 : static_cast<double>(tools) / static_cast<double>(times.size()),
              failed);
  if (silent > 0) {
    const double slowest = times.empty() ? 0.0 : *std::max_element(times.begin(), times.end());
    std::printf(
        "with %d silent clients looping (dropped %d times): slowest round trip %.2f ms, opens "
        "that found no free instance %d; every round trip within 1 s: %s\n",
        silent, dropped.load(), slowest, unavailable_opens.load(),
        slowest < 1000.0 && failed == 0 ? "yes" : "no");
    return slowest < 1000.0 && failed == 0 ? 0 : 1;
  }
  return p50 < kGoalMs && failed == 0 ? 0 : 1;
}
