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

// The files are created from the last candidate to the first, so each new one has to win over
// those that already exist; the order of these steps is the test.
TEST(TunnelService, LocateTakesTheVariableThenTheFirstCandidateThatExists) {
  FakeSystem sys;
  sys.program_path = sys.temp / "app" / "kivo-vpn-windows-client.exe";
  auto none = locate_tunnel_service(sys.ctx());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->runtime_dir, sys.runtime());
  EXPECT_EQ(none->service_exe, std::nullopt);

  // A variable naming nothing is ignored; candidates are searched in order.
  sys.env.set("KIVO_TUNNEL_SERVICE_PATH", platform::path_to_utf8(sys.temp / "missing.exe"));
  auto bin = sys.touch(sys.temp / "app" / "bin" / "kivo-tunnel-service.exe");
  EXPECT_EQ(locate_tunnel_service(sys.ctx())->service_exe, bin);
  // The search order that follows from these steps is: the variable's file, beside the client,
  // beside it with the target suffix, the build folder's release folder, then bin.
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
  // A value that is not Unicode counts as unset: the search falls back to the program beside the
  // client, although the file named before still exists.
  sys.env.set_not_unicode("KIVO_TUNNEL_SERVICE_PATH");
  EXPECT_EQ(locate_tunnel_service(sys.ctx())->service_exe, beside);

  // The runtime directory lies under this folder, so without it the look-up fails even though a
  // program could be found.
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
  // Only the command and the path travel over the pipe; the configuration with its host stays in
  // the file, which must therefore be complete before the request is sent.
  json::Value sent = json::parse_value(sys.pipe->requests().at(0)).value();
  EXPECT_EQ(sent,
            (json::Value{{"command", "connect"}, {"requestPath", platform::path_to_utf8(file)}}));
  EXPECT_EQ(sys.pipe->names().at(0), R"(\\.\pipe\KivoTunnelService)");
  EXPECT_EQ(sys.pipe->read_limits().at(0), 8192u);

  // A plain file in place of the parent folder makes creating the runtime directory fail, and the
  // connect ends there. The system's own text follows a fixed beginning, so only the beginning is
  // compared.
  FakeSystem blocked;
  blocked.touch(blocked.temp / "local");  // a file where the folders should be
  auto failed = request_product_tunnel_connect(blocked.ctx(), location_of(blocked), request);
  EXPECT_EQ(code_of(failed), "PRODUCT_TUNNEL_RUNTIME_DIR_FAILED");
  EXPECT_EQ(message_of(failed).rfind("Could not create product tunnel runtime directory: ", 0), 0u);
}

// An "error" status becomes an AppError for disconnect but is an ordinary answer for status, which
// asks for the state. The error code comes from the message's prefix: ADMIN_REQUIRED maps to
// PRODUCT_TUNNEL_ADMIN_REQUIRED, the probe code is used as it is, and other text, the lower-case
// spelling included, gives PRODUCT_TUNNEL_SERVICE_ERROR. The message keeps its prefix.
TEST(TunnelService, RepliesAreMappedByTheCommand) {
  struct Case {
    const char* reply;
    std::vector<std::string> words;
    std::expected<TunnelStatus, AppError> result;
  };
  // The parse errors name a column: in {"status":"running"} the value takes columns 11 to 19, so
  // the unknown variant is reported at 19, its closing quote. An empty reply stops at column 0.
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
  // A pipe that opens and then fails is not an unavailable pipe: the write or read error is
  // returned at once, without a start, a retry or the program.
  sys.pipe->add(PipeScript{.write_error = "broken"});
  EXPECT_EQ(run_tunnel_service_command(sys.ctx(), location_of(sys), kStatus),
            fails("PRODUCT_TUNNEL_PIPE_REQUEST_FAILED",
                  "Could not write kivo tunnel service pipe request: broken"));
  sys.pipe->add(PipeScript{.read_error = "reset"});
  EXPECT_EQ(run_tunnel_service_command(sys.ctx(), location_of(sys), kStatus),
            fails("PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED",
                  "Could not read kivo tunnel service pipe response: reset"));
  // A reply longer than 8,192 bytes (an error with long diagnostics) is cut there and does not
  // parse, for every command: never the service's error nor its status.
  const std::string long_reply =
      R"({"status":"error","message":")" + std::string(9000, 'x') + "\"}";
  // The text before the x's takes 29 bytes, so the whole reply is 29 + 9,000 + 2 = 9,031 bytes.
  // The cut after 8,192 falls inside the message, which is why the parser reports an unfinished
  // string at column 8192.
  const auto cut_reply = fails("PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED",
                               "Could not parse kivo tunnel service pipe response: EOF while "
                               "parsing a string at line 1 column 8192");
  sys.pipe->reply(long_reply);
  EXPECT_EQ(run_tunnel_service_command(sys.ctx(), location_of(sys), kStatus), cut_reply);
  sys.pipe->reply(long_reply);
  EXPECT_EQ(run_tunnel_service_command(sys.ctx(), location_of(sys), {"disconnect"}), cut_reply);
  EXPECT_EQ(run_tunnel_service_command(sys.ctx(), location_of(sys), {"connect", "now"}),
            fails("PRODUCT_TUNNEL_PIPE_COMMAND_UNSUPPORTED",
                  "Unsupported kivo tunnel service pipe command: connect now"));
  EXPECT_TRUE(sys.lines().empty());
  // One for the failed write, one for the failed read and two for the cut replies.
  EXPECT_EQ(sys.pipe->opens(), 4);  // the unsupported words never reach the pipe
}

// The reply comes after 500 ms and the limit is 50 ms. By then the service may already be acting
// on the request, so sending it again through a retry or the program could run the command twice.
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
  // The first try and four retries find no pipe and the fifth retry is answered. The first of
  // these failures leads to the service start and the other four to a pause each.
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
  // No pipe is scripted, so every open fails as unavailable: the first try and twenty retries make
  // 21 opens, and twenty pauses of 100 ms add up to two seconds on the fake clock.
  auto missing = run_tunnel_service_command(none.ctx(), location_of(none, false), kStatus);
  EXPECT_EQ(missing, fails("PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED",
                           "kivo-tunnel-service.exe is not installed; install the Windows "
                           "service/Wintun/WFP backend before using product VPN mode"));
  EXPECT_EQ(none.pipe->opens(), 21);
  EXPECT_EQ(none.clock.sleeps(), std::vector<std::chrono::milliseconds>(20, 100ms));
}

// The attack: another user took the pipe's name while the service was away and answers
// "connected". The client asks who serves the pipe before it sends anything: only the process
// that the service manager names for KivoTunnelService, or a system process, is told anything.
// Anyone else is no pipe at all, so the service start, the retries and the fallback follow.
TEST(TunnelService, AttackAServerThatIsNotTheServiceIsNeverSentARequest) {
  struct Case {
    const char* name;
    // Empty when the service manager names no process, which leaves only a system process
    // acceptable.
    std::optional<std::uint32_t> service_pid;
    // The process at the other end of the pipe and whether it is a system process: {7, false} is
    // process 7, an ordinary one.
    platform::PipeServerIdentity server;
    std::optional<std::string> identity_error;
    std::string refusal;  // empty: the server is taken
  };
  const std::string impostor =
      "Kivo tunnel service pipe is unavailable: the pipe is served by process 7, which is "
      "neither the service nor a system process";
  // The server is taken when the ids match (7 and 7) or it is a system process. 8 against 7 is
  // refused, and so is a server whose identity cannot be read, even though the scripted ids match.
  const std::vector<Case> cases = {
      {"the service's own process", 7, {7, false}, std::nullopt, ""},
      {"a system process", std::nullopt, {7, true}, std::nullopt, ""},
      {"another process, the service not running",
       std::nullopt,
       {7, false},
       std::nullopt,
       impostor},
      {"another process than the service's", 8, {7, false}, std::nullopt, impostor},
      {"a server that cannot be identified",
       7,
       {7, false},
       "Access is denied.",
       "Kivo tunnel service pipe is unavailable: its server cannot be identified: Access is "
       "denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.service_pid = c.service_pid;
    for (int i = 0; i < 22; ++i) {  // one for each try, and one for the exchange below
      sys.pipe->add(PipeScript{.reply = R"({"status":"connected"})",
                               .server = c.server,
                               .identity_error = c.identity_error});
    }
    // The pipe would say connected and the program says idle, so the result shows which of them
    // was believed.
    sys.tools_script.on("kivo-tunnel-service.exe disconnect",
                        ok_output(R"({"status":"idle","message":"from the program"})"));
    auto result = run_tunnel_service_command(sys.ctx(), location_of(sys), kDisconnect);
    if (c.refusal.empty()) {
      EXPECT_EQ(result, (TunnelStatus{ConnectionStatus::Connected, std::nullopt}));
      EXPECT_EQ(sys.pipe->requests().size(), 1u);
      continue;
    }
    EXPECT_TRUE(sys.pipe->requests().empty());  // nothing reached the impostor
    // A refused server is tried as often as a missing pipe: once and then twenty times, each on a
    // newly opened pipe.
    EXPECT_EQ(sys.pipe->opens(), 21);
    EXPECT_EQ(result, (TunnelStatus{ConnectionStatus::Idle, "from the program"}));
    EXPECT_EQ(sys.lines(), (std::vector<std::string>{"sc.exe start KivoTunnelService",
                                                     "kivo-tunnel-service.exe disconnect"}));
    // The refusal is the pipe's connect error.
    EXPECT_EQ(send_pipe_request(sys.ctx().open_pipe, sys.ctx().pipe_name,
                                sys.ctx().service_process_id, kStatus),
              fails("PRODUCT_TUNNEL_PIPE_UNAVAILABLE", c.refusal));
  }
}

TEST(TunnelService, ARetryThatFailsOtherwiseGoesStraightToTheProgram) {
  FakeSystem sys;
  sys.pipe_timeout = 50ms;
  sys.pipe->unavailable();
  // The reply would come after 1,000 ms against a limit of 50 ms, so the first retry times out.
  // Only an unavailable pipe is tried again; this failure goes to the program without a pause.
  sys.pipe->add(PipeScript{.reply = "{}", .delay = 1000ms});
  sys.tools_script.on("kivo-tunnel-service.exe status", ok_output("{\"status\":\"idle\"}\n"));
  auto status = run_tunnel_service_command(sys.ctx(), location_of(sys), kStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(sys.lines(), (std::vector<std::string>{"sc.exe start KivoTunnelService",
                                                   "kivo-tunnel-service.exe status"}));
  EXPECT_TRUE(sys.clock.sleeps().empty());
  // Both run under the state lock at a poll: neither may hang it. The status program gets the
  // time a pipe exchange gets.
  EXPECT_EQ(sys.runner.calls()[0].options.timeout, std::chrono::seconds(20));
  EXPECT_EQ(sys.runner.calls()[1].options.timeout, 50ms);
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
    // A disconnect runs without the state lock and takes as long as the service needs.
    EXPECT_EQ(calls[1].options.timeout, std::nullopt);
  }
}

TEST(TunnelService, StatusWithoutAProgramReadsTheClientsOwnStatusFile) {
  FakeSystem sys;
  const auto loc = location_of(sys, false);
  // A missing file and one that does not parse give this same answer, so a torn status file does
  // not become an error for the caller.
  const TunnelStatus missing{ConnectionStatus::Idle, "Product tunnel backend is not installed"};
  EXPECT_EQ(query_product_tunnel_status(sys.ctx(), loc).value(), missing);
  sys.touch(sys.runtime() / "product-tunnel-status.json", R"({"status":"connected"})");
  EXPECT_EQ(query_product_tunnel_status(sys.ctx(), loc).value(),
            (TunnelStatus{ConnectionStatus::Connected, std::nullopt}));
  sys.touch(sys.runtime() / "product-tunnel-status.json", "{not json");
  EXPECT_EQ(query_product_tunnel_status(sys.ctx(), loc).value(), missing);
  EXPECT_EQ(sys.pipe->opens(), 0);  // the pipe is not tried

  // With a program the pipe is asked, and the unreadable file from the step before has no
  // influence. Since the command is status, the "error" reply is a value and not a failure.
  sys.pipe->reply(R"({"status":"error","message":"down"})");
  EXPECT_EQ(query_product_tunnel_status(sys.ctx(), location_of(sys)).value(),
            (TunnelStatus{ConnectionStatus::Error, "down"}));
}

TEST(TunnelService, TheWorkerEndingWithoutAResultAndTheWgRefusal) {
  FakeSystem sys;
  TunnelContext ctx = sys.ctx();
  // The exception is thrown on the worker, where it must not escape, since an exception leaving a
  // thread's function ends the process; the waiting side sees only that the worker finished
  // without a result.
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
  // Blank output is a success with no status in it, which lets the caller give its own "command
  // completed" answer on exit 0.
  EXPECT_EQ(parse_service_stdout("\t\n").value(), std::nullopt);
}

}  // namespace
}  // namespace kivo::client
