// The client's end of the pipe against the service's own pipe loop (a named pipe under Wine, the
// AF_UNIX stand-in on POSIX), and the service start and command-line fallback through stand-in
// programs (sc.exe and the service program) when nobody listens. The test process stands for the
// service: the service manager's answer names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "context_parts.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/net.hpp"
#include "kivo/tunnel/tunnel_service.hpp"
#include "program/program.hpp"
#include "tunnel_test_support.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kivo::client {
namespace {

using testing::fails;
using testing::FakeSystem;

const std::filesystem::path kStandins = KIVO_TUNNEL_STANDINS_DIR;
const std::filesystem::path kSquatter = KIVO_PIPE_SQUATTER;

using namespace std::chrono_literals;

// Polls every 20 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The service's pipe loop on a thread of its own, answering with `answer`.
class ServicePipe {
 public:
  ServicePipe(std::string name, std::function<std::string(std::string_view)> answer)
      : server_(platform::system_pipe_server(name)), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      service::PipeLoopContext ctx{*server_, platform::system_sleeper(), stop_};
      service::run_pipe_loop(ctx, [this](const service::PipeRequest& request) {
        const int now = ++inside_;
        {
          std::lock_guard lock(mutex_);
          requests_.emplace_back(request.bytes);
          most_at_once_ = std::max(most_at_once_, now);
        }
        std::string reply = answer_(request.bytes);
        --inside_;
        return service::HandledRequest{std::move(reply)};
      });
    });
  }
  ~ServicePipe() {
    stop_ = true;
    server_->stop_waiting();  // the loop may be waiting for a client
    thread_.join();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The most requests that were ever handled at the same time.
  int most_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

 private:
  std::unique_ptr<platform::PipeServer> server_;
  std::function<std::string(std::string_view)> answer_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<int> inside_{0};
  int most_at_once_ = 0;
  std::thread thread_;
};

class PipeExchange : public ::testing::Test {
 protected:
  PipeExchange() {
#ifdef _WIN32
    pipe_name_ =
        R"(\\.\pipe\KivoTunnelServiceTest-)" + std::to_string(platform::current_process_id());
#else
    platform::set_env("KIVO_PIPE_DIR", platform::path_to_utf8(sys.temp.path()));
    pipe_name_ = R"(\\.\pipe\KivoTunnelService)";
#endif
  }
  ~PipeExchange() override {
    platform::unset_env("KIVO_STANDIN_LOG");
    platform::unset_env("KIVO_STANDIN_SCRIPT");
  }

  // The real pipe and real programs; time and folders stay fakes.
  TunnelContext ctx() {
    TunnelContext c = testing::mixed_context(
        sys.ctx(), {.runner = &platform::system_process_runner(),
                    .tools = &tools_,
                    .sleeper = real_sleeper_ ? &platform::system_sleeper() : nullptr});
    c.open_pipe = platform::open_pipe_client;
    c.service_process_id = [](std::string_view) {
      return std::optional<std::uint32_t>(platform::current_process_id());
    };
    c.pipe_name = pipe_name_;
    return c;
  }

  FakeSystem sys;
  bool real_sleeper_ = false;
  std::string pipe_name_;
  platform::DirectoryTools tools_{kStandins};
};

TEST_F(PipeExchange, CommandsTravelOverTheServicesOwnPipe) {
  ServicePipe service(pipe_name_, [](std::string_view request) -> std::string {
    if (request.find("\"disconnect\"") != std::string_view::npos) {
      return R"({"status":"error","message":"could not stop engines: busy"})";
    }
    if (request.find("\"connect\"") != std::string_view::npos) {
      return R"({"status":"error","message":")" + std::string(9000, 'x') + "\"}";
    }
    return R"({"status":"idle","message":"Kivo product tunnel service is idle"})";
  });
  const ServiceLocation loc{sys.runtime(), std::nullopt};
  // Each answer is one connection. A client that comes before the loop listens, or between two of
  // its instances, takes the unavailable way: the (stand-in) service start, then real 100 ms
  // retries until the next instance is there.
  real_sleeper_ = true;
  EXPECT_EQ(run_tunnel_service_command(ctx(), loc, {"status"}),
            (TunnelStatus{ConnectionStatus::Idle, "Kivo product tunnel service is idle"}));
  EXPECT_EQ(run_tunnel_service_command(ctx(), loc, {"disconnect"}),
            fails("PRODUCT_TUNNEL_SERVICE_ERROR", "could not stop engines: busy"));
  // The one exchange itself (a retry that fails so would go on to the fallback): a reply longer
  // than 8,192 bytes is cut there and does not parse.
  std::expected<TunnelStatus, AppError> cut;
  for (int i = 0; i < 250; ++i) {
    cut = send_pipe_request(platform::open_pipe_client, pipe_name_, ctx().service_process_id,
                            {"connect", "--request", "C:\\r.json"});
    if (testing::code_of(cut) != "PRODUCT_TUNNEL_PIPE_UNAVAILABLE") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cut, testing::fails("PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED",
                                "Could not parse kivo tunnel service pipe response: EOF while "
                                "parsing a string at line 1 column 8192"));
  const auto requests = service.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], R"({"command":"status","requestPath":null})");
  EXPECT_EQ(requests.back(), R"({"command":"connect","requestPath":"C:\\r.json"})");
}

// The attack on the service: clients that connect and never write, looping. Each is dropped
// within 500 ms, and meanwhile the service's other instances take the real commands, which are
// handled one at a time. With no service program to fall back on, only the pipe can answer them.
TEST_F(PipeExchange, AttackSilentClientsLoopingDoNotKeepRealCommandsFromThePipe) {
  const std::string idle = R"({"status":"idle","message":"Kivo product tunnel service is idle"})";
  ServicePipe service(pipe_name_, [&](std::string_view) { return idle; });
  const ServiceLocation loc{sys.runtime(), std::nullopt};
  const TunnelStatus answered{ConnectionStatus::Idle, "Kivo product tunnel service is idle"};
  ASSERT_TRUE(
      eventually([&] { return run_tunnel_service_command(ctx(), loc, {"status"}).has_value(); }));
  // Until the loop listened, the first status may have waited for it.
  const std::size_t slept_before = sys.clock.sleeps().size();

  std::atomic<bool> done{false};
  std::vector<std::atomic<int>> dropped(4);
  std::vector<std::thread> silent;
  struct Ending {  // also when an assertion ends the test early
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Ending() {
      done = true;
      for (auto& t : threads) t.join();
    }
  } ending{done, silent};
  for (int i = 0; i < 4; ++i) {
    silent.emplace_back([&, i] {
      while (!done) {
        auto pipe = platform::open_pipe_client(pipe_name_);
        if (!pipe) {
          std::this_thread::yield();
          continue;
        }
        // Returns once the service hangs up on us, with nothing written.
        auto reply = (*pipe)->read_once(8192);
        if (reply && reply->empty()) ++dropped[i];
      }
    });
  }
  // Two callers at once, ten commands each, while the silent clients come and go.
  std::vector<std::expected<TunnelStatus, AppError>> results(20);
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        results[t * 10 + k] = run_tunnel_service_command(ctx(), loc, {"status"});
      }
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(r, answered);
  EXPECT_EQ(service.most_at_once(), 1);
  EXPECT_EQ(sys.clock.sleeps().size(), slept_before);  // never once unavailable
  // Every silent client has been dropped, each at least once.
  EXPECT_TRUE(eventually([&] {
    return std::all_of(dropped.begin(), dropped.end(), [](const auto& n) { return n > 0; });
  }));
}

// The attack on the client: another user's server on the service's name, answering "connected"
// to anything. It is neither the service's process nor a system process, so the client takes the
// pipe for unavailable: it never hands it a request (nor its request file's path) and never
// believes it.
TEST_F(PipeExchange, AttackAnImpostorOnTheNameIsNeverSentARequest) {
  std::string name = pipe_name_ + "-squatted";
#ifndef _WIN32
  // In /tmp, which is root's: there a server of this user is no system process.
  platform::set_env("KIVO_PIPE_DIR", "/tmp");
  name = R"(\\.\pipe\kivo-squatted-)" + std::to_string(platform::current_process_id());
#endif
  std::filesystem::path program = kSquatter;
  std::vector<std::string> args = {"--pipe", name, "--for-ms", "60000",
                                   R"({"status":"connected"})"};
#ifndef _WIN32
  if (::geteuid() == 0) {  // root's own test run starts the impostor as nobody
    program = "/usr/bin/setpriv";
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                               platform::path_to_utf8(kSquatter)});
  }
#endif
  platform::RunOptions to_files;
  to_files.output = platform::OutputMode::Files;
  to_files.stdout_file = sys.temp / "squatter.out";
  to_files.stderr_file = sys.temp / "squatter.err";
  auto squatter = platform::system_process_runner().spawn(program, args, to_files);
  ASSERT_TRUE(squatter) << squatter.error();
  const std::uint32_t squatter_pid = (*squatter)->pid();  // setpriv runs it in its own process
  auto out = [&] { return platform::read_file(sys.temp / "squatter.out").value_or(""); };
  const bool squatting = eventually([&] { return out() == "squatting\n"; });

  TunnelContext c = ctx();
  c.pipe_name = name;
  std::expected<TunnelStatus, AppError> refused =
      send_pipe_request(c.open_pipe, name, c.service_process_id, {"disconnect"});
  auto result = run_tunnel_service_command(c, {sys.runtime(), std::nullopt},
                                           {"connect", "--request", "C:\\r.json"});
  (void)(*squatter)->kill_tree();
  (void)(*squatter)->wait();
#ifndef _WIN32
  platform::set_env("KIVO_PIPE_DIR", platform::path_to_utf8(sys.temp.path()));
  const std::string leaf = name.substr(name.find_last_of('\\') + 1);
  std::filesystem::remove("/tmp/" + leaf);
  std::filesystem::remove("/tmp/" + leaf + ".lock");
#endif
  ASSERT_TRUE(squatting) << out() << platform::read_file(sys.temp / "squatter.err").value_or("");
  EXPECT_EQ(testing::code_of(refused), "PRODUCT_TUNNEL_PIPE_UNAVAILABLE");
  // The refusal names the process that holds the name: its id and image.
  EXPECT_NE(testing::message_of(refused).find("the pipe is served by process " +
                                              std::to_string(squatter_pid) + " (" +
                                              kSquatter.filename().string() +
                                              "), which is neither the service nor a system "
                                              "process"),
            std::string::npos)
      << testing::message_of(refused);
  EXPECT_EQ(testing::code_of(result), "PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED");
  EXPECT_EQ(out(), "squatting\n");  // not one request reached it
}

TEST_F(PipeExchange, WithNobodyListeningTheServiceIsStartedThenTheProgramAnswers) {
  platform::set_env("KIVO_STANDIN_LOG", platform::path_to_utf8(sys.temp / "calls.log"));
  platform::set_env("KIVO_STANDIN_SCRIPT", platform::path_to_utf8(sys.temp / "script.txt"));
  sys.touch(sys.temp / "script.txt",
            "match kivo-tunnel-service status\n"
            "out {\"status\":\"idle\",\"message\":\"from the command line\"}\n"
            "match kivo-tunnel-service disconnect\n"
            "err the service program failed\n"
            "exit 2\n");
  const ServiceLocation loc{sys.runtime(), kStandins / "kivo-tunnel-service.exe"};
  EXPECT_EQ(run_tunnel_service_command(ctx(), loc, {"status"}),
            (TunnelStatus{ConnectionStatus::Idle, "from the command line"}));
  EXPECT_EQ(run_tunnel_service_command(ctx(), loc, {"disconnect"}),
            fails("PRODUCT_TUNNEL_SERVICE_FAILED", "the service program failed"));
  EXPECT_EQ(platform::read_file(sys.temp / "calls.log").value(),
            "[\"sc\",\"start\",\"KivoTunnelService\"]\n"
            "[\"kivo-tunnel-service\",\"status\"]\n"
            "[\"sc\",\"start\",\"KivoTunnelService\"]\n"
            "[\"kivo-tunnel-service\",\"disconnect\"]\n");
  EXPECT_EQ(sys.clock.sleeps().size(), 40u);  // 20 pauses of 100 ms per command, virtual
}

}  // namespace
}  // namespace kivo::client
