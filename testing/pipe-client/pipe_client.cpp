// kivo-pipe-client [--pipe NAME] [--wait-ms N] [--hold-ms N] [--no-read] [--verify] REQUEST
// kivo-pipe-client [--pipe NAME] --silent [--clients N --loop-ms T]
// kivo-pipe-client [--pipe NAME] --clients N --loop-ms T REQUEST
//
// Opens the service's pipe (or NAME) the way the client does, writes REQUEST as one message, reads
// one reply of at most 8,192 bytes and prints it on standard output followed by a line feed.
//   --wait-ms N  while every instance of the pipe is busy, waits N ms at most for one to come free,
//                as the client does (without it, a busy pipe fails at once; the loops never wait)
//   --hold-ms N  waits N ms after opening before writing (a client that is slow to send)
//   --no-read    writes and exits without reading; with --loop-ms each client writes and closes
//   --silent     opens the pipe, sends nothing and waits until the service hangs up
//   --loop-ms T  with --silent: N clients (--clients, default 1) at once, each opening the pipe
//                again as soon as the service has dropped it, until T ms have passed; prints
//                "looping" once each of them has been dropped, and at the end "dropped " and how
//                many times the service dropped them; exits with 0
//   --loop-ms T  with REQUEST: N clients at once, each sending REQUEST again as soon as it has
//                its reply, until T ms have passed; prints "looping" once each of them has
//                written its first request, and at the end "answered " and how many replies came
//                (with --no-read: how many requests were written);
//                exits with 0
//   --verify     before writing, checks the server as the client does: the process that the
//                service manager names for KivoTunnelService, or one running as SYSTEM
// Exit codes: 0 after a reply (also an empty one), 2 when the pipe cannot be opened, 3 when the
// write or the read fails, 4 when --verify refuses the server, 64 for a wrong command line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivo/platform/console.hpp"
#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/service_manager.hpp"

namespace {

// `clients` threads, each opening the pipe again and again until `loop_ms` have passed and handing
// every client to `once`, which says whether it counts and calls the function it is given once the
// client is under way; "looping" is printed once every thread has been. The count of all threads.
template <typename Once>
int loop_clients(const std::string& pipe, int clients, int loop_ms, Once once) {
  using namespace kivo::platform;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(loop_ms);
  std::atomic<int> counted{0};
  std::atomic<int> under_way{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      bool started = false;
      auto mark = [&] {
        if (!std::exchange(started, true) && ++under_way == clients) {
          write_standard_output("looping\n");
        }
      };
      while (std::chrono::steady_clock::now() < until) {
        auto client = open_pipe_client(pipe);
        if (!client) {
          std::this_thread::yield();
          continue;
        }
        if (once(**client, mark)) ++counted;
      }
    });
  }
  for (auto& t : threads) t.join();
  return counted.load();
}

}  // namespace

int main() {
  using namespace kivo::platform;
  std::vector<std::string> words = command_line_words();
  std::string pipe(kTunnelServicePipeName);
  int hold_ms = 0;
  int wait_ms = 0;
  bool read = true;
  bool silent = false;
  bool verify = false;
  int clients = 1;
  int loop_ms = 0;
  std::string request;
  bool have_request = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--pipe" && i + 1 < words.size()) {
      pipe = words[++i];
    } else if (words[i] == "--wait-ms" && i + 1 < words.size()) {
      wait_ms = std::stoi(words[++i]);
    } else if (words[i] == "--hold-ms" && i + 1 < words.size()) {
      hold_ms = std::stoi(words[++i]);
    } else if (words[i] == "--no-read") {
      read = false;
    } else if (words[i] == "--silent") {
      silent = true;
    } else if (words[i] == "--verify") {
      verify = true;
    } else if (words[i] == "--clients" && i + 1 < words.size()) {
      clients = std::stoi(words[++i]);
    } else if (words[i] == "--loop-ms" && i + 1 < words.size()) {
      loop_ms = std::stoi(words[++i]);
    } else {
      request = words[i];
      have_request = true;
    }
  }
  if (!have_request && !silent) {
    write_standard_error(
        "usage: kivo-pipe-client [--pipe NAME] [--wait-ms N] [--hold-ms N] [--no-read] "
        "[--silent [--clients N --loop-ms T]] [--verify] REQUEST\n");
    return 64;
  }
  if (loop_ms > 0) {
    const std::string counted = silent ? "dropped " : "answered ";
    const int count = loop_clients(pipe, clients, loop_ms, [&](PipeClient& client, auto under_way) {
      if (silent) {
        // Returns once the service hangs up on us, with nothing written.
        if (auto r = client.read_once(8192); !r || !r->empty()) return false;
        under_way();
        return true;
      }
      if (!client.write_message(request)) return false;
      under_way();
      if (!read) return true;
      auto r = client.read_once(8192);
      return r && !r->empty();
    });
    write_standard_output(counted + std::to_string(count) + "\n");
    return 0;
  }
  const auto service_pid = verify ? service_process_id("KivoTunnelService") : std::nullopt;
  auto client = open_pipe_client_when_free(pipe, std::chrono::milliseconds(wait_ms));
  if (!client) {
    write_standard_error("pipe unavailable: " + client.error() + "\n");
    return 2;
  }
  if (verify) {
    auto server = (*client)->server_identity();
    if (!server) {
      write_standard_error("server unknown: " + server.error() + "\n");
      return 4;
    }
    if (auto trusted = check_pipe_server(*server, service_pid); !trusted) {
      write_standard_error("server refused: " + trusted.error() + "\n");
      return 4;
    }
  }
  if (hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  if (!silent) {
    if (auto sent = (*client)->write_message(request); !sent) {
      write_standard_error("write failed: " + sent.error() + "\n");
      return 3;
    }
    if (!read) return 0;
  }
  auto reply = (*client)->read_once(8192);
  if (!reply) {
    write_standard_error("read failed: " + reply.error() + "\n");
    return 3;
  }
  write_standard_output(*reply + "\n");
  return 0;
}
