// kivo-pipe-squatter [--pipe NAME] [--try-ms N] [--for-ms T] REPLY
//
// An impostor on a pipe's name, as another local user would run it. Tries to create the name's
// first instance, again and again without a pause for N ms (default 0: once); when none succeeds
// it prints "held" on standard output and exits with 1. Once it holds the name it prints
// "squatting" and, until T ms (default 10,000) have passed, answers every request with REPLY,
// printing each request on a line of its own first; then it exits with 0. Exit code 64 for a wrong
// command line.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kivo/platform/console.hpp"
#include "kivo/platform/message_pipe.hpp"

int main() {
  using namespace kivo::platform;
  using namespace std::chrono_literals;
  std::vector<std::string> words = command_line_words();
  std::string pipe(kTunnelServicePipeName);
  int try_ms = 0;
  int for_ms = 10'000;
  std::string reply;
  bool have_reply = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--pipe" && i + 1 < words.size()) {
      pipe = words[++i];
    } else if (words[i] == "--try-ms" && i + 1 < words.size()) {
      try_ms = std::stoi(words[++i]);
    } else if (words[i] == "--for-ms" && i + 1 < words.size()) {
      for_ms = std::stoi(words[++i]);
    } else {
      reply = words[i];
      have_reply = true;
    }
  }
  if (!have_reply) {
    write_standard_error(
        "usage: kivo-pipe-squatter [--pipe NAME] [--try-ms N] [--for-ms T] REPLY\n");
    return 64;
  }

  auto server = system_pipe_server(pipe);
  std::unique_ptr<PipeInstance> instance;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(try_ms);
  do {
    if (auto made = server->create_instance(65536)) instance = std::move(*made);
  } while (!instance && std::chrono::steady_clock::now() < until);
  if (!instance) {
    write_standard_output("held\n");
    return 1;
  }
  write_standard_output("squatting\n");

  std::atomic<bool> done{false};
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(for_ms));
    done = true;
    server->stop_waiting();
  });
  while (!done && instance) {
    if (instance->wait_for_client() == PipeConnect::Connected) {
      PipeRead request = instance->read(65536, 1s);
      if (request.kind == PipeRead::Kind::Data && !request.bytes.empty()) {
        write_standard_output(request.bytes + "\n");
        (void)instance->write(reply, 1s);
        (void)instance->wait_reply_taken(1s);
      }
      instance->disconnect();
    }
    // Keeps the name: the next instance first.
    auto next = server->create_instance(65536);
    instance = next ? std::move(*next) : nullptr;
  }
  timer.join();
  return 0;
}
