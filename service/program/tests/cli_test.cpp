#include "program/program.hpp"

#include <gtest/gtest.h>

#include <new>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "kivo/platform/files.hpp"
#include "kivo/platform/testing/another_user.hpp"
#include "kivo/platform/testing/fake_clock.hpp"
#include "kivo/platform/testing/recording_runner.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "program/tests/fake_tunnel.hpp"
#include "testing/engine_test_support.hpp"
#include "testing/runtime_records.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {
namespace {
using testing::stored_status;

using platform::testing::FakeClock;
using platform::testing::RecordingRunner;
using platform::testing::TempDir;
using testing::FakeTunnel;
using Calls = std::vector<std::string>;
using Words = std::vector<std::string>;

constexpr char kUsage[] =
    "usage: kivo-tunnel-service.exe install | uninstall | run-service | connect --request <path> "
    "| disconnect | status\n";

struct CliRun {
  int code;
  std::string out;
  std::string err;
};

struct CliHarness : testing::SeamFakes {
  TempDir dir;
  RecordingRunner runner;
  platform::DirectoryTools tools{"/sys32"};
  FakeClock clock;
  ServiceContext svc{.runner = runner,
                     .tools = tools,
                     .sleeper = clock,
                     .clock = clock,
                     .runtime = dir / "runtime",
                     .port_listeners = {},
                     .image_name = {},
                     .process_started = {},
                     .program_dir = std::nullopt,
                     .current_dir = dir.path(),
                     .resolve_host = {},
                     .ipv4_routes = route_table(),
                     .split_device = device,
                     .services = services,
                     .redirects = testing::shared_redirects(),
                     .open_filter_engine = wfp.opener(),
                     .service_pid = kServicePid};
  const std::string net = platform::path_to_utf8(tools.locate("net"));
  const std::string sc = platform::path_to_utf8(tools.locate("sc.exe"));
  FakeTunnel tunnel;
  std::expected<void, std::string> dispatcher_result;
  int dispatcher_runs = 0;
  // net session answers 0 (administrator) unless told otherwise; sc.exe answers 0.
  std::uint32_t net_exit = 0;
  std::uint32_t sc_exit = 0;

  CliHarness() {
    runner.on_run([this](const platform::testing::RecordedCall& call)
                      -> std::expected<platform::RunResult, std::string> {
      if (call.program == net) return platform::RunResult{{net_exit, false}, {}, {}};
      if (call.program == sc) return platform::RunResult{{sc_exit, false}, {}, {}};
      return platform::RunResult{};
    });
  }

  CliRun run(Words words) {
    words.insert(words.begin(), "kivo-tunnel-service.exe");
    std::string err;
    CliContext ctx{
        svc, tunnel,
        [this]() {
          ++dispatcher_runs;
          return dispatcher_result;
        },
        []() -> std::expected<std::filesystem::path, std::string> {
          return std::filesystem::path("C:\\Program Files\\Kivo\\kivo-tunnel-service.exe");
        },
        [&](std::string_view text) { err += text; }};
    ::testing::internal::CaptureStdout();
    int code = cli_main(ctx, words);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, out, err};
  }
  std::optional<TunnelStatus> status_file() { return stored_status(svc.runtime); }
};

TEST(Cli, UsageErrors) {
  const std::vector<Words> cases = {
      {},
      {"Status"},
      {"connect"},
      {"connect", "--req", "x.json"},
      {"connect", "--request"},
      {"--request", "x"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words.empty() ? "no words" : words[0]);
    CliHarness h;
    CliRun r = h.run(words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(h.runner.calls().empty());
    EXPECT_TRUE(h.tunnel.calls.empty());
    EXPECT_FALSE(platform::path_exists(h.svc.runtime));
  }
}

TEST(Cli, ParsesCommandsAndIgnoresExtraWords) {
  EXPECT_EQ(parse_cli({"p", "status", "now", "please"}), (CliCommand{CliCommandKind::Status, {}}));
  EXPECT_EQ(parse_cli({"p", "connect", "--request", "rel\\req.json", "more"}),
            (CliCommand{CliCommandKind::Connect, "rel\\req.json"}));
  EXPECT_EQ(parse_cli({"p", "run-service"}), (CliCommand{CliCommandKind::RunService, {}}));
}

TEST(Cli, AdministratorCommandsRefuseWithoutElevation) {
  for (const char* word : {"install", "uninstall", "connect"}) {
    SCOPED_TRACE(word);
    CliHarness h;
    h.net_exit = 2;
    Words words{word};
    if (std::string(word) == "connect") words = {"connect", "--request", "missing.json"};
    CliRun r = h.run(words);
    const std::string text =
        std::string("ADMIN_REQUIRED: ") + word + " requires elevated administrator privileges";
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, text + "\n");
    EXPECT_EQ(r.out, status_line(make_status(TunnelState::Error, text)) + "\n");
    EXPECT_EQ(h.status_file(), make_status(TunnelState::Error, text));
    EXPECT_TRUE(h.tunnel.calls.empty());  // the request file is never read
    const auto calls = h.runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& net = calls[0];
    EXPECT_EQ(net.line(), h.net + " session");
    EXPECT_EQ(net.options.stdin_mode, platform::StdinMode::Inherit);
    EXPECT_EQ(net.options.output, platform::OutputMode::Discard);
    EXPECT_TRUE(net.options.hidden);
  }
}

TEST(Cli, InstallAndUninstallRunScExeWithTheirOwnHandles) {
  struct Case {
    const char* word;
    Words sc_args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"install",
       {"create", "KivoTunnelService",
        "binPath=", "\"C:\\Program Files\\Kivo\\kivo-tunnel-service.exe\" run-service",
        "start=", "demand", "DisplayName=", "Kivo Tunnel Service"},
       "Kivo tunnel service installed"},
      {"uninstall", {"delete", "KivoTunnelService"}, "Kivo tunnel service uninstalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    CliHarness h;
    CliRun r = h.run({c.word});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, status_line(make_status(TunnelState::Idle, c.message)) + "\n");
    EXPECT_EQ(h.status_file(), make_status(TunnelState::Idle, c.message));
    const auto calls = h.runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    const auto& sc = calls[1];
    EXPECT_EQ(sc.program, h.sc);
    EXPECT_EQ(sc.args, c.sc_args);
    EXPECT_EQ(sc.options.stdin_mode, platform::StdinMode::Inherit);
    EXPECT_EQ(sc.options.output, platform::OutputMode::Inherit);
    EXPECT_TRUE(sc.options.hidden);
  }
}

TEST(Cli, ScExeFailuresGoToStandardErrorOnly) {
  CliHarness exists;
  exists.sc_exit = 1073;  // the service already exists
  CliRun r = exists.run({"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "sc.exe create exited with exit code: 1073\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists.status_file());

  CliHarness crashed;
  crashed.sc_exit = 0xC0000005;
  EXPECT_EQ(crashed.run({"uninstall"}).err, "sc.exe delete exited with exit code: 0xc0000005\n");

  CliHarness missing;
  missing.runner.on_run([&](const platform::testing::RecordedCall& call)
                            -> std::expected<platform::RunResult, std::string> {
    if (call.program == missing.sc) return std::unexpected("file not found (os error 2)");
    return platform::RunResult{};
  });
  EXPECT_EQ(missing.run({"uninstall"}).err,
            "could not run sc.exe delete: file not found (os error 2)\n");
}

// The attack: before the first connect another user plants the runtime folder (and on Windows
// holds it open, so that it can be neither used nor moved aside), and every connect fails. Install
// makes the folder first, the service's own with its protected access, before the service is
// registered, also when sc.exe then fails (the service was there already); a folder that cannot
// be made ends the install before sc.exe runs.
TEST(Cli, AttackInstallMakesTheRuntimeFolderBeforeAnyoneElseCan) {
  struct Case {
    const char* what;
    bool planted;
    std::uint32_t sc_exit;
  };
  const std::vector<Case> cases = {
      {"nothing there yet", false, 0},
      {"the service already registered", false, 1073},
      {"a folder another user planted", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CliHarness h;
    h.sc_exit = c.sc_exit;
    if (c.planted) {
      ASSERT_TRUE(platform::create_directories(h.svc.runtime));
      ASSERT_TRUE(platform::write_file_atomic(h.svc.runtime / "planted", "theirs"));
      // Another user's folder takes root to stage (under Wine, the host's).
      if (!platform::testing::give_to_another_user(h.svc.runtime)) continue;
#ifndef _WIN32
      ::chmod(h.svc.runtime.c_str(), 0777);
#endif
    }
    bool ours_when_registered = false;
    h.runner.on_run([&](const platform::testing::RecordedCall& call)
                        -> std::expected<platform::RunResult, std::string> {
      if (call.program == h.sc) {
        // The planted folder was moved aside, and the one in its place is the service's own.
        ours_when_registered = std::filesystem::is_directory(h.svc.runtime) &&
                               !platform::path_exists(h.svc.runtime / "planted");
#ifdef _WIN32
        ours_when_registered = ours_when_registered && open_runtime_dir(h.svc.runtime).has_value();
#else
        struct stat st {};
        ours_when_registered = ours_when_registered && ::stat(h.svc.runtime.c_str(), &st) == 0 &&
                               st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0755;
#endif
        return platform::RunResult{{h.sc_exit, false}, {}, {}};
      }
      return platform::RunResult{};
    });
    CliRun r = h.run({"install"});
    EXPECT_EQ(r.code, c.sc_exit == 0 ? 0 : 1) << r.err;
    EXPECT_TRUE(ours_when_registered);
  }

  CliHarness blocked;
  ASSERT_TRUE(platform::write_file_atomic(blocked.dir / "ProgramData", "not a folder"));
  blocked.svc.runtime = blocked.dir / "ProgramData" / "KivoVPN" / "runtime";
  CliRun r = blocked.run({"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("could not create product tunnel runtime dir: ")) << r.err;
  EXPECT_EQ(r.out, "");
  for (const auto& call : blocked.runner.calls()) EXPECT_NE(call.program, blocked.sc);
}

// A connect that failed has ended what it touched itself (the split redirect with the rest); one
// refused before it touched anything (a request that cannot be read) must leave the service's
// split redirect running, so the command line stops no split of its own. Reported either way, in
// the connect's own words (which say so when its status could not be recorded); the command line
// writes nothing of it.
TEST(Cli, FailedConnectRemovesTheWfpObjectsAndIsReported) {
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced the session" : "refused before");
    CliHarness h;
    h.tunnel.replaces_session = replaced;
    h.tunnel.connect_result = std::unexpected(
        "CONFLICTING_VPN_ACTIVE: close other VPN clients "
        "before starting Kivo VPN: openvpn.exe");
    CliRun r = h.run({"connect", "--request", "req.json"});
    const TunnelStatus failed = make_status(TunnelState::Error, h.tunnel.connect_result.error());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(h.tunnel.calls, (Calls{"connect req.json", "remove wfp"}));
    EXPECT_EQ(r.out, status_line(failed) + "\n");
    EXPECT_EQ(r.err, h.tunnel.connect_result.error() + "\n");
    EXPECT_FALSE(h.status_file());
  }
}

// The command line ends with its request, so its connect may never keep a split redirect; what
// escapes the connect as an exception fails the command like any other failure.
TEST(Cli, ConnectCannotHoldASplitAndSurvivesAnException) {
  CliHarness h;
  h.run({"connect", "--request", "req.json"});
  EXPECT_FALSE(h.tunnel.last_keeps_split);

  CliHarness thrown;
  thrown.tunnel.on_connect = [] { throw std::bad_alloc(); };
  CliRun r = thrown.run({"connect", "--request", "req.json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "could not bring the product tunnel up: std::bad_alloc\n");
  EXPECT_EQ(thrown.tunnel.calls, (Calls{"connect req.json", "remove wfp"}));
}

// A connect, or a disconnect, that could not record its result fails the command with why; the
// tunnel stays as the operation left it.
TEST(Cli, AnOperationThatCouldNotRecordFailsTheCommand) {
  CliHarness c;
  c.tunnel.connect_recorded =
      std::unexpected(std::string("could not persist reconnect request path: Is a directory"));
  CliRun r = c.run({"connect", "--request", "relative\\req.json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "could not persist reconnect request path: Is a directory\n");
  EXPECT_EQ(c.tunnel.calls, Calls{"connect relative\\req.json"});

  CliHarness d;
  d.tunnel.disconnect_recorded =
      std::unexpected(std::string("could not write status: No space left on device"));
  r = d.run({"disconnect"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "could not write status: No space left on device\n");
}

TEST(Cli, DisconnectAndStatusSucceedEvenWithAnErrorStatus) {
  CliHarness d;
  d.tunnel.disconnect_result = make_status(TunnelState::Error, "could not read TUIC pid: x");
  CliRun r = d.run({"disconnect"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, status_line(d.tunnel.disconnect_result) + "\n");
  EXPECT_TRUE(d.runner.calls().empty());  // no administrator check

  CliHarness s;
  s.tunnel.status_result = make_status(TunnelState::Error, "earlier failure");
  r = s.run({"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, status_line(s.tunnel.status_result) + "\n");
  // Each operation writes its own status; the command line writes none.
  EXPECT_FALSE(d.status_file());
  EXPECT_FALSE(s.status_file());
}

TEST(Cli, RunServiceReportsADispatcherFailure) {
  CliHarness h;
  h.dispatcher_result = std::unexpected("StartServiceCtrlDispatcherW failed: Windows error 1063");
  CliRun r = h.run({"run-service"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(h.dispatcher_runs, 1);
  EXPECT_EQ(r.err, "StartServiceCtrlDispatcherW failed: Windows error 1063\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(h.runner.calls().empty());
}

}  // namespace
}  // namespace kivo::service
