// The client's end of the pipe against the service's own pipe loop (a named pipe under Wine, the
// AF_UNIX stand-in on POSIX), and the service start and command-line fallback through stand-in
// programs (sc.exe and the service program) when nobody listens.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context_parts.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/net.hpp"
#include "kivo/tunnel/tunnel_service.hpp"
#include "program/program.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using testing::fails;
using testing::FakeSystem;

const std::filesystem::path kStandins = KIVO_TUNNEL_STANDINS_DIR;

// The service's pipe loop on a thread of its own, answering with `answer`.
class ServicePipe {
 public:
  ServicePipe(std::string name, std::function<std::string(std::string_view)> answer)
      : server_(platform::system_pipe_server(name)), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      service::PipeLoopContext ctx{*server_, platform::system_sleeper(), stop_};
      service::run_pipe_loop(ctx, [this](std::string_view request, platform::PipeInstance&) {
        {
          std::lock_guard lock(mutex_);
          requests_.emplace_back(request);
        }
        return answer_(request);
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

 private:
  std::unique_ptr<platform::PipeServer> server_;
  std::function<std::string(std::string_view)> answer_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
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
    cut = send_pipe_request(platform::open_pipe_client, pipe_name_,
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
