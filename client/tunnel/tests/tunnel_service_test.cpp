// The tunnel-service client: look-up, the request file, the pipe exchange and its mapping, the
// service start with its retries, and the command-line fallback.
#include <gtest/gtest.h>

#include "kivo/tunnel/tunnel_service.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using testing::code_of;
using testing::failed_output;
using testing::fails;
using testing::FakeSystem;
using testing::message_of;
using testing::ok_output;
using testing::PipeScript;
using testing::RunResult;

const std::vector<std::string> kStatus = {"status"};
const std::vector<std::string> kDisconnect = {"disconnect"};

ServiceLocation location_of(FakeSystem& sys, bool with_program = true) {
  ServiceLocation loc{sys.runtime(), std::nullopt};
  if (with_program) loc.service_exe = "kivo-tunnel-service.exe";
  return loc;
}

TEST(TunnelService, LocateTakesTheVariableThenTheFirstCandidateThatExists) {
  FakeSystem sys;
  sys.program_path = sys.temp / "app" / "kivo-vpn-windows-client.exe";
  auto none = locate_tunnel_service(sys.ctx());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->runtime_dir, sys.runtime());
  EXPECT_EQ(none->service_exe, std::nullopt);

  // A variable naming nothing is ignored; candidates are searched in order.
  sys.env.set("KIVO_TUNNEL_SERVICE_PATH", platform::path_to_utf8(sys.temp / "missing.exe"));
  auto bin = sys.touch(sys.temp / "cwd" / "bin" / "kivo-tunnel-service.exe");
  EXPECT_EQ(locate_tunnel_service(sys.ctx())->service_exe, bin);
  auto build = sys.touch(sys.temp / "out" / "release" / "kivo-tunnel-service.exe");
  sys.env.set("KIVO_BUILD_DIR", platform::path_to_utf8(sys.temp / "out"));
  EXPECT_EQ(locate_tunnel_service(sys.ctx())->service_exe, build);
  auto suffixed = sys.touch(sys.temp / "app" / "kivo-tunnel-service-x86_64-pc-windows-msvc.exe");
  EXPECT_EQ(locate_tunnel_service(sys.ctx())->service_exe, suffixed);
  auto beside = sys.touch(sys.temp / "app" / "kivo-tunnel-service.exe");
  EXPECT_EQ(locate_tunnel_service(sys.ctx())->service_exe, beside);
  auto named = sys.touch(sys.temp / "elsewhere" / "service.exe");
  sys.env.set("KIVO_TUNNEL_SERVICE_PATH", platform::path_to_utf8(named));
  EXPECT_EQ(locate_tunnel_service(sys.ctx())->service_exe, named);
  sys.env.set_not_unicode("KIVO_TUNNEL_SERVICE_PATH");
  EXPECT_EQ(locate_tunnel_service(sys.ctx())->service_exe, beside);

  sys.folders.remove(platform::KnownFolder::LocalAppData);
  EXPECT_EQ(locate_tunnel_service(sys.ctx()),
            fails("XRAY_RUNTIME_DIR_FAILED", "Could not locate local app data directory"));
}

TEST(TunnelService, ConnectWritesTheRequestFileAndSendsItsPath) {
  FakeSystem sys;
  sys.pipe->reply(R"({"status":"connected","message":"up"})");
  ProductTunnelRequest request;
  request.tunnelMode = TunnelMode::Split;
  request.transport = Transport::Tuic;
  request.config = json::Value{{"server", {{"host", "h"}}}};
  request.splitTunnelPolicy.rules.push_back(
      SplitTunnelRule{"1", "C:\\a.exe", "a", SplitTunnelMode::Direct, true});
  auto up = request_product_tunnel_connect(sys.ctx(), location_of(sys), request);
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(*up, (TunnelStatus{ConnectionStatus::Connected, "up"}));
  const auto file = sys.runtime() / "product-tunnel-request.json";
  EXPECT_EQ(platform::read_file(file).value(), product_tunnel_request_to_json(request));
#ifndef _WIN32
  // The request holds the connection's credentials: the user's alone on the stand-in.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(sys.runtime()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
#endif
  json::Value sent = json::parse_value(sys.pipe->requests().at(0)).value();
  EXPECT_EQ(sent,
            (json::Value{{"command", "connect"}, {"requestPath", platform::path_to_utf8(file)}}));
  EXPECT_EQ(sys.pipe->names().at(0), R"(\\.\pipe\KivoTunnelService)");
  EXPECT_EQ(sys.pipe->read_limits().at(0), 8192u);

  FakeSystem blocked;
  blocked.touch(blocked.temp / "local");  // a file where the folders should be
  auto failed = request_product_tunnel_connect(blocked.ctx(), location_of(blocked), request);
  EXPECT_EQ(code_of(failed), "PRODUCT_TUNNEL_RUNTIME_DIR_FAILED");
  EXPECT_EQ(message_of(failed).rfind("Could not create product tunnel runtime directory: ", 0), 0u);
}

TEST(TunnelService, RepliesAreMappedByTheCommand) {
  struct Case {
    const char* reply;
    std::vector<std::string> words;
    std::expected<TunnelStatus, AppError> result;
  };
  const std::vector<Case> cases = {
      {R"({"status":"error","message":"ADMIN_REQUIRED: run as admin"})",
       {"disconnect"},
       std::unexpected(AppError{"PRODUCT_TUNNEL_ADMIN_REQUIRED", "ADMIN_REQUIRED: run as admin"})},
      {R"({"status":"error","message":"XRAY_PROXY_PROBE_FAILED: probe"})",
       {"disconnect"},
       std::unexpected(AppError{"XRAY_PROXY_PROBE_FAILED", "XRAY_PROXY_PROBE_FAILED: probe"})},
      {R"({"status":"error","message":"admin_required: x"})",
       {"disconnect"},
       std::unexpected(AppError{"PRODUCT_TUNNEL_SERVICE_ERROR", "admin_required: x"})},
      {R"({"status":"error"})",
       {"disconnect"},
       std::unexpected(
           AppError{"PRODUCT_TUNNEL_SERVICE_ERROR", "kivo tunnel service returned an error"})},
      {R"({"status":"error","message":"ADMIN_REQUIRED: x"})",
       {"status"},
       TunnelStatus{ConnectionStatus::Error, "ADMIN_REQUIRED: x"}},
      {" \n{\"status\":\"idle\",\"message\":null}\n",
       {"disconnect"},
       TunnelStatus{ConnectionStatus::Idle, std::nullopt}},
      {"",
       {"status"},
       std::unexpected(AppError{"PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED",
                                "Could not parse kivo tunnel service pipe response: EOF while "
                                "parsing a value at line 1 column 0"})},
      {R"({"status":"running"})",
       {"status"},
       std::unexpected(AppError{"PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED",
                                "Could not parse kivo tunnel service pipe response: unknown "
                                "variant `running`, expected one of `idle`, `authenticating`, "
                                "`fetching_config`, `connecting`, `connected`, `disconnecting`, "
                                "`error`, `expired` at line 1 column 19"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeSystem sys;
    sys.pipe->reply(c.reply);
    auto result = run_tunnel_service_command(sys.ctx(), location_of(sys), c.words);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(sys.lines().empty());  // no service start, no fallback
  }
}

TEST(TunnelService, PipeFailuresOtherThanUnavailableAreTheResult) {
  FakeSystem sys;
  sys.pipe->add(PipeScript{.write_error = "broken"});
  EXPECT_EQ(run_tunnel_service_command(sys.ctx(), location_of(sys), kStatus),
            fails("PRODUCT_TUNNEL_PIPE_REQUEST_FAILED",
                  "Could not write kivo tunnel service pipe request: broken"));
  sys.pipe->add(PipeScript{.read_error = "reset"});
  EXPECT_EQ(run_tunnel_service_command(sys.ctx(), location_of(sys), kStatus),
            fails("PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED",
                  "Could not read kivo tunnel service pipe response: reset"));
  // A reply longer than 8,192 bytes is cut there and does not parse.
  sys.pipe->reply(R"({"status":"error","message":")" + std::string(9000, 'x') + "\"}");
  auto cut = run_tunnel_service_command(sys.ctx(), location_of(sys), kStatus);
  EXPECT_EQ(code_of(cut), "PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED");
  EXPECT_EQ(message_of(cut).rfind("Could not parse kivo tunnel service pipe response: ", 0), 0u);
  EXPECT_EQ(run_tunnel_service_command(sys.ctx(), location_of(sys), {"connect", "now"}),
            fails("PRODUCT_TUNNEL_PIPE_COMMAND_UNSUPPORTED",
                  "Unsupported kivo tunnel service pipe command: connect now"));
  EXPECT_TRUE(sys.lines().empty());
  EXPECT_EQ(sys.pipe->opens(), 3);  // the unsupported words never reach the pipe
}

TEST(TunnelService, NoReplyInTimeIsATimeoutWithoutServiceStartOrFallback) {
  FakeSystem sys;
  sys.pipe_timeout = 50ms;
  sys.pipe->add(PipeScript{.reply = R"({"status":"idle"})", .delay = 500ms});
  EXPECT_EQ(run_tunnel_service_command(sys.ctx(), location_of(sys), kDisconnect),
            fails("PRODUCT_TUNNEL_PIPE_TIMEOUT",
                  "Kivo tunnel service did not respond before the connection timeout"));
  EXPECT_TRUE(sys.lines().empty());
  EXPECT_EQ(sys.clock.sleeps().size(), 0u);
  // The worker ends on its own later; its late result is dropped.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sys.pipe->requests().size(), 1u);
}

TEST(TunnelService, AnUnavailablePipeStartsTheServiceAndTriesTwentyTimes) {
  FakeSystem sys;
  sys.pipe->unavailable(5);
  sys.pipe->reply(R"({"status":"idle","message":"Kivo product tunnel service is idle"})");
  auto status = run_tunnel_service_command(sys.ctx(), location_of(sys), kStatus);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->message, "Kivo product tunnel service is idle");
  EXPECT_EQ(sys.lines(), std::vector<std::string>{"sc.exe start KivoTunnelService"});
  EXPECT_EQ(sys.runner.calls()[0].options.output, platform::OutputMode::Discard);
  EXPECT_EQ(sys.runner.calls()[0].options.stdin_mode, platform::StdinMode::Null);
  EXPECT_TRUE(sys.runner.calls()[0].options.hidden);
  // The first retry comes at once; every unavailable retry pauses 100 ms.
  EXPECT_EQ(sys.clock.sleeps(), std::vector<std::chrono::milliseconds>(4, 100ms));

  // Twenty unavailable retries (each followed by a pause), then no program: not installed.
  FakeSystem none;
  auto missing = run_tunnel_service_command(none.ctx(), location_of(none, false), kStatus);
  EXPECT_EQ(missing, fails("PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED",
                           "kivo-tunnel-service.exe is not installed; install the Windows "
                           "service/Wintun/WFP backend before using product VPN mode"));
  EXPECT_EQ(none.pipe->opens(), 21);
  EXPECT_EQ(none.clock.sleeps(), std::vector<std::chrono::milliseconds>(20, 100ms));
}

TEST(TunnelService, ARetryThatFailsOtherwiseGoesStraightToTheProgram) {
  FakeSystem sys;
  sys.pipe_timeout = 50ms;
  sys.pipe->unavailable();
  sys.pipe->add(PipeScript{.reply = "{}", .delay = 1000ms});
  sys.tools_script.on("kivo-tunnel-service.exe status", ok_output("{\"status\":\"idle\"}\n"));
  auto status = run_tunnel_service_command(sys.ctx(), location_of(sys), kStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(sys.lines(), (std::vector<std::string>{"sc.exe start KivoTunnelService",
                                                   "kivo-tunnel-service.exe status"}));
  EXPECT_TRUE(sys.clock.sleeps().empty());
  // The abandoned exchange ends within this test, not during the next one.
  std::this_thread::sleep_for(1100ms);
}

TEST(TunnelService, TheProgramsOutputAndExitAreRead) {
  struct Case {
    const char* what;
    std::expected<RunResult, std::string> ran;
    std::expected<TunnelStatus, AppError> result;
  };
  const std::vector<Case> cases = {
      {"status and exit 1",
       failed_output(1, "", R"({"status":"error","message":"ADMIN_REQUIRED: x"})"),
       std::unexpected(AppError{"PRODUCT_TUNNEL_ADMIN_REQUIRED", "ADMIN_REQUIRED: x"})},
      {"stderr and exit 2", failed_output(2, "  went wrong\r\n"),
       std::unexpected(AppError{"PRODUCT_TUNNEL_SERVICE_FAILED", "went wrong"})},
      {"nothing and exit 2", failed_output(2, ""),
       std::unexpected(AppError{"PRODUCT_TUNNEL_SERVICE_FAILED",
                                "kivo tunnel service exited with exit code: 2"})},
      {"crash code", failed_output(0xC0000005u, ""),
       std::unexpected(AppError{"PRODUCT_TUNNEL_SERVICE_FAILED",
                                "kivo tunnel service exited with exit code: 0xc0000005"})},
      {"nothing and exit 0", ok_output(" \n"),
       TunnelStatus{ConnectionStatus::Idle, "kivo tunnel service command completed"}},
      {"two lines", ok_output("{\"status\":\"idle\"}\n{\"status\":\"idle\"}\n"),
       std::unexpected(AppError{"PRODUCT_TUNNEL_STATUS_PARSE_FAILED",
                                "Could not parse kivo tunnel service status: trailing characters "
                                "at line 2 column 1"})},
      {"cannot start", std::unexpected(std::string("no such file")),
       std::unexpected(AppError{"PRODUCT_TUNNEL_SERVICE_FAILED",
                                "Could not run kivo tunnel service command: no such file"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem sys;
    sys.tools_script.on("kivo-tunnel-service.exe", c.ran);
    EXPECT_EQ(run_tunnel_service_command(sys.ctx(), location_of(sys), kDisconnect), c.result);
    auto calls = sys.runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].line(), "kivo-tunnel-service.exe disconnect");
    EXPECT_EQ(calls[1].options.output, platform::OutputMode::Capture);
    EXPECT_EQ(calls[1].options.stdin_mode, platform::StdinMode::Null);
  }
}

TEST(TunnelService, StatusWithoutAProgramReadsTheClientsOwnStatusFile) {
  FakeSystem sys;
  const auto loc = location_of(sys, false);
  const TunnelStatus missing{ConnectionStatus::Idle, "Product tunnel backend is not installed"};
  EXPECT_EQ(query_product_tunnel_status(sys.ctx(), loc).value(), missing);
  sys.touch(sys.runtime() / "product-tunnel-status.json", R"({"status":"connected"})");
  EXPECT_EQ(query_product_tunnel_status(sys.ctx(), loc).value(),
            (TunnelStatus{ConnectionStatus::Connected, std::nullopt}));
  sys.touch(sys.runtime() / "product-tunnel-status.json", "{not json");
  EXPECT_EQ(query_product_tunnel_status(sys.ctx(), loc).value(), missing);
  EXPECT_EQ(sys.pipe->opens(), 0);  // the pipe is not tried

  sys.pipe->reply(R"({"status":"error","message":"down"})");
  EXPECT_EQ(query_product_tunnel_status(sys.ctx(), location_of(sys)).value(),
            (TunnelStatus{ConnectionStatus::Error, "down"}));
}

TEST(TunnelService, TheWorkerEndingWithoutAResultAndTheWgRefusal) {
  FakeSystem sys;
  TunnelContext ctx = sys.ctx();
  ctx.open_pipe =
      [](std::string_view) -> std::expected<std::unique_ptr<platform::PipeClient>, std::string> {
    throw std::runtime_error("worker died");
  };
  EXPECT_EQ(pipe_request_with_timeout(ctx, kStatus),
            fails("PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED",
                  "Kivo tunnel service closed the response pipe without a status"));
  EXPECT_EQ(
      backend_unavailable_error(ConnectPlan{}),
      (AppError{"TUNNEL_BACKEND_UNAVAILABLE", "Real tunnel backend is not bundled in this MVP"}));
  EXPECT_EQ(parse_service_stdout("\t\n").value(), std::nullopt);
}

}  // namespace
}  // namespace kivo::client
