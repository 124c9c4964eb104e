// The real kivo-tunnel-service program, started as a process. On the POSIX build it runs the
// whole tunnel on stand-ins: engines (testing/standin-engine), tasklist and taskkill
// (testing/standin-process-tools), netsh, powershell and curl.exe (testing/tools) and a route,
// net and sc.exe of its own (testing/service-tools), all first on PATH, with the runtime folder
// under a temporary ProgramData. Under Wine it meets Wine's own service manager and named pipes.
// The engines' loopback ports are fixed, so ctest runs these one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/platform/tools.hpp"
#include "tunnel/tunnel.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

namespace kivo::service {

void PrintTo(const TunnelStatus& status, std::ostream* os) {
  *os << status_line(status);
}

namespace {

using namespace std::chrono_literals;
using platform::testing::TempDir;

const std::filesystem::path kBuild = std::filesystem::path(KIVO_TEST_BINARY_DIR);

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

std::filesystem::path service_program() {
  return kBuild / "service" / (std::string("kivo-tunnel-service") + kExe);
}
std::filesystem::path pipe_client() {
  return kBuild / "testing" / "pipe-client" / (std::string("kivo-pipe-client") + kExe);
}

// Polls every 50 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string text_of(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? *bytes : std::string();
}

TunnelStatus status_of(std::string_view line) {
  auto status = json::read_text<TunnelStatus>(platform::trim(line));
  EXPECT_TRUE(status) << "not a status line: " << line;
  return status.value_or(TunnelStatus{TunnelState::Error, "unreadable"});
}

class ServiceProgramTest : public ::testing::Test {
 protected:
  ServiceProgramTest() {
    saved_path_ = platform::get_env_utf8("PATH").value_or("");
    set("ProgramData", temp / "ProgramData");
    set("KIVO_STANDIN_LIFETIME", "60");
    for (const char* name :
         {"KIVO_STANDIN_XRAY", "KIVO_STANDIN_TUIC", "KIVO_STANDIN_HYSTERIA",
          "KIVO_STANDIN_NET_EXIT", "KIVO_STANDIN_SC_EXIT", "KIVO_WINTUN_DLL_PATH"}) {
      platform::unset_env(name);
    }
#ifndef _WIN32
    std::filesystem::create_directories(temp / "pipe");
    set("KIVO_PIPE_DIR", temp / "pipe");
    set("XDG_DATA_HOME", temp / "local");
    set("KIVO_XRAY_PATH", kBuild / "standins" / "xray.exe");
    set("KIVO_TUIC_PATH", kBuild / "standins" / "tuic.exe");
    set("KIVO_HYSTERIA_PATH", kBuild / "standins" / "hysteria.exe");
    set("KIVO_STANDIN_ROUTE_STATE", temp / "routes.txt");
    set("KIVO_STANDIN_SC_LOG", temp / "sc.log");
    set("KIVO_STANDIN_SCRIPT", temp / "tools.script");
    // The physical default route that full mode keeps its host routes on.
    platform::write_file_atomic(temp / "tools.script",
                                "prefix powershell\n"
                                "out {\"NextHop\":\"127.0.0.1\",\"ifIndex\":7}\n");
    platform::set_env("PATH", platform::path_to_utf8(kBuild / "service-standins") + ":" +
                                  platform::path_to_utf8(kBuild / "standin-tools") + ":" +
                                  platform::path_to_utf8(kBuild / "testing" / "tools" / "bin") +
                                  ":" + saved_path_);
#endif
  }
  ~ServiceProgramTest() override {
#ifndef _WIN32
    // Whatever a failed test left running goes with a disconnect.
    run({"disconnect"});
    if (service_) {
      (void)service_->kill_tree();
      (void)service_->wait();
    }
#endif
    platform::set_env("PATH", saved_path_);
  }

  static void set(std::string_view name, const std::filesystem::path& value) {
    platform::set_env(name, platform::path_to_utf8(value));
  }
  static void set(std::string_view name, const char* value) {
    platform::set_env(name, value);
  }

  std::filesystem::path runtime() const {
    return temp / "ProgramData" / "KivoVPN" / "runtime";
  }

  platform::RunResult run(const std::vector<std::string>& words) {
    auto ran = platform::system_process_runner().run(service_program(), words);
    EXPECT_TRUE(ran) << ran.error();
    return ran.value_or(platform::RunResult{{255, false}, {}, {}});
  }

  // One exchange, as a client that finds the pipe between two instances tries again.
  platform::RunResult pipe(const std::vector<std::string>& words) {
    platform::RunResult result{{255, false}, {}, {}};
    eventually([&] {
      result = pipe_once(words);
      return result.status.code != 2;
    });
    return result;
  }
  platform::RunResult pipe_once(const std::vector<std::string>& words) {
    auto ran = platform::system_process_runner().run(pipe_client(), words);
    EXPECT_TRUE(ran) << ran.error();
    return ran.value_or(platform::RunResult{{255, false}, {}, {}});
  }

  std::filesystem::path write_request(std::string_view mode, std::string_view transport) {
    json::Value config = {
        {"server",
         {{"host", "127.0.0.1"},
          {"port", 443},
          {"sni", "example.test"},
          {"fp", "chrome"},
          {"realityPublicKey", "cHVibGljLWtleQ"},
          {"shortId", "0a1b"},
          {"password", "secret"},
          {"auth", "secret"}}},
        {"user", {{"uuid", "11111111-2222-3333-4444-555555555555"}, {"password", "secret"}}},
        {"flow", "xtls-rprx-vision"}};
    json::Value rule = {{"id", "1"},
                        {"appPath", "C:\\Apps\\browser.exe"},
                        {"appName", "browser"},
                        {"mode", "throughVpn"},
                        {"enabled", true}};
    json::Value request = {{"tunnelMode", mode},
                           {"transport", transport},
                           {"config", config},
                           {"splitTunnelPolicy", {{"rules", json::Value::array({rule})}}}};
    auto path = temp / ("request-" + std::string(mode) + ".json");
    platform::write_file_atomic(path, json::dump_pretty(request));
    return path;
  }

  // run-service in the foreground; returns once its pipe answers.
  void start_service() {
    platform::RunOptions options;
    options.output = platform::OutputMode::Files;
    options.stdout_file = temp / "service-stdout.log";
    options.stderr_file = temp / "service-stderr.log";
    auto spawned =
        platform::system_process_runner().spawn(service_program(), {"run-service"}, options);
    ASSERT_TRUE(spawned) << spawned.error();
    service_ = std::move(*spawned);
    ASSERT_TRUE(
        eventually([&] { return platform::path_exists(temp / "pipe" / "KivoTunnelService"); }, 60s))
        << text_of(temp / "service-stderr.log");
  }

  TempDir temp;
  std::unique_ptr<platform::ChildProcess> service_;

 private:
  std::string saved_path_;
};

#ifndef _WIN32

TEST_F(ServiceProgramTest, CommandLineBringsATunnelUpAndDownInEachMode) {
  struct Case {
    const char* mode;
    const char* transport;
    const char* started;
  };
  const std::vector<Case> cases = {
      {"Full", "XRAY", "Kivo product tunnel started in Full mode over XRAY"},
      {"tun", "TUIC", "Kivo product tunnel started in tun mode over TUIC"},
      {"split", "XRAY", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto request = write_request(c.mode, c.transport);
    auto up = run({"connect", "--request", platform::path_to_utf8(request)});
    ASSERT_EQ(up.status.code, 0u) << up.err << up.out;
    TunnelStatus started = status_of(up.out);
    EXPECT_EQ(started.status, TunnelState::Connected);
    if (c.started) {
      EXPECT_EQ(started.message, c.started);
    }
    EXPECT_EQ(text_of(runtime() / "product-tunnel-reconnect-request-path.txt"),
              platform::path_to_utf8(request));

    auto status = run({"status"});
    EXPECT_EQ(status.status.code, 0u);
    EXPECT_EQ(status_of(status.out), started);

    auto down = run({"disconnect"});
    EXPECT_EQ(down.status.code, 0u) << down.err;
    EXPECT_EQ(status_of(down.out),
              make_status(TunnelState::Idle, "Kivo product tunnel disconnected"));
    EXPECT_FALSE(platform::path_exists(runtime() / "product-xray.pid"));
    EXPECT_FALSE(platform::path_exists(runtime() / "product-tunnel-reconnect-request-path.txt"));
  }
}

TEST_F(ServiceProgramTest, ConnectNeedsAnAdministrator) {
  set("KIVO_STANDIN_NET_EXIT", "2");
  auto r = run({"connect", "--request", platform::path_to_utf8(temp / "missing.json")});
  const std::string text = "ADMIN_REQUIRED: connect requires elevated administrator privileges";
  EXPECT_EQ(r.status.code, 1u);
  EXPECT_EQ(status_of(r.out), make_status(TunnelState::Error, text));
  EXPECT_EQ(platform::trim(r.err), text);
}

TEST_F(ServiceProgramTest, InstallAndUninstallGoThroughScExe) {
  auto in = run({"install"});
  EXPECT_EQ(in.status.code, 0u) << in.err;
  // sc.exe writes on the program's own standard output, before the status line.
  EXPECT_EQ(in.out,
            "[SC] create SUCCESS\n" +
                status_line(make_status(TunnelState::Idle, "Kivo tunnel service installed")) +
                "\n");
  auto out = run({"uninstall"});
  EXPECT_EQ(out.status.code, 0u) << out.err;
  EXPECT_EQ(text_of(temp / "sc.log"),
            "create|KivoTunnelService|binPath=|\"" + platform::path_to_utf8(service_program()) +
                "\" run-service|start=|demand|DisplayName=|Kivo Tunnel Service\n"
                "delete|KivoTunnelService\n");

  set("KIVO_STANDIN_SC_EXIT", "36");
  auto again = run({"install"});
  EXPECT_EQ(again.status.code, 1u);
  EXPECT_EQ(again.out, "[SC] create FAILED 36\n");
  EXPECT_EQ(again.err, "sc.exe create exited with exit code: 36\n");
}

TEST_F(ServiceProgramTest, TheServiceAnswersOverItsPipeAndStopsOnSigterm) {
  start_service();
  auto idle = pipe({R"({"command":"status"})"});
  EXPECT_EQ(status_of(idle.out),
            make_status(TunnelState::Idle, "Kivo product tunnel service is idle"));

  auto request = write_request("tun", "XRAY");
  json::Value connect = {{"command", "connect"}, {"requestPath", platform::path_to_utf8(request)}};
  auto up = pipe({json::dump_compact(connect)});
  EXPECT_EQ(status_of(up.out), make_status(TunnelState::Connected,
                                           "Kivo product tunnel started in tun mode over XRAY"));
  EXPECT_EQ(status_of(pipe({R"({"command":"status"})"}).out).status, TunnelState::Connected);
  EXPECT_EQ(status_of(pipe({R"({"command":"disconnect"})"}).out),
            make_status(TunnelState::Idle, "Kivo product tunnel disconnected"));

  ASSERT_EQ(::kill(static_cast<pid_t>(service_->pid()), SIGTERM), 0);
  auto ended = service_->wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
  service_.reset();
  EXPECT_EQ(text_of(temp / "service-stderr.log"),
            "KivoTunnelService: START_PENDING\nKivoTunnelService: RUNNING\n"
            "KivoTunnelService: STOP_PENDING\nKivoTunnelService: STOP_PENDING\n"
            "KivoTunnelService: STOPPED\n");
}

TEST_F(ServiceProgramTest, OneClientAtATimeAndTheRequestLimits) {
  start_service();
  // A client that sends nothing holds the one instance until it is dropped, without a reply.
  platform::RunOptions quiet;
  quiet.output = platform::OutputMode::Files;
  quiet.stdout_file = temp / "silent.out";
  quiet.stderr_file = temp / "silent.err";
  auto silent = platform::system_process_runner().spawn(pipe_client(), {"--silent"}, quiet);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(
      eventually([&] { return !platform::path_exists(temp / "pipe" / "KivoTunnelService"); }));
  auto second = pipe_once({R"({"command":"status"})"});
  EXPECT_EQ(second.status.code, 2u) << second.out;  // no free instance: not queued
  auto dropped = (*silent)->wait();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(text_of(temp / "silent.out"), "\n");  // disconnected with an empty reply

  // More than 64 KiB: the first 65,536 bytes are dropped, the rest is taken as the request.
  ASSERT_TRUE(
      eventually([&] { return platform::path_exists(temp / "pipe" / "KivoTunnelService"); }));
  std::string big = R"({"command":"status","pad":")" + std::string(70000, 'x') + "\"}";
  auto r = pipe({big});
  TunnelStatus refused = status_of(r.out);
  EXPECT_EQ(refused.status, TunnelState::Error);
  EXPECT_EQ(refused.message.value_or("").rfind("invalid service IPC request: ", 0), 0u);
  EXPECT_FALSE(platform::path_exists(runtime() / "product-tunnel-status.json"));
}

TEST_F(ServiceProgramTest, TheServiceResumesTheSavedTunnelBeforeItListens) {
  auto request = write_request("tun", "XRAY");
  auto up = run({"connect", "--request", platform::path_to_utf8(request)});
  ASSERT_EQ(up.status.code, 0u) << up.err;
  const std::string first_pid = text_of(runtime() / "product-xray.pid");

  start_service();  // returns when the pipe exists, which is after the reconnect
  EXPECT_NE(text_of(runtime() / "product-xray.pid"), first_pid);
  EXPECT_EQ(
      status_of(pipe({R"({"command":"status"})"}).out),
      make_status(TunnelState::Connected, "Kivo product tunnel started in tun mode over XRAY"));
}

#else  // Under Wine

TEST_F(ServiceProgramTest, RunServiceOutsideTheServiceManagerFails) {
  auto r = run({"run-service"});
  EXPECT_EQ(r.status.code, 1u);
  EXPECT_EQ(r.err, "StartServiceCtrlDispatcherW failed: Windows error 1063\n");
  EXPECT_EQ(r.out, "");
}

// Wine's own sc.exe and service manager: install, start, the named pipe, stop, uninstall.
TEST_F(ServiceProgramTest, TheServiceManagerRunsTheServiceOnItsNamedPipe) {
  const auto sc = platform::system_tools().locate("sc.exe");
  auto sc_run = [&](std::vector<std::string> args) {
    auto ran = platform::system_process_runner().run(sc, args);
    return ran ? platform::utf8_lossy(ran->out) : std::string();
  };
  auto stopped = [&] {
    return sc_run({"query", "KivoTunnelService"}).find("RUNNING") == std::string::npos;
  };
  // A run that failed half-way may have left the service behind.
  sc_run({"stop", "KivoTunnelService"});
  eventually(stopped);
  sc_run({"delete", "KivoTunnelService"});

  auto in = run({"install"});
  ASSERT_EQ(in.status.code, 0u) << in.err << in.out;
  EXPECT_NE(
      in.out.find(status_line(make_status(TunnelState::Idle, "Kivo tunnel service installed"))),
      std::string::npos);
  auto again = run({"install"});
  EXPECT_EQ(again.status.code, 1u);
  EXPECT_EQ(again.err.rfind("sc.exe create exited with exit code: ", 0), 0u) << again.err;

  sc_run({"start", "KivoTunnelService"});
  platform::RunResult reply;
  ASSERT_TRUE(eventually(
      [&] {
        reply = pipe({R"({"command":"status"})"});
        return reply.status.code == 0;
      },
      30s))
      << reply.err;
  EXPECT_NE(status_of(reply.out).status, TunnelState::Connected);
  EXPECT_EQ(status_of(pipe({R"({"command":"Status"})"}).out)
                .message.value_or("")
                .rfind("invalid service IPC request: ", 0),
            0u);

  // One instance at a time: while a client that sends nothing holds it, the pipe is busy; that
  // client is dropped without a reply.
  platform::RunOptions quiet;
  quiet.output = platform::OutputMode::Files;
  quiet.stdout_file = temp / "silent.out";
  quiet.stderr_file = temp / "silent.err";
  auto silent = platform::system_process_runner().spawn(pipe_client(), {"--silent"}, quiet);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(eventually([&] { return pipe_once({R"({"command":"status"})"}).status.code == 2; }));
  auto dropped = (*silent)->wait();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->code, 0u) << text_of(temp / "silent.err");
  EXPECT_EQ(platform::trim(text_of(temp / "silent.out")), "");

  sc_run({"stop", "KivoTunnelService"});
  EXPECT_TRUE(eventually(stopped, 30s));
  EXPECT_EQ(pipe_once({R"({"command":"status"})"}).status.code, 2u);  // nobody listens any more

  auto out = run({"uninstall"});
  EXPECT_EQ(out.status.code, 0u) << out.err << out.out;
  EXPECT_NE(
      out.out.find(status_line(make_status(TunnelState::Idle, "Kivo tunnel service uninstalled"))),
      std::string::npos);
}

#endif

}  // namespace
}  // namespace kivo::service
