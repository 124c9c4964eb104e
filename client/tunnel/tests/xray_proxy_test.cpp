// The legacy local proxy and the tunnel start that falls back to it.
#include <gtest/gtest.h>

#include "kivo/model/local_files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/port_listeners.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/free_ports.hpp"
#include "kivo/platform/testing/port_squatter.hpp"
#include "kivo/platform/testing/wine.hpp"
#include "kivo/tunnel/reconcile.hpp"
#include "kivo/tunnel/system_proxy.hpp"
#include "kivo/tunnel/tunnel_service.hpp"
#include "kivo/tunnel/tunnel_start.hpp"
#include "kivo/tunnel/xray_proxy.hpp"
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
using testing::RunResult;

// A started Xray whose fate the test can see after the code dropped its handle.
class SharedChild final : public platform::ChildProcess {
 public:
  explicit SharedChild(std::shared_ptr<platform::testing::FakeChild> inner)
      : inner_(std::move(inner)) {}
  std::uint32_t pid() const override { return inner_->pid(); }
  std::expected<std::optional<platform::ExitStatus>, std::string> try_wait() override {
    return inner_->try_wait();
  }
  std::expected<platform::ExitStatus, std::string> wait() override { return inner_->wait(); }
  std::expected<void, std::string> kill_tree() override { return inner_->kill_tree(); }

 private:
  std::shared_ptr<platform::testing::FakeChild> inner_;
};

// When the started Xray (4242) was created.
constexpr std::uint64_t kXrayCreated = 1000;

// A legacy-proxy world: the gate open, xray.exe found, the service out of reach.
struct LegacySystem : FakeSystem {
  LegacySystem() {
    env.set("KIVO_ENABLE_LEGACY_PROXY", "1");
    xray = touch(temp / "bin" / "xray.exe");
    env.set("KIVO_XRAY_PATH", platform::path_to_utf8(xray));
    runner.on_spawn([this](const platform::testing::RecordedCall&)
                        -> std::expected<std::unique_ptr<platform::ChildProcess>, std::string> {
      if (creation_readable) (*started)[child->pid()] = kXrayCreated;
      for (std::uint16_t port : xray_opens) (*listeners)[port] = {{child->pid(), "xray.exe"}};
      for (const auto& [port, holder] : taken_at_start) (*listeners)[port].push_back(holder);
      return std::make_unique<SharedChild>(child);
    });
  }
  ConnectPlan plan(Transport transport = Transport::Xray) {
    ConnectPlan p;
    p.config = testing::xray_config();
    p.transport = transport;
    return p;
  }
  std::filesystem::path pid_file() const { return runtime() / "xray.pid"; }
  std::filesystem::path xray;
  // The ports the started Xray listens on.
  std::set<std::uint16_t> xray_opens = {10808, 10809};
  // Listeners of other programs that appear as Xray starts.
  std::map<std::uint16_t, platform::PortListener> taken_at_start;
  std::shared_ptr<platform::testing::FakeChild> child =
      std::make_shared<platform::testing::FakeChild>(4242);
  // Whether the system tells when the started Xray was created.
  bool creation_readable = true;
};

const std::string kTasklist4242 = "tasklist /FI PID eq 4242 /FO CSV";
std::string tasklist_row(std::string_view image, std::string_view pid) {
  return "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n\"" +
         std::string(image) + "\",\"" + std::string(pid) + "\",\"Console\",\"1\",\"9,000 K\"\r\n";
}

TEST(XrayProxy, TheGateOpensOnlyForOneOrTrue) {
  struct Case {
    std::optional<std::string> value;
    bool open;
  };
  for (const auto& c : std::vector<Case>{{"1", true},
                                         {"true", true},
                                         {"TRUE", true},
                                         {"True", true},
                                         {" true", false},
                                         {"true ", false},
                                         {"yes", false},
                                         {"0", false},
                                         {"", false},
                                         {std::nullopt, false}}) {
    FakeSystem sys;
    if (c.value) sys.env.set("KIVO_ENABLE_LEGACY_PROXY", *c.value);
    EXPECT_EQ(legacy_proxy_allowed(sys.ctx()), c.open) << c.value.value_or("<unset>");
  }
  FakeSystem odd;
  odd.env.set_not_unicode("KIVO_ENABLE_LEGACY_PROXY");
  EXPECT_FALSE(legacy_proxy_allowed(odd.ctx()));
}

TEST(XrayProxy, StartTunnelPrefersTheServiceAndFallsBackOnlyThroughTheGate) {
  const auto not_installed =
      fails("PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED",
            "kivo-tunnel-service.exe is not installed; install the Windows service/Wintun/WFP "
            "backend before using product VPN mode");
  {
    LegacySystem sys;
    sys.pipe->reply(R"({"status":"connected","message":"Kivo product tunnel started"})");
    auto up = start_tunnel(sys.ctx(), sys.plan(Transport::Tuic));
    EXPECT_EQ(up, (TunnelStatus{ConnectionStatus::Connected, "Kivo product tunnel started"}));
    auto request = platform::read_file(sys.runtime() / "product-tunnel-request.json").value();
    EXPECT_NE(request.find("\"transport\": \"TUIC\""), std::string::npos);
    EXPECT_TRUE(sys.runner.calls().empty());
  }
  {
    LegacySystem sys;
    sys.env.unset("KIVO_ENABLE_LEGACY_PROXY");
    EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan()), not_installed);
  }
  {
    LegacySystem sys;
    EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan(Transport::Tuic)),
              fails("XRAY_TRANSPORT_MISMATCH", "Xray adapter can only start XRAY configs"));
    sys.env.set("KIVO_XRAY_PATH", platform::path_to_utf8(sys.temp / "none.exe"));
    EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan(Transport::Tuic)),
              fails("XRAY_BINARY_MISSING",
                    "xray.exe was not found at " + platform::path_to_utf8(sys.temp / "none.exe")));
  }
}

TEST(XrayProxy, FindingXray) {
  FakeSystem sys;
  sys.program_path = sys.temp / "app" / "kivo-vpn-windows-client.exe";
  EXPECT_EQ(
      find_xray_binary(sys.ctx()),
      fails("XRAY_BINARY_MISSING",
            "xray.exe was not found. Put it in client/bin/xray/xray.exe or set KIVO_XRAY_PATH"));
  auto development = sys.touch(sys.temp / "app" / "client" / "bin" / "xray" / "xray.exe");
  EXPECT_EQ(find_xray_binary(sys.ctx())->xray_exe, development);
  auto suffixed = sys.touch(sys.temp / "app" / "xray-x86_64-pc-windows-msvc.exe");
  EXPECT_EQ(find_xray_binary(sys.ctx())->xray_exe, suffixed);
  auto beside = sys.touch(sys.temp / "app" / "xray.exe");
  auto found = find_xray_binary(sys.ctx());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->xray_exe, beside);
  EXPECT_EQ(found->runtime_dir, sys.runtime());
  // The variable is the only candidate once set.
  sys.env.set("KIVO_XRAY_PATH", "C:\\nowhere\\xray.exe");
  EXPECT_EQ(find_xray_binary(sys.ctx()),
            fails("XRAY_BINARY_MISSING", "xray.exe was not found at C:\\nowhere\\xray.exe"));
}

// Another user may own the folder the client was started in: whatever lies there (or below it)
// under a program's name is never run. A plant is found by its name alone, since the look-ups ask
// nothing else of a candidate, and no other program is there: a connect that finds neither falls
// through the whole service path and the legacy gate.
TEST(XrayProxy, AProgramPlantedInTheCurrentFolderIsNeverStarted) {
  struct CurrentFolder {
    explicit CurrentFolder(const std::filesystem::path& dir)
        : saved(std::filesystem::current_path()) {
      std::filesystem::current_path(dir);
    }
    ~CurrentFolder() { std::filesystem::current_path(saved); }
    std::filesystem::path saved;
  };
  const std::vector<std::string> plants = {
      "kivo-tunnel-service.exe",
      "kivo-tunnel-service-x86_64-pc-windows-msvc.exe",
      "bin/kivo-tunnel-service.exe",
      "bin/kivo-tunnel-service-x86_64-pc-windows-msvc.exe",
      "target/debug/kivo-tunnel-service.exe",
      "target/release/kivo-tunnel-service.exe",
      "client/target/release/kivo-tunnel-service.exe",
      "client/bin/kivo-tunnel-service.exe",
      "xray.exe",
      "bin/xray.exe",
      "bin/xray-x86_64-pc-windows-msvc.exe",
      "client/bin/xray/xray.exe",
      "client/bin/xray-x86_64-pc-windows-msvc.exe",
  };
  struct Case {
    std::string what;
    std::vector<std::string> planted;
    bool client_folder_known;
  };
  std::vector<Case> cases;
  for (const auto& plant : plants) cases.push_back({plant, {plant}, true});
  cases.push_back({"all of them, the client's own folder unknown", plants, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem sys;
    sys.env.set("KIVO_ENABLE_LEGACY_PROXY", "1");
    if (c.client_folder_known) sys.program_path = sys.temp / "app" / "kivo-vpn-windows-client.exe";
    for (const auto& plant : c.planted) {
      sys.touch(sys.temp / "shared" / platform::path_from_utf8(plant));
    }
    CurrentFolder in(sys.temp / "shared");
    auto location = locate_tunnel_service(sys.ctx());
    ASSERT_TRUE(location);
    EXPECT_EQ(location->service_exe, std::nullopt);
    ConnectPlan plan;
    plan.config = testing::xray_config();
    plan.transport = Transport::Xray;
    EXPECT_EQ(start_tunnel(sys.ctx(), std::move(plan)),
              fails("XRAY_BINARY_MISSING",
                    "xray.exe was not found. Put it in client/bin/xray/xray.exe or set "
                    "KIVO_XRAY_PATH"));
    // The service's start is all that ran.
    EXPECT_EQ(sys.lines(), std::vector<std::string>{"sc.exe start KivoTunnelService"});
  }
}

TEST(XrayProxy, TheClientConfigurationChecksItsKeysInOrder) {
  auto with = [](auto change) {
    json::Value c = testing::xray_config();
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    json::Value config;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no server", with([](json::Value& c) { c.erase("server"); }),
       "Xray config is missing server"},
      {"no user", with([](json::Value& c) { c.erase("user"); }), "Xray config is missing user"},
      {"server a string", with([](json::Value& c) { c["server"] = "x"; }),
       "Xray config is missing host"},
      {"empty host", with([](json::Value& c) { c["server"]["host"] = ""; }),
       "Xray config is missing host"},
      {"port text", with([](json::Value& c) { c["server"]["port"] = "443"; }),
       "Xray config is missing numeric port"},
      {"negative port", with([](json::Value& c) { c["server"]["port"] = -1; }),
       "Xray config is missing numeric port"},
      {"fraction port", with([](json::Value& c) { c["server"]["port"] = 443.5; }),
       "Xray config is missing numeric port"},
      {"no sni", with([](json::Value& c) { c["server"].erase("sni"); }),
       "Xray config is missing sni"},
      {"no key", with([](json::Value& c) { c["server"]["realityPublicKey"] = 1; }),
       "Xray config is missing realityPublicKey"},
      {"no short id", with([](json::Value& c) { c["server"]["shortId"] = ""; }),
       "Xray config is missing shortId"},
      {"no uuid", with([](json::Value& c) { c["user"] = json::Value::object(); }),
       "Xray config is missing uuid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_xray_client_config(c.config, "rt"), fails("XRAY_CONFIG_INVALID", c.message))
        << c.what;
  }
  // A parsed "443.0" is a fraction too; a big port is written as given.
  auto parsed = json::parse_value(R"({"server":{"host":"h","port":443.0}, "user":{}})").value();
  EXPECT_EQ(message_of(build_xray_client_config(parsed, "rt")),
            "Xray config is missing numeric port");

  json::Value defaults = with([](json::Value& c) {
    c["server"].erase("fp");
    c["flow"] = "";
    c["server"]["port"] = 70000;
  });
  const auto runtime = std::filesystem::path("C:/rt");
  auto built = build_xray_client_config(defaults, runtime);
  ASSERT_TRUE(built);
  const std::string access =
      json::dump_compact(json::Value(platform::path_to_utf8(runtime / "xray-access.log")));
  const std::string error =
      json::dump_compact(json::Value(platform::path_to_utf8(runtime / "xray-error.log")));
  EXPECT_EQ(json::dump_pretty(*built), R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 10809,
      "protocol": "http",
      "tag": "http-in"
    },
    {
      "listen": "127.0.0.1",
      "port": 10808,
      "protocol": "socks",
      "settings": {
        "udp": true
      },
      "tag": "socks-in"
    }
  ],
  "log": {
    "access": )" + access + R"(,
    "error": )" + error + R"(,
    "loglevel": "info"
  },
  "outbounds": [
    {
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "vpn.example.test",
            "port": 70000,
            "users": [
              {
                "encryption": "none",
                "flow": "",
                "id": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "tcp",
        "realitySettings": {
          "fingerprint": "chrome",
          "publicKey": "cHVibGlj",
          "serverName": "sni.example.test",
          "shortId": "0a1b",
          "spiderX": "/"
        },
        "security": "reality"
      },
      "tag": "proxy"
    },
    {
      "protocol": "freedom",
      "tag": "direct"
    }
  ]
})");
}

// The pid file names the Xray only with the image tasklist shows and the creation time recorded
// beside it (for an older client's pid file, which has no record, the image alone): anything else
// is stale and is removed, and never ended.
TEST(XrayProxy, ThePidFileIsTrustedOnlyForARunningXray) {
  const std::string record = "4242 1000";
  struct Case {
    const char* what;
    std::string content;
    std::string listing;
    std::optional<std::string> record;  // xray.started; none: an older client's pid file
    std::optional<RecordedXray> found;
    // The program the look-up found (KIVO_XRAY_PATH may name any file); none: not known.
    std::filesystem::path program = {};
    // When the process that has the id now was created; none: no such process.
    std::optional<std::uint64_t> created = kXrayCreated;
    // The system will not tell when the process that has the id was created.
    bool untold = false;
  };
  const RecordedXray ours{4242, true}, unvouched{4242, false};
  const std::vector<Case> cases = {
      {"running xray", "+4242 \n", tasklist_row("xray.exe", "4242"), record, ours},
      {"the look-up's own file name", "4242", tasklist_row("Engine-Core.EXE", "4242"), record, ours,
       "C:/tools/engine-core.exe"},
      {"another name than the look-up's", "4242", tasklist_row("engine-core.exe", "4242"), record,
       std::nullopt, "C:/tools/other.exe"},
      {"a name of no look-up", "4242", tasklist_row("engine-core.exe", "4242"), record,
       std::nullopt},
      {"suffixed name", "4242", tasklist_row("XRAY-x86_64-pc-windows-msvc.exe", "4242"), record,
       ours},
      {"id reused by another program", "4242", tasklist_row("notepad.exe", "4242"), record,
       std::nullopt},
      {"id given to another xray.exe, created later",
       "4242",
       tasklist_row("xray.exe", "4242"),
       record,
       std::nullopt,
       {},
       2000},
      {"listed, but gone by the time its start was asked",
       "4242",
       tasklist_row("xray.exe", "4242"),
       record,
       std::nullopt,
       {},
       std::nullopt},
      {"ended, as tasklist tells, while the system will not tell of the id",
       "4242",
       "INFO: No tasks are running which match the specified criteria.\r\n",
       record,
       std::nullopt,
       {},
       std::nullopt,
       true},
      {"an older client's pid file, whose process is not asked its start",
       "4242",
       tasklist_row("xray.exe", "4242"),
       std::nullopt,
       unvouched,
       {},
       std::nullopt,
       true},
      {"ended",
       "4242",
       "INFO: No tasks are running which match the specified criteria.\r\n",
       record,
       std::nullopt,
       {},
       std::nullopt},
      {"only the title line matches", "4242", "\"xray.exe\",\"4242\",\r\n", record, std::nullopt},
      {"id in another column", "4242", tasklist_row("xray.exe", "1") + "\"a\",\"b\",\"4242\",\r\n",
       record, std::nullopt},
      {"an older client's pid file", "4242", tasklist_row("xray.exe", "4242"), std::nullopt,
       unvouched},
      {"an older client's pid file, its process ended",
       "4242",
       "INFO: No tasks are running which match the specified criteria.\r\n",
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt},
      {"an older client's pid file, the id reused", "4242", tasklist_row("notepad.exe", "4242"),
       std::nullopt, std::nullopt},
      {"a record of another id, left beside an older client's pid file",
       "4242",
       tasklist_row("xray.exe", "4242"),
       "17 1000",
       unvouched,
       {},
       2000},
      {"a record that is no record", "4242", tasklist_row("xray.exe", "4242"), "1000", unvouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto arrange = [&](LegacySystem& sys) {
      sys.touch(sys.pid_file(), c.content);
      if (c.record) sys.touch(sys.runtime() / "xray.started", *c.record);
      sys.started->clear();
      if (c.created) (*sys.started)[4242] = *c.created;
      if (c.untold) sys.untold->insert(4242);
      sys.tools_script.on(kTasklist4242, ok_output(c.listing));
    };
    LegacySystem sys;
    arrange(sys);
    auto read = read_xray_pid(sys.ctx(), sys.runtime(), c.program);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.found);
    EXPECT_EQ(platform::path_exists(sys.pid_file()), c.found.has_value());
    EXPECT_EQ(platform::path_exists(sys.runtime() / "xray.started"),
              c.record.has_value() && c.found.has_value());
    // A process that is not our Xray is never ended; an older client's is.
    sys.runner.clear();
    arrange(sys);
    EXPECT_EQ(stop_xray(sys.ctx(), XrayPaths{c.program, sys.runtime()}),
              (TunnelStatus{ConnectionStatus::Idle, "Xray stopped"}));
    const auto lines = sys.lines();
    const bool killed =
        std::find(lines.begin(), lines.end(), "taskkill /PID 4242 /T /F") != lines.end();
    EXPECT_EQ(killed, c.found.has_value());
    EXPECT_FALSE(platform::path_exists(sys.pid_file()));
    EXPECT_FALSE(platform::path_exists(sys.runtime() / "xray.started"));
  }

  LegacySystem sys;
  EXPECT_EQ(read_xray_pid(sys.ctx(), sys.runtime()), std::nullopt);
  EXPECT_EQ(xray_status(sys.ctx(), XrayPaths{{}, sys.runtime()}),
            (TunnelStatus{ConnectionStatus::Idle, "Xray is not running"}));
  sys.touch(sys.pid_file(), "12ab");
  EXPECT_EQ(code_of(xray_status(sys.ctx(), XrayPaths{{}, sys.runtime()})), "XRAY_PID_PARSE_FAILED");
  EXPECT_EQ(code_of(stop_xray(sys.ctx(), XrayPaths{{}, sys.runtime()})), "XRAY_PID_PARSE_FAILED");
  EXPECT_TRUE(platform::path_exists(sys.pid_file()));
}

// A check that cannot be made removed the pid file, and the Xray ran on unrecorded with nothing
// left to stop it: tasklist cannot tell (it cannot start, fails or runs out of time), or it lists
// the id but the system will not tell when that process was created (another user's process, or
// the very Xray recorded). The record stays, nothing is ended, the status is a failure, and a stop
// still takes the proxy setting off it.
TEST(XrayProxy, ACheckThatCouldNotBeMadeKeepsTheRecord) {
  struct Case {
    const char* what;
    std::expected<RunResult, std::string> tasklist;
    std::string message;
    bool untold = false;  // the system will not tell when process 4242 was created
  };
  const std::string untold = "Could not check whether Xray runs: creation time of process 4242: " +
                             std::string(platform::testing::kCreationUntoldText);
  const std::vector<Case> cases = {
      {"cannot start", std::unexpected(std::string("The system cannot find the file")),
       "Could not check whether Xray runs: tasklist: The system cannot find the file"},
      {"out of time", std::unexpected(platform::timed_out_text(10s)),
       "Could not check whether Xray runs: tasklist: did not finish within 10 seconds"},
      {"fails", failed_output(1, "ERROR: access denied\r\n"),
       "Could not check whether Xray runs: tasklist exited with exit code: 1"},
      {"listed, its start untold", ok_output(tasklist_row("xray.exe", "4242")), untold, true},
      {"fails, and the start untold", failed_output(1, ""),
       "Could not check whether Xray runs: tasklist exited with exit code: 1", true},
  };
  const std::string key(kInternetSettingsKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool older_client : {false, true}) {
      // Without a record no creation time is asked: only tasklist's own failures apply.
      if (older_client && c.tasklist && c.tasklist->status.success()) continue;
      LegacySystem sys;
      sys.record_legacy_xray(4242, kXrayCreated);
      if (older_client) std::filesystem::remove(sys.runtime() / "xray.started");
      if (c.untold) sys.untold->insert(4242);
      sys.registry.set_string(key, "ProxyServer", "socks=127.0.0.1:10808");
      sys.tools_script.on(kTasklist4242, c.tasklist);
      const auto failed = fails("XRAY_STATUS_CHECK_FAILED", c.message);
      EXPECT_EQ(read_xray_pid(sys.ctx(), sys.runtime()), failed);
      EXPECT_EQ(xray_status(sys.ctx(), XrayPaths{{}, sys.runtime()}), failed);
      EXPECT_EQ(stop_xray(sys.ctx(), XrayPaths{{}, sys.runtime()}), failed);
      EXPECT_TRUE(platform::path_exists(sys.pid_file()));
      EXPECT_EQ(platform::path_exists(sys.runtime() / "xray.started"), !older_client);
      const auto lines = sys.lines();
      for (const auto& line : lines) EXPECT_FALSE(line.starts_with("taskkill")) << line;
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "reg add " + key + " /v ProxyEnable /t REG_DWORD /d 0 /f"),
                lines.end());
    }
  }
  // A creation time that is not the recorded one, or no process of the id at all, needs no
  // tasklist: that Xray has ended.
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "no process of the id" : "created at another time");
    LegacySystem sys;
    sys.record_legacy_xray(4242, kXrayCreated);
    if (gone) {
      sys.started->erase(4242);
    } else {
      (*sys.started)[4242] = kXrayCreated + 1;
    }
    sys.tools_script.on(kTasklist4242, failed_output(1, ""));
    EXPECT_EQ(xray_status(sys.ctx(), XrayPaths{{}, sys.runtime()}),
              (TunnelStatus{ConnectionStatus::Idle, "Xray is not running"}));
    EXPECT_FALSE(platform::path_exists(sys.pid_file()));
  }
}

// Running is not enough: the status is "connected" only while the recorded Xray alone listens on
// both local ports, since the Windows proxy setting sends everything there.
TEST(XrayProxy, TheStatusCountsXrayOnlyAsTheOneListenerOnBothPorts) {
  using Table = std::map<std::uint16_t, std::vector<platform::PortListener>>;
  const platform::PortListener ours{4242, "xray.exe"}, evil{999, "evil.exe"}, unnamed{};
  struct Case {
    const char* what;
    Table listeners;
    TunnelStatus status;
  };
  const std::vector<Case> cases = {
      {"ours alone on both",
       {{10808, {ours}}, {10809, {ours, ours}}},
       {ConnectionStatus::Connected,
        "Xray pid file exists; local HTTP proxy should be on 127.0.0.1:10809 and SOCKS proxy "
        "should be on 127.0.0.1:10808"}},
      {"another process beside ours",
       {{10808, {ours, evil}}, {10809, {ours}}},
       {ConnectionStatus::Idle,
        "Xray is not the only listener on local SOCKS proxy port 127.0.0.1:10808: held by "
        "process 999 (evil.exe)"}},
      {"another user's socket in our place",
       {{10808, {ours}}, {10809, {unnamed}}},
       {ConnectionStatus::Idle,
        "Xray is not the only listener on local HTTP proxy port 127.0.0.1:10809: held by another "
        "process"}},
      {"not listening yet",
       {{10808, {ours}}},
       {ConnectionStatus::Idle, "Xray does not listen on local HTTP proxy port 127.0.0.1:10809"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LegacySystem sys;
    sys.record_legacy_xray(4242, kXrayCreated);
    sys.tools_script.on(kTasklist4242, ok_output(tasklist_row("xray.exe", "4242")));
    *sys.listeners = c.listeners;
    EXPECT_EQ(xray_status(sys.ctx(), XrayPaths{{}, sys.runtime()}), c.status);
    EXPECT_TRUE(platform::path_exists(sys.pid_file()));
  }

  LegacySystem sys;
  sys.record_legacy_xray(4242, kXrayCreated);
  sys.tools_script.on(kTasklist4242, ok_output(tasklist_row("xray.exe", "4242")));
  TunnelContext ctx = sys.ctx();
  ctx.port_listeners =
      [](std::uint16_t) -> std::expected<std::vector<platform::PortListener>, std::string> {
    return std::unexpected(std::string("access denied"));
  };
  EXPECT_EQ(
      xray_status(ctx, XrayPaths{{}, sys.runtime()}),
      fails("XRAY_STATUS_CHECK_FAILED", "Could not check Xray local proxy ports: access denied"));
}

TEST(XrayProxy, ALegacyStartRunsXrayWaitsProbesAndSwitchesTheProxy) {
  LegacySystem sys;
  auto up = start_tunnel(sys.ctx(), sys.plan());
  EXPECT_EQ(up, (TunnelStatus{ConnectionStatus::Connected,
                              "Xray started as local HTTP proxy on 127.0.0.1:10809 and SOCKS proxy "
                              "on 127.0.0.1:10808"}));
  const std::string key(kInternetSettingsKey);
  const std::string config = platform::path_to_utf8(sys.runtime() / "xray-client.json");
  const std::string probe = "curl.exe --silent --show-error --fail --max-time 8 ";
  const std::vector<std::string> tail = {
      platform::path_to_utf8(sys.xray) + " run -config " + config,
      probe + "--proxy http://127.0.0.1:10809 https://connectivitycheck.gstatic.com/generate_204",
      probe +
          "--socks5-hostname 127.0.0.1:10808 https://connectivitycheck.gstatic.com/generate_204",
      "reg add " + key +
          " /v ProxyServer /t REG_SZ /d "
          "http=127.0.0.1:10809;https=127.0.0.1:10809;socks=127.0.0.1:10808 /f",
      "reg add " + key + " /v ProxyEnable /t REG_DWORD /d 1 /f",
      "RUNDLL32.EXE USER32.DLL,UpdatePerUserSystemParameters"};
  auto lines = sys.lines();
  // The service start that did not help, then the start (the proxy values are read from the
  // registry, not by reg).
  ASSERT_EQ(lines.size(), tail.size() + 1);
  EXPECT_EQ(lines[0], "sc.exe start KivoTunnelService");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), tail);
  const auto spawn = sys.runner.calls()[1];
  EXPECT_TRUE(spawn.spawned);
  EXPECT_EQ(spawn.options.output, platform::OutputMode::Discard);
  EXPECT_EQ(platform::read_file(sys.pid_file()).value(), "4242");
  EXPECT_EQ(platform::read_file(sys.runtime() / "xray.started").value(), "4242 1000");
  EXPECT_TRUE(platform::path_exists(sys.runtime() / "windows-proxy-before-kivo.json"));
  EXPECT_NE(platform::read_file(config).value().find("\"publicKey\": \"cHVibGlj\""),
            std::string::npos);
  EXPECT_FALSE(sys.child->killed());
}

TEST(XrayProxy, AFailedLegacyStartEndsXrayAndLeavesNoPidFile) {
  {
    LegacySystem sys;  // exits at once
    sys.child->exit_with({3, false});
    EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan()),
              fails("XRAY_EXITED_EARLY",
                    "Xray exited before local proxy ports became available: exit code: 3"));
    EXPECT_FALSE(platform::path_exists(sys.pid_file()));
  }
  {
    LegacySystem sys;  // the ports stay closed
    sys.xray_opens.erase(10809);
    EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan()),
              fails("XRAY_SOCKS_UNAVAILABLE",
                    "Xray started but local proxy ports did not open on 127.0.0.1:10809 and "
                    "127.0.0.1:10808"));
    EXPECT_TRUE(sys.child->killed());
    EXPECT_FALSE(platform::path_exists(sys.pid_file()));
    // The pipe's 20 retry pauses, then the 3-second port wait.
    EXPECT_GE(sys.clock.elapsed_millis(), 2000 + 3000);
    EXPECT_LE(sys.clock.elapsed_millis(), 2000 + 3100);
  }
  {
    LegacySystem sys;  // the exit cannot be asked
    sys.child->fail_try_wait("access denied");
    EXPECT_EQ(
        start_tunnel(sys.ctx(), sys.plan()),
        fails("XRAY_STATUS_CHECK_FAILED", "Could not check Xray startup status: access denied"));
    EXPECT_TRUE(sys.child->killed());
  }
  {
    LegacySystem sys;  // the HTTP probe fails: no SOCKS probe, the Windows proxy untouched
    sys.tools_script.on("curl.exe", failed_output(28, "curl: (28) Operation timed out\n"));
    EXPECT_EQ(
        start_tunnel(sys.ctx(), sys.plan()),
        fails("XRAY_PROXY_PROBE_FAILED",
              "Xray local HTTP proxy did not pass HTTPS probe: curl: (28) Operation timed out"));
    EXPECT_TRUE(sys.child->killed());
    EXPECT_FALSE(platform::path_exists(sys.pid_file()));
    for (const auto& line : sys.lines()) {
      EXPECT_EQ(line.find("socks5"), std::string::npos);
      EXPECT_EQ(line.find("reg add"), std::string::npos);
    }
  }
  {
    LegacySystem sys;  // the SOCKS probe fails without a text
    sys.tools_script.on("curl.exe --silent --show-error --fail --max-time 8 --socks5-hostname",
                        failed_output(7, ""));
    EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan()),
              fails("XRAY_PROXY_PROBE_FAILED",
                    "Xray local SOCKS proxy did not pass HTTPS probe: exit code: 7"));
  }
  {
    LegacySystem sys;  // the proxy switch fails: Xray ended, the user's values put back
    sys.tools_script.on("reg add " + std::string(kInternetSettingsKey) + " /v ProxyServer",
                        failed_output(1, ""));
    EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan()),
              fails("PROXY_SERVER_SET_FAILED",
                    "Could not set Windows proxy: reg.exe exited with exit code: 1"));
    EXPECT_TRUE(sys.child->killed());
    EXPECT_FALSE(platform::path_exists(sys.pid_file()));
    EXPECT_EQ(sys.lines().back(), "RUNDLL32.EXE USER32.DLL,UpdatePerUserSystemParameters");
    EXPECT_FALSE(platform::path_exists(sys.runtime() / "windows-proxy-before-kivo.json"));
  }
  {
    LegacySystem sys;  // the pid cannot be recorded: Xray is not left running unrecorded
    std::filesystem::create_directories(sys.pid_file());
    EXPECT_EQ(code_of(start_tunnel(sys.ctx(), sys.plan())), "XRAY_PID_WRITE_FAILED");
    EXPECT_TRUE(sys.child->killed());
    EXPECT_FALSE(platform::path_exists(sys.runtime() / "xray.started"));
  }
  // Nor when its creation time cannot be read for the record: it has gone already, or the system
  // will not tell.
  for (bool untold : {false, true}) {
    SCOPED_TRACE(untold);
    LegacySystem sys;
    sys.creation_readable = false;
    if (untold) sys.untold->insert(4242);
    EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan()),
              fails("XRAY_PID_WRITE_FAILED",
                    "Could not write Xray pid file: the creation time of process 4242 cannot be "
                    "read: " +
                        std::string(untold ? platform::testing::kCreationUntoldText
                                           : platform::testing::kNoSuchProcessText)));
    EXPECT_TRUE(sys.child->killed());
    EXPECT_FALSE(platform::path_exists(sys.pid_file()));
    EXPECT_FALSE(platform::path_exists(sys.runtime() / "xray.started"));
  }
  {
    LegacySystem sys;
    sys.runner.on_spawn([](const platform::testing::RecordedCall&)
                            -> std::expected<std::unique_ptr<platform::ChildProcess>, std::string> {
      return std::unexpected(std::string("not a program"));
    });
    EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan()),
              fails("XRAY_START_FAILED", "Could not start xray.exe: not a program"));
  }
}

bool sets_the_windows_proxy(const LegacySystem& sys) {
  for (const auto& line : sys.lines()) {
    if (line.starts_with("reg add")) return true;
  }
  return false;
}

// The attack: another program listens on a local proxy port before the legacy start. The port
// wait took any listener, so the user's Windows proxy was pointed at that program. The start ends
// naming the holder; Xray is not started and the proxy setting is left alone.
TEST(XrayProxy, AttackAPortHeldBeforeTheStartNamesItsHolderAndStartsNothing) {
  for (auto [port, name] :
       {std::pair<std::uint16_t, std::string>{10808, "SOCKS"}, {10809, "HTTP"}}) {
    SCOPED_TRACE(name);
    LegacySystem sys;
    (*sys.listeners)[port] = {{666, "evil.exe"}};
    EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan()),
              fails("XRAY_SOCKS_UNAVAILABLE", "Xray could not use local " + name +
                                                  " proxy port 127.0.0.1:" + std::to_string(port) +
                                                  ": held by process 666 (evil.exe)"));
    for (const auto& call : sys.runner.calls()) EXPECT_FALSE(call.spawned) << call.line();
    EXPECT_FALSE(sets_the_windows_proxy(sys));
  }
}

// The same attack on the system's own listener table, by a process of another user (under Wine
// one of the host's, whose owner Wine does not name).
TEST(XrayProxy, AttackAnotherUsersListenerOnTheSystemsTableIsNamed) {
  const auto free = platform::testing::free_loopback_ports(2);
  platform::testing::PortSquatter squatter(free[1]);
  ASSERT_TRUE(squatter.listening());
  LegacySystem sys;
  auto ctx = sys.ctx();
  ctx.legacy_http_port = free[0];
  ctx.legacy_socks_port = free[1];
  ctx.port_listeners = platform::loopback_port_listeners;
  const std::string holder =
      platform::testing::running_under_wine()
          ? "another process"
          : "process " + std::to_string(squatter.pid()) + " (" +
                platform::path_to_utf8(
                    platform::current_executable_path().value_or("").filename()) +
                ")";
  EXPECT_EQ(start_tunnel(ctx, sys.plan()),
            fails("XRAY_SOCKS_UNAVAILABLE", "Xray could not use local SOCKS proxy port 127.0.0.1:" +
                                                std::to_string(free[1]) + ": held by " + holder));
  for (const auto& call : sys.runner.calls()) EXPECT_FALSE(call.spawned) << call.line();
  EXPECT_FALSE(sets_the_windows_proxy(sys));
}

// The same program, listening beside the started Xray (it came after the check): the wait ends
// at once with Xray, before any probe or proxy change.
TEST(XrayProxy, AttackAListenerBesideTheStartedXrayEndsIt) {
  LegacySystem sys;
  sys.taken_at_start[10809] = {std::nullopt, {}};  // another user's, its process unseen
  EXPECT_EQ(start_tunnel(sys.ctx(), sys.plan()),
            fails("XRAY_SOCKS_UNAVAILABLE",
                  "Xray could not use local HTTP proxy port 127.0.0.1:10809: held by another "
                  "process"));
  EXPECT_TRUE(sys.child->killed());
  EXPECT_FALSE(platform::path_exists(sys.pid_file()));
  for (const auto& line : sys.lines()) EXPECT_FALSE(line.starts_with("curl.exe")) << line;
  EXPECT_FALSE(sets_the_windows_proxy(sys));
}

TEST(XrayProxy, StopEndsTheProcessTreeAndRestoresTheProxy) {
  LegacySystem sys;
  sys.record_legacy_xray(4242, kXrayCreated);
  sys.tools_script.on(kTasklist4242, ok_output(tasklist_row("xray.exe", "4242")));
  sys.touch(
      sys.runtime() / "windows-proxy-before-kivo.json",
      windows_proxy_snapshot_to_json(WindowsProxySnapshot{"0x0", std::nullopt, std::nullopt}));
  EXPECT_EQ(stop_xray(sys.ctx(), XrayPaths{{}, sys.runtime()}),
            (TunnelStatus{ConnectionStatus::Idle, "Xray stopped"}));
  const auto calls = sys.runner.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].line(), "taskkill /PID 4242 /T /F");
  EXPECT_EQ(calls[1].options.output, platform::OutputMode::Discard);
  EXPECT_FALSE(platform::path_exists(sys.pid_file()));
  EXPECT_FALSE(platform::path_exists(sys.runtime() / "xray.started"));
  EXPECT_FALSE(platform::path_exists(sys.runtime() / "windows-proxy-before-kivo.json"));
}

// The attack: the user's Xray has ended, and another user forked until a program of its own named
// xray.exe had that id, listening on both local proxy ports. Taken for the client's own proxy, it
// kept the user's Windows proxy setting, and the user's browser sent it every request. It was
// created after the Xray the record names: it is not taken, and the user's values are put back.
// An older client's pid file, without the record, never keeps the setting either.
TEST(XrayProxy, AttackAProcessGivenTheDeadXraysIdIsNotTakenForIt) {
  struct Case {
    const char* what;
    bool older_client;
    TunnelStatus status;
    bool pid_file_kept;
  };
  const std::vector<Case> cases = {
      {"the record names the dead Xray",
       false,
       {ConnectionStatus::Idle, "Xray is not running"},
       false},
      {"an older client's pid file",
       true,
       {ConnectionStatus::Idle,
        "Xray pid file records no start time: process 4242 is not taken for the client's Xray"},
       true},
  };
  const std::string key(kInternetSettingsKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LegacySystem sys;
    sys.record_legacy_xray(4242, kXrayCreated);
    if (c.older_client) std::filesystem::remove(sys.runtime() / "xray.started");
    (*sys.started)[4242] = kXrayCreated + 5000;  // the other user's program
    sys.tools_script.on(kTasklist4242, ok_output(tasklist_row("xray.exe", "4242")));
    for (std::uint16_t port : {kLegacySocksPort, kLegacyHttpPort}) {
      (*sys.listeners)[port] = {{4242, "xray.exe"}};
    }
    sys.touch(sys.runtime() / "product-tunnel-status.json", R"({"status":"idle"})");
    sys.registry.set_string(key, "ProxyServer", std::string(kLocalProxyServer));
    const auto snapshot = sys.touch(
        sys.runtime() / "windows-proxy-before-kivo.json",
        R"({"proxyServer": "corp.proxy:3128", "proxyEnable": "0x1", "proxyOverride": null})");
    EXPECT_EQ(legacy_proxy_status(sys.ctx()), c.status);
    ClientCache cache = testing::sample_cache();
    cache.connectionStatus = ConnectionStatus::Connected;
    ASSERT_TRUE(reconcile_connection_state(sys.ctx(), cache));
    EXPECT_EQ(cache.connectionStatus, ConnectionStatus::Idle);
    const auto lines = sys.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "reg add " + key + " /v ProxyServer /t REG_SZ /d corp.proxy:3128 /f"),
              lines.end());
    EXPECT_FALSE(platform::path_exists(snapshot));
    EXPECT_EQ(platform::path_exists(sys.pid_file()), c.pid_file_kept);
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("taskkill")) << line;
  }
}

}  // namespace
}  // namespace kivo::client
