#include "tunnel/tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engines/engines.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/port_listeners.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/another_user.hpp"
#include "kivo/platform/testing/file_access.hpp"
#include "preparation/preparation.hpp"
#include "split/split.hpp"
#include "testing/engine_test_support.hpp"
#include "testing/runtime_records.hpp"

namespace kivo::service {

void PrintTo(const TunnelStatus& status, std::ostream* os) {
  *os << status_line(status);
}

namespace {
using testing::stored_reconnect_path;
using testing::stored_status;

using platform::RunResult;
using platform::testing::failed_output;
using platform::testing::FakeChild;
using platform::testing::ok_output;
using platform::testing::RecordedCall;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_text;
using ::testing::StartsWith;
using testing::write_text;

constexpr std::uint32_t kXrayPid = 4300;
constexpr std::uint32_t kTuicPid = 5151;

// A small Windows: tasklist and taskkill over a table of live processes, route print that shows
// Xray's adapter while an Xray runs and the half routes once added, and engines that come up.
class ProductTunnelTest : public testing::EngineFixture {
 public:
  // The table cases arrange the world through a reference to the fixture.
  using EngineFixture::images;
  using EngineFixture::listeners;
  using EngineFixture::runtime;
  using EngineFixture::started;
  using EngineFixture::started_at;
  using EngineFixture::temp;
  using EngineFixture::write_engine_pid;

  ProductTunnelTest() {
    for (const auto& engine : engine_table()) platform::unset_env(engine.env_var);
    xray_exe = temp / "app" / "xray.exe";
    write_text(xray_exe, "");
    write_text(temp / "app" / "tuic.exe", "");
    platform::set_env("KIVO_XRAY_PATH", platform::path_to_utf8(xray_exe));
    platform::set_env("KIVO_TUIC_PATH", platform::path_to_utf8(temp / "app" / "tuic.exe"));
    platform::set_env("KIVO_WINTUN_DLL_PATH", std::string(KIVO_TEST_WINTUN_STANDIN_DIR) +
                                                  "/kivo_wintun_standin" + KIVO_TEST_SHARED_SUFFIX);
    runner.on_run([this](const RecordedCall& call) { return answer(call); });
    runner.on_spawn([this](const RecordedCall& call)
                        -> std::expected<std::unique_ptr<platform::ChildProcess>, std::string> {
      if (on_call) on_call(call);
      bool is_xray = call.program == platform::path_to_utf8(xray_exe);
      if (is_xray && !xray_spawn_error.empty()) return std::unexpected(xray_spawn_error);
      std::uint32_t pid = is_xray ? kXrayPid : kTuicPid;
      auto child = std::make_shared<FakeChild>(pid);
      alive.insert(pid);
      images[pid] = is_xray ? "xray.exe" : "tuic.exe";
      if (is_xray) {
        xray = child;
        if (xray_exits) child->exit_with({1, false});
        if (!adapter_never_ready) adapter = true;
        listeners[18089] = {{pid, "xray.exe"}};
      } else {
        listeners[18108] = {{pid, "tuic.exe"}};
      }
      return std::make_unique<testing::SharedChild>(child);
    });
  }
  ~ProductTunnelTest() override {
    stop_split_runtime(context());  // the slot is the process's
    for (const char* name : {"KIVO_XRAY_PATH", "KIVO_TUIC_PATH", "KIVO_WINTUN_DLL_PATH"}) {
      platform::unset_env(name);
    }
  }

  std::expected<RunResult, std::string> answer(const RecordedCall& call) {
    if (on_call) on_call(call);
    const auto& a = call.args;
    if (call.program == tool("tasklist")) {
      if (!tasklist_error.empty()) return std::unexpected(tasklist_error);
      if (a.size() == 3) {
        if (on_conflict_check) on_conflict_check();
        return RunResult{{tasklist_exit, false}, process_list, {}};
      }
      if (a.at(1).starts_with("PID eq ")) {
        auto pid = static_cast<std::uint32_t>(std::stoul(a.at(1).substr(7)));
        if (!alive.contains(pid)) return ok_output("INFO: No tasks are running.\r\n");
        return ok_output("\"" + images[pid] + "\",\"" + std::to_string(pid) +
                         "\",\"Services\"\r\n");
      }
      return ok_output(xray_image_listed ? "\"xray.exe\",\"99\",\"Services\"\r\n" : "");
    }
    if (call.program == tool("taskkill")) {
      auto pid = static_cast<std::uint32_t>(std::stoul(a.at(1)));
      alive.erase(pid);
      engine_ended(pid);
      if (pid == kXrayPid) adapter = false;
      return ok_output("");
    }
    if (call.program == tool("route")) {
      if (a.size() == 1) {
        return ok_output(adapter ? " 42...00 ff ......Xray Tunnel\r\n" : " 1......Loopback\r\n");
      }
      if (a.at(0) == "print") {
        if (route_print_fails) return failed_output(1, "route print failed");
        std::string lines;
        for (const auto& r : half_routes) {
          if (r == a.at(1)) lines += "  " + r + "  128.0.0.0  172.19.0.1  172.19.0.1  5\r\n";
        }
        return ok_output(lines);
      }
      if (a.at(0) == "add" && (a.at(1) == "0.0.0.0" || a.at(1) == "128.0.0.0")) {
        half_routes.push_back(a.at(1));
      } else if (a.at(0) == "add") {
        host_routes.push_back({a.at(1), a.at(3), a.at(4)});
      }
      if (a.at(0) == "delete") {
        std::erase(half_routes, a.at(1));
        // As Windows' route: without a gateway every row of the destination and mask goes.
        std::erase_if(host_routes, [&](const platform::Ipv4Route& r) {
          return r.destination == a.at(1) && r.mask == a.at(3) &&
                 (a.size() < 5 || r.gateway == a.at(4));
        });
      }
      return ok_output("");
    }
    if (call.program == tool("netsh") && netsh_fails) return failed_output(1, "netsh refused");
    if (call.program == tool("powershell"))
      return ok_output(R"({"NextHop":"127.0.0.9","ifIndex":7})");
    if (call.program == tool("curl.exe") && curl_fails) return failed_output(28, "timed out");
    return ok_output("");
  }

  ServiceContext context() {
    auto c = ctx();
    c.resolve_host = [](std::string_view) { return std::vector<std::string>{"127.0.0.7"}; };
    // The routing table holds the half routes that route add put there.
    c.ipv4_routes = [this]() -> std::expected<std::vector<platform::Ipv4Route>, std::string> {
      ++table_reads;
      if (table_unreadable) return std::unexpected(std::string("the table cannot be read"));
      std::vector<platform::Ipv4Route> table{{"0.0.0.0", "0.0.0.0", "192.168.1.1"}};
      for (const auto& r : half_routes) table.push_back({r, "128.0.0.0", "172.19.0.1"});
      table.insert(table.end(), host_routes.begin(), host_routes.end());
      return table;
    };
    return c;
  }

  std::filesystem::path request(std::string_view mode, std::string_view transport = "XRAY",
                                json::Value rules = json::Value::array()) {
    json::Value value = {
        {"tunnelMode", mode},
        {"transport", transport},
        {"config",
         {{"server",
           {{"host", "127.0.0.5"},
            {"port", 443},
            {"sni", "example.test"},
            {"fp", "chrome"},
            {"realityPublicKey", "key"},
            {"shortId", "ab"},
            {"password", "p"}}},
          {"user", {{"uuid", "11111111-2222-3333-4444-555555555555"}, {"password", "p"}}}}},
        {"splitTunnelPolicy", {{"rules", std::move(rules)}}}};
    auto path = temp / "request.json";
    write_text(path, json::dump_pretty(value));
    return path;
  }

  std::expected<TunnelStatus, std::string> connect(const std::filesystem::path& path) {
    return connect_product_tunnel(context(), path, own_rights_caller(true)).result;
  }

  // Position of the first recorded call whose line starts with `prefix`; -1 when none.
  long first_call(const std::string& prefix) const {
    auto lines = runner.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) return static_cast<long>(i);
    }
    return -1;
  }
  long last_call(const std::string& prefix) const {
    auto lines = runner.lines();
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (lines[i].starts_with(prefix)) return static_cast<long>(i);
    }
    return -1;
  }
  bool xray_spawned() const { return first_call(platform::path_to_utf8(xray_exe)) >= 0; }
  std::vector<RecordedCall> spawned() const {
    std::vector<RecordedCall> out;
    for (const auto& c : runner.calls()) {
      if (c.spawned) out.push_back(c);
    }
    return out;
  }

  std::filesystem::path xray_exe;
  std::set<std::uint32_t> alive;
  std::shared_ptr<FakeChild> xray;
  std::string process_list = "\"svchost.exe\",\"4\",\"Services\",\"0\",\"1 K\"\r\n";
  std::uint32_t tasklist_exit = 0;
  std::string tasklist_error;
  std::function<void()> on_conflict_check;  // runs at the connect's look for other VPN clients
  std::function<void(const RecordedCall&)> on_call;  // runs at every run and spawn first
  std::string xray_spawn_error;
  bool xray_exits = false;
  bool adapter_never_ready = false;
  bool adapter = false;
  bool xray_image_listed = false;
  bool netsh_fails = false;
  bool curl_fails = false;
  bool table_unreadable = false;
  bool route_print_fails = false;  // route print <destination>
  std::vector<std::string> half_routes;
  std::vector<platform::Ipv4Route> host_routes;  // destination, mask and gateway of route add
  int table_reads = 0;
};

TEST_F(ProductTunnelTest, SessionNameIsTheMillisecondsSince1970) {
  platform::testing::FakeClock now(1'712'345'678'901);
  EXPECT_EQ(session_name(now), "KivoVPN-1712345678901");
  platform::testing::FakeClock before(-5);
  EXPECT_EQ(session_name(before), "KivoVPN-0");
}

TEST_F(ProductTunnelTest, FailuresBeforeTheTunnelStartsNothing) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(ProductTunnelTest&)> arrange;
    std::string error_start;
    bool touches;  // whether it gets as far as the earlier session
  };
  const std::vector<Case> cases = {
      {"missing request", [](ProductTunnelTest& t) { return t.temp / "absent.json"; },
       "could not read product tunnel request: ", false},
      {"byte-order mark",
       [](ProductTunnelTest& t) {
         auto p = t.request("tun");
         write_text(p, "\xEF\xBB\xBF" + read_text(p));
         return p;
       },
       "could not parse product tunnel request: ", false},
      {"no splitTunnelPolicy",
       [](ProductTunnelTest& t) {
         write_text(t.temp / "r.json", R"({"tunnelMode":"tun","transport":"XRAY","config":null})");
         return t.temp / "r.json";
       },
       "could not parse product tunnel request: ", false},
      {"runtime folder blocked",
       [](ProductTunnelTest& t) {
         // A file where the system's base folder should be.
         write_text(t.temp / "base", "a file");
         t.runtime = t.temp / "base" / "KivoVPN" / "runtime";
         return t.request("tun");
       },
       "could not create product tunnel runtime dir: ", false},
      {"tasklist cannot start",
       [](ProductTunnelTest& t) {
         t.tasklist_error = "not found (os error 2)";
         return t.request("tun");
       },
       "could not inspect running VPN processes: not found (os error 2)", true},
      {"tasklist fails",
       [](ProductTunnelTest& t) {
         t.tasklist_exit = 1;
         return t.request("tun");
       },
       "could not inspect running VPN processes: tasklist exited with exit code: 1", true},
      {"other VPN clients",
       [](ProductTunnelTest& t) {
         t.process_list =
             "\"nordvpn.exe\",\"10\"\r\n\"NordVPN.exe\",\"11\"\r\n\"openvpn.exe\",\"12\"\r\n";
         return t.request("split");
       },
       "CONFLICTING_VPN_ACTIVE: close other VPN clients before starting Kivo VPN: nordvpn.exe, "
       "openvpn.exe",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProductTunnelTest& t = *this;
    runner.clear();
    tasklist_error.clear();
    tasklist_exit = 0;
    half_routes = {"0.0.0.0"};  // left by an earlier session
    std::filesystem::remove_all(runtime);
    std::filesystem::create_directories(runtime);
    auto result = connect(c.arrange(t));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(c.error_start));
    // A request that cannot be taken leaves the earlier routing alone; past it, the earlier
    // routing goes first.
    EXPECT_EQ(first_call(tool("route") + " delete 0.0.0.0 mask 128.0.0.0 172.19.0.1"),
              c.touches ? 0 : -1);
    EXPECT_EQ(half_routes.empty(), c.touches);
    EXPECT_FALSE(xray_spawned());
    EXPECT_EQ(first_call(tool("taskkill")), -1);
    runtime = temp / "runtime";
  }
  EXPECT_THAT(connect(temp / "r.json").error(), HasSubstr("splitTunnelPolicy"));
}

// The attack: a request file of 2 TiB (8 GiB under Wine) that takes no disk space. Reading it whole
// once made the service reserve its size and end. It is refused before anything of it is held, and
// nothing starts.
TEST_F(ProductTunnelTest, AttackSparseRequestFileIsRefusedWithAClearError) {
  const auto sparse = temp / "sparse.json";
  write_text(sparse, "{");
#ifdef _WIN32
  std::filesystem::resize_file(sparse, 8ull << 30);  // Wine's files stop short of 2 TiB
#else
  std::filesystem::resize_file(sparse, 2ull << 40);
#endif
  auto result = connect(sparse);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "could not read product tunnel request: the file is larger than 65536 bytes");
  EXPECT_FALSE(xray_spawned());

  // A file of exactly the bound is still read (and here fails to parse).
  write_text(sparse, std::string(65536, ' '));
  EXPECT_THAT(connect(sparse).error(), StartsWith("could not parse product tunnel request: "));
}

// The attack, seen from the tunnel: a command-line connect in split mode is refused before
// anything of the split starts, so no policy can outlive the process.
TEST_F(ProductTunnelTest, AttackCommandLineSplitConnectStartsNothing) {
  auto result =
      connect_product_tunnel(context(), request("split"), own_rights_caller(false)).result;
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("split mode needs the Kivo tunnel service"));
  EXPECT_FALSE(device.policy().has_value());
  EXPECT_THAT(device.codes(), Not(Contains(0x0012A004u)));
  EXPECT_EQ(first_call(tool("tasklist")), -1);
  EXPECT_TRUE(spawned().empty());
}

TEST_F(ProductTunnelTest, SplitModeGoesToTheSplitTunnelAfterTheConflictCheck) {
  auto result = connect(request("split"));  // its engine never opens its port here
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Xray split engine did not open local SOCKS port 127.0.0.1:18082");
  EXPECT_GE(first_call(tool("tasklist") + " /FO CSV /NH"), 0);
  // Neither Wintun nor the routes belong to a split start.
  EXPECT_FALSE(platform::path_exists(xray_exe.parent_path() / "wintun.dll"));
  EXPECT_EQ(first_call(tool("route") + " add"), -1);
}

// The attack: a local user listens on Xray's probe inbound before a connect over TUIC. Neither
// engine starts, so nothing is left running that the connect did not account for.
TEST_F(ProductTunnelTest, AttackTheProbeInboundHeldBeforeTheStartStartsNoEngine) {
  listeners[18089] = {{666, "evil.exe"}};
  auto result = connect(request("full", "TUIC"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Xray TUN engine could not use local HTTP probe port 127.0.0.1:18089: held by process "
            "666 (evil.exe)");
  EXPECT_TRUE(spawned().empty());
  EXPECT_EQ(first_call(tool("route") + " add"), -1);
}

TEST_F(ProductTunnelTest, ModesOtherThanFullAndSplitRunXrayWithoutRoutes) {
  for (const char* mode : {"tun", "Full"}) {
    SCOPED_TRACE(mode);
    runner.clear();
    // An Xray of an earlier session is stopped before the new one starts.
    write_engine_pid("xray", 99);
    alive.insert(99);
    images[99] = "xray.exe";

    auto result = connect(request(mode));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result,
              make_status(TunnelState::Connected, "Kivo product tunnel started in " +
                                                      std::string(mode) + " mode over XRAY"));
    EXPECT_EQ(read_text(runtime / "product-xray.pid"), std::to_string(kXrayPid));
    EXPECT_LT(first_call(tool("taskkill") + " /PID 99"),
              first_call(platform::path_to_utf8(xray_exe)));
    EXPECT_EQ(first_call(tool("route") + " add"), -1);
    EXPECT_EQ(first_call(tool("netsh")), -1);
    EXPECT_TRUE(platform::path_exists(xray_exe.parent_path() / "wintun.dll"));

    auto calls = runner.calls();
    auto spawn = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.spawned; });
    ASSERT_NE(spawn, calls.end());
    EXPECT_EQ(spawn->args,
              (std::vector<std::string>{
                  "run", "-config", platform::path_to_utf8(runtime / "product-xray-tun.json")}));
    EXPECT_EQ(spawn->options.output, platform::OutputMode::Files);
    EXPECT_EQ(spawn->options.stdout_file, runtime / "product-xray-stdout.log");
    EXPECT_EQ(spawn->options.stderr_file, runtime / "product-xray-stderr.log");
    EXPECT_EQ(spawn->options.stdin_mode, platform::StdinMode::Null);
    EXPECT_TRUE(spawn->options.hidden);
    EXPECT_FALSE(xray->killed());
    alive.erase(kXrayPid);
    engine_ended(kXrayPid);
    adapter = false;
  }
}

TEST_F(ProductTunnelTest, FullModeSetsRoutesAndProbes) {
  auto result = connect(request("full"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Kivo product tunnel started in full mode over XRAY");
  EXPECT_GT(first_call(tool("route") + " add 0.0.0.0"),
            first_call(platform::path_to_utf8(xray_exe)));
  EXPECT_GT(first_call(tool("curl.exe")), first_call(tool("route") + " add 128.0.0.0"));
  EXPECT_EQ(half_routes, (std::vector<std::string>{"0.0.0.0", "128.0.0.0"}));
}

TEST_F(ProductTunnelTest, XrayThatFailsToComeUpIsEndedWithTheOtherEngines) {
  struct Case {
    const char* name;
    bool exits;
    std::string error_start;
    bool killed;
  };
  const std::vector<Case> cases = {
      {"exits during start-up", true, "Xray TUN engine exited during startup: exit code: 1", false},
      {"adapter never ready", false, "Xray TUN adapter did not become ready", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.clear();
    alive.clear();
    adapter = false;
    xray_exits = c.exits;
    adapter_never_ready = !c.exits;
    auto result = connect(request("full", "TUIC"));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(c.error_start));
    EXPECT_EQ(xray->killed(), c.killed);
    // The TUIC engine started for this connect goes too; no routes were touched after the start.
    EXPECT_GT(first_call(tool("taskkill") + " /PID " + std::to_string(kTuicPid)),
              first_call(platform::path_to_utf8(xray_exe)));
    EXPECT_FALSE(platform::path_exists(runtime / "product-tuic.pid"));
    EXPECT_EQ(first_call(tool("route") + " add"), -1);
  }
}

TEST_F(ProductTunnelTest, FullModeFailuresStopTheEnginesAndRestoreTheRouting) {
  struct Case {
    const char* name;
    bool netsh_fails;
    bool curl_fails;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"route set-up", true, false, "full tunnel network command failed: netsh refused"},
      {"probe", false, true, "XRAY_PROXY_PROBE_FAILED: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.clear();
    netsh_fails = c.netsh_fails;
    curl_fails = c.curl_fails;
    auto result = connect(request("full"));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(c.error_start));
    long killed = first_call(tool("taskkill") + " /PID " + std::to_string(kXrayPid));
    EXPECT_GT(killed, first_call(platform::path_to_utf8(xray_exe)));
    // The routing is restored after the engines went: the half routes (once added) and the
    // record of the host routes.
    if (c.curl_fails) {
      EXPECT_GT(last_call(tool("route") + " delete 0.0.0.0"), killed);
    }
    EXPECT_TRUE(half_routes.empty());
    EXPECT_FALSE(platform::path_exists(runtime / "product-route-exceptions.json"));
    EXPECT_FALSE(platform::path_exists(runtime / "product-xray.pid"));
  }
}

// Nothing of a connect that failed stays up: the transport engine started for it goes too.
TEST_F(ProductTunnelTest, XrayThatCannotStartEndsTheTransportEngineToo) {
  xray_spawn_error = "access denied (os error 5)";
  auto result = connect(request("full", "TUIC"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not start Xray TUN engine: access denied (os error 5)");
  EXPECT_GT(first_call(tool("taskkill") + " /PID " + std::to_string(kTuicPid)), 0);
  EXPECT_FALSE(alive.contains(kTuicPid));
  EXPECT_FALSE(platform::path_exists(runtime / "product-tuic.pid"));
}

TEST_F(ProductTunnelTest, UnsupportedTransportIsRefusedBeforeXrayStarts) {
  auto result = connect(request("tun", "WG"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED: "));
  EXPECT_FALSE(xray_spawned());
}

// --- status ---------------------------------------------------------------------------------

TEST_F(ProductTunnelTest, StatusTellsWhetherATunnelRuns) {
  struct Case {
    const char* name;
    std::function<void(ProductTunnelTest&)> arrange;
    TunnelStatus expected;
    bool cleaned_up;
  };
  const TunnelStatus stored_error = make_status(TunnelState::Error, "earlier failure");
  const TunnelStatus stored_up = make_status(TunnelState::Connected, "Kivo product tunnel started");
  const std::vector<Case> cases = {
      {"live TUIC and a stored error",
       [&](ProductTunnelTest& t) {
         write_status_file(t.runtime, stored_error);
         t.write_engine_pid("tuic", 1234);
         t.alive.insert(1234);
         t.images[1234] = "tuic.exe";
       },
       make_status(TunnelState::Connected, "Kivo product tunnel process is running"), false},
      {"live Xray after a plus sign, stored connected",
       [&](ProductTunnelTest& t) {
         write_status_file(t.runtime, stored_up);
         t.write_engine_pid("xray", 1234, "+1234\n");
         t.alive.insert(1234);
         t.images[1234] = "xray.exe";
       },
       stored_up, false},
      {"nothing at all", [](ProductTunnelTest&) {},
       make_status(TunnelState::Idle, "Kivo product tunnel service is idle"), true},
      {"stale connected",
       [&](ProductTunnelTest& t) {
         write_status_file(t.runtime, stored_up);
         write_text(t.runtime / "product-xray.pid", "1234");
       },
       make_status(TunnelState::Idle, "Kivo product tunnel process is not running"), true},
      {"stored error kept",
       [&](ProductTunnelTest& t) { write_status_file(t.runtime, stored_error); }, stored_error,
       true},
      {"unparsable pid skipped",
       [&](ProductTunnelTest& t) {
         write_text(t.runtime / "product-xray.pid", "12a");
         t.alive.insert(12);
         t.images[12] = "xray.exe";
       },
       make_status(TunnelState::Idle, "Kivo product tunnel service is idle"), true},
      {"pid reused by another program",
       [&](ProductTunnelTest& t) {
         t.write_engine_pid("xray", 1234);
         t.alive.insert(1234);
         t.images[1234] = "notepad.exe";
       },
       make_status(TunnelState::Idle, "Kivo product tunnel service is idle"), true},
      // Another user forked until a process of theirs had a dead engine's id, and ran a program
      // of the engine's name: it was created after the engine was.
      {"pid reused by a process of the engine's name",
       [&](ProductTunnelTest& t) {
         t.write_engine_pid("tuic", 1234);
         t.alive.insert(1234);
         t.images[1234] = "tuic.exe";
         t.started[1234] = t.started_at(1234) + 1;
       },
       make_status(TunnelState::Idle, "Kivo product tunnel service is idle"), true},
      {"an older service's pid file, no creation time recorded",
       [&](ProductTunnelTest& t) {
         write_text(t.runtime / "product-xray.pid", "1234");
         t.alive.insert(1234);
         t.images[1234] = "xray.exe";
       },
       make_status(TunnelState::Idle, "Kivo product tunnel service is idle"), true},
      {"xray.exe without the tunnel's route",
       [&](ProductTunnelTest& t) { t.xray_image_listed = true; },
       make_status(TunnelState::Idle, "Kivo product tunnel service is idle"), true},
      {"xray.exe with the half route through the tunnel",
       [&](ProductTunnelTest& t) {
         t.xray_image_listed = true;
         t.half_routes = {"128.0.0.0"};
       },
       make_status(TunnelState::Connected, "Kivo product tunnel process is running"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(runtime);
    std::filesystem::create_directories(runtime);
    runner.clear();
    alive.clear();
    images.clear();
    started.clear();
    half_routes.clear();
    xray_image_listed = false;
    c.arrange(*this);
    half_routes.insert(half_routes.begin(), "0.0.0.0");  // a lower half left behind
    auto before = stored_status(runtime);

    EXPECT_EQ(product_tunnel_status(context()).status, c.expected);
    if (c.cleaned_up) {
      EXPECT_EQ(stored_status(runtime), c.expected);
      EXPECT_FALSE(platform::path_exists(runtime / "product-xray.pid"));
      EXPECT_GE(first_call(tool("route") + " delete 0.0.0.0 mask 128.0.0.0 172.19.0.1"), 0);
    } else {
      EXPECT_EQ(stored_status(runtime), before);
      EXPECT_EQ(first_call(tool("route") + " delete"), -1);
    }
  }
}

// An idle service answers a status without starting a single tool: the routing table shows no
// route through the tunnel and no pid file names an engine. Every poll of the client comes here.
TEST_F(ProductTunnelTest, IdleStatusStartsNoProcess) {
  EXPECT_EQ(product_tunnel_status(context()).status,
            make_status(TunnelState::Idle, "Kivo product tunnel service is idle"));
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_EQ(table_reads, 1);  // one look at the routing table for the check and the clean-up
  EXPECT_EQ(stored_status(runtime),
            make_status(TunnelState::Idle, "Kivo product tunnel service is idle"));
}

// The session records whose connect brought it up, and a status that finds it running says so; a
// command-line connect cannot tell and records nobody. The status also judges the folder once:
// every record it reads, removes or writes goes through that one judgement.
TEST_F(ProductTunnelTest, TheSessionRecordsWhoConnectedIt) {
  ConnectCaller client = own_rights_caller(true);
  client.user = "uid 1001";
  auto up = connect_product_tunnel(context(), request("full"), client);
  ASSERT_TRUE(up.result) << up.result.error();
  EXPECT_TRUE(up.replaced_session);
  ASSERT_TRUE(write_status_file(runtime, *up.result));
  auto found = product_tunnel_status(context());
  EXPECT_EQ(found.status, *up.result);
  EXPECT_EQ(found.connected_by, "uid 1001");

  auto own = connect(request("tun"));
  ASSERT_TRUE(own) << own.error();
  found = product_tunnel_status(context());
  EXPECT_EQ(found.status.status, TunnelState::Connected);
  EXPECT_EQ(found.connected_by, std::nullopt);

  // Over: nobody's.
  ASSERT_TRUE(connect_product_tunnel(context(), request("full"), client).result);
  alive.erase(kXrayPid);
  found = product_tunnel_status(context());
  EXPECT_EQ(found.status.status, TunnelState::Idle);
  EXPECT_EQ(found.connected_by, std::nullopt);
}

#ifndef _WIN32
// On a full volume a status that finds the session over cannot record "idle": the stored
// "connected" goes rather than stay for later replies and the next start to believe.
TEST_F(ProductTunnelTest, AStatusThatCannotBeWrittenLeavesNoConnectedBehind) {
  ASSERT_TRUE(write_status_file(
      runtime, make_status(TunnelState::Connected, "Kivo product tunnel started in full mode")));
  TunnelStatus status;
  {
    testing::FullVolume full;
    status = product_tunnel_status(context()).status;
  }
  EXPECT_EQ(status, make_status(TunnelState::Idle, "Kivo product tunnel process is not running"));
  EXPECT_FALSE(platform::path_exists(runtime / kStatusFileName));
  EXPECT_EQ(product_tunnel_status(context()).status,
            make_status(TunnelState::Idle, "Kivo product tunnel service is idle"));
}
#endif

// The attack: one part of a session ends (an engine dies or is killed, or the split relay is
// gone) while the rest runs on. Status once asked only whether any engine lived: a dead split
// engine left the driver's policy and the relay in force, so the chosen applications stayed
// redirected to a relay whose upstream port anyone could take, and a dead Xray beside a live TUIC
// read as connected. The session is over once any part is gone, and all of it goes: the policy,
// the relay, the engines left and the routes. The command line asks from a process of its own, to
// which the service's relay lives as long as the service does.
TEST_F(ProductTunnelTest, AttackASessionWithAPartGoneIsOverAndTakenDownWhole) {
  const json::Value browser = json::Value::array(
      {{{"appPath", "C:\\Apps\\browser.exe"}, {"mode", "throughVpn"}, {"enabled", true}}});
  const std::uint32_t kCommandLinePid = 777;
  const std::string self =
      platform::path_to_utf8(platform::current_executable_path().value_or("").filename());
  struct Case {
    const char* name;
    const char* mode;
    const char* transport;
    std::function<void(ProductTunnelTest&)> end_part;
    bool from_command_line;
    bool over;
  };
  const auto engine_ends = [](std::uint32_t pid) {
    return [pid](ProductTunnelTest& t) {
      t.alive.erase(pid);
      if (pid == kXrayPid) t.adapter = false;
    };
  };
  const auto service_ends = [](ProductTunnelTest& t) { t.alive.erase(kServicePid); };
  const auto nothing = [](ProductTunnelTest&) {};
  const std::vector<Case> cases = {
      {"split, its engine ends", "split", "TUIC", engine_ends(kTuicPid), false, true},
      {"split, its relay ended by a connect that failed", "split", "TUIC",
       [](ProductTunnelTest& t) {
         t.process_list = "\"openvpn.exe\",\"12\"\r\n";
         ASSERT_FALSE(t.connect(t.request("tun")));
       },
       false, true},
      {"full, Xray ends beside a live TUIC", "full", "TUIC", engine_ends(kXrayPid), false, true},
      {"full, TUIC ends beside a live Xray", "full", "TUIC", engine_ends(kTuicPid), false, true},
      {"full, every part up", "full", "TUIC", nothing, false, false},
      {"split from the command line, the service runs", "split", "TUIC", nothing, true, false},
      {"split from the command line, its engine ends", "split", "TUIC", engine_ends(kTuicPid), true,
       true},
      {"split from the command line, the service ended", "split", "TUIC", service_ends, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disconnect_product_tunnel(context());
    runner.clear();
    alive = {kServicePid};  // the service program itself
    images = {{kServicePid, self}};
    process_list = "\"svchost.exe\",\"4\",\"Services\",\"0\",\"1 K\"\r\n";
    listeners.clear();  // nothing listens before the connect
    auto started = connect(request(c.mode, c.transport, browser));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(write_status_file(runtime, *started));
    const auto relay = running_split_listener_port();
    c.end_part(*this);

    auto asking = context();
    if (c.from_command_line) asking.service_pid = kCommandLinePid;
    const TunnelStatus status = product_tunnel_status(asking).status;
    if (!c.over) {
      EXPECT_EQ(status, *started);
      EXPECT_TRUE(alive.contains(kTuicPid));
      EXPECT_EQ(device.policy().has_value(), std::string(c.mode) == "split");
      if (relay) {
        EXPECT_EQ(running_split_listener_port(), relay);
      }
      continue;
    }
    // A connect that failed recorded its failure; otherwise the status finds the session over.
    auto over = make_status(TunnelState::Idle, "Kivo product tunnel process is not running");
    if (auto stored = stored_status(runtime); stored && stored->status == TunnelState::Error) {
      over = *stored;
    }
    EXPECT_EQ(status, over);
    EXPECT_EQ(stored_status(runtime), over);
    EXPECT_FALSE(alive.contains(kXrayPid));
    EXPECT_FALSE(alive.contains(kTuicPid));
    EXPECT_FALSE(device.policy().has_value());
    if (relay) {
      // The relay is stopped and its socket closed: nothing of this process listens there (another
      // program may have been handed the port since).
      EXPECT_EQ(running_split_listener_port(), std::nullopt);
      auto listening = platform::loopback_port_listeners(*relay);
      ASSERT_TRUE(listening) << listening.error();
      for (const auto& listener : *listening) {
        EXPECT_NE(listener.pid, platform::current_process_id());
      }
    }
    EXPECT_TRUE(half_routes.empty());
    EXPECT_FALSE(platform::path_exists(runtime / "product-tuic.pid"));
    // And it stays over: the next status finds nothing to take down.
    runner.clear();
    EXPECT_EQ(product_tunnel_status(context()).status, over);
    EXPECT_EQ(first_call(tool("taskkill")), -1);
  }
}

// A session that cannot be recorded could never be judged, so nothing of it stays up: the connect
// fails with everything it started taken down.
TEST_F(ProductTunnelTest, ASessionThatCannotBeRecordedIsTakenDown) {
  std::filesystem::create_directories(runtime / kSessionFileName);  // no file can replace it
  auto result = connect(request("full", "TUIC"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("could not record product tunnel session: "));
  EXPECT_FALSE(alive.contains(kXrayPid));
  EXPECT_FALSE(alive.contains(kTuicPid));
  EXPECT_TRUE(half_routes.empty());
  EXPECT_TRUE(host_routes.empty());
}

// The attack: with a full tunnel up, a connect fails. It once restored the routing before it read
// its request and undid nothing else, so another user's connect naming a file that does not exist
// (or the user's own reconnect, refused) left Xray, its pid file and the session record without
// the half-default routes, and status answered "connected" while all traffic left outside the
// tunnel. A request that cannot be read leaves the tunnel exactly as it was; a connect that fails
// later ends it whole, and status then answers as for a tunnel that is not running.
TEST_F(ProductTunnelTest, AttackAFailedConnectNeverLeavesAFullTunnelWithoutItsRoutes) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(ProductTunnelTest&)> arrange;
    std::string error_start;
    bool intact;
  };
  const auto not_a_library = temp / "wintun-broken.dll";
  write_text(not_a_library, "");
  const std::vector<Case> cases = {
      {"a request file that does not exist",
       [](ProductTunnelTest& t) { return t.temp / "absent.json"; },
       "could not read product tunnel request: ", true},
      {"refused by the conflict rule",
       [](ProductTunnelTest& t) {
         t.process_list = "\"openvpn.exe\",\"12\"\r\n";
         return t.request("full", "TUIC");
       },
       "CONFLICTING_VPN_ACTIVE: ", false},
      {"a Wintun library that cannot be loaded",
       [&](ProductTunnelTest& t) {
         platform::set_env("KIVO_WINTUN_DLL_PATH", platform::path_to_utf8(not_a_library));
         return t.request("full", "TUIC");
       },
       "", false},
      {"a configuration Xray refuses",
       [](ProductTunnelTest& t) {
         t.xray_exits = true;
         return t.request("full", "TUIC");
       },
       "Xray TUN engine exited during startup: ", false},
  };
  const std::string wintun = platform::get_env_utf8("KIVO_WINTUN_DLL_PATH").value_or("");
  const std::string svchost = process_list;
  const std::vector<std::string> session_files = {"product-xray.pid", "product-xray.started",
                                                  "product-tuic.pid", "product-tuic.started",
                                                  std::string(kSessionFileName)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disconnect_product_tunnel(context());
    process_list = svchost;
    xray_exits = false;
    platform::set_env("KIVO_WINTUN_DLL_PATH", wintun);
    auto up = connect(request("full", "TUIC"));
    ASSERT_TRUE(up) << up.error();
    ASSERT_TRUE(write_status_file(runtime, *up));
    ASSERT_EQ(half_routes.size(), 2u);
    const auto routes = half_routes;
    const auto hosts = host_routes;

    auto [failed, replaced, recorded] =
        connect_product_tunnel(context(), c.arrange(*this), own_rights_caller(true));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(c.error_start));
    // The connect records its failure only when it replaced the session.
    EXPECT_EQ(replaced, !c.intact);
    EXPECT_TRUE(recorded);
    EXPECT_EQ(stored_status(runtime),
              c.intact ? *up : make_status(TunnelState::Error, failed.error()));
    const TunnelStatus status = product_tunnel_status(context()).status;
    if (c.intact) {
      EXPECT_EQ(half_routes, routes);
      EXPECT_EQ(host_routes, hosts);
      EXPECT_TRUE(alive.contains(kXrayPid) && alive.contains(kTuicPid));
      for (const auto& file : session_files) {
        EXPECT_TRUE(platform::path_exists(runtime / file)) << file;
      }
      EXPECT_EQ(status, *up);
      continue;
    }
    EXPECT_THAT(half_routes, IsEmpty());
    EXPECT_THAT(host_routes, IsEmpty());
    EXPECT_FALSE(alive.contains(kXrayPid));
    EXPECT_FALSE(alive.contains(kTuicPid));
    for (const auto& file : session_files) {
      EXPECT_FALSE(platform::path_exists(runtime / file)) << file;
    }
    EXPECT_EQ(status, make_status(TunnelState::Error, failed.error()));
  }
  platform::set_env("KIVO_WINTUN_DLL_PATH", wintun);
}

// A full tunnel's routes are part of its session: once either half-default route is gone (deleted
// by hand or by another program), the tunnel carries nothing and the session is over, however well
// its engines run. A routing table that cannot be read is asked of route print instead; what
// neither shows is not claimed.
TEST_F(ProductTunnelTest, AFullTunnelWhoseRoutesAreGoneIsOverAndTakenDown) {
  struct Case {
    const char* name;
    std::vector<std::string> left;
    bool table_unreadable;
    bool route_print_fails;
    bool over;
  };
  const std::vector<std::string> both = {"0.0.0.0", "128.0.0.0"};
  const std::vector<Case> cases = {
      {"both half routes there", both, false, false, false},
      {"the lower half deleted", {"128.0.0.0"}, false, false, true},
      {"the upper half deleted", {"0.0.0.0"}, false, false, true},
      {"no table, route print shows both", both, true, false, false},
      {"no table, route print shows the lower half only", {"0.0.0.0"}, true, false, true},
      {"neither the table nor route print can be read", both, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table_unreadable = false;
    route_print_fails = false;
    disconnect_product_tunnel(context());
    auto up = connect(request("full", "TUIC"));
    ASSERT_TRUE(up) << up.error();
    ASSERT_TRUE(write_status_file(runtime, *up));
    half_routes = c.left;  // behind the service's back
    table_unreadable = c.table_unreadable;
    route_print_fails = c.route_print_fails;

    const TunnelStatus status = product_tunnel_status(context()).status;
    if (!c.over) {
      EXPECT_EQ(status, *up);
      EXPECT_TRUE(alive.contains(kXrayPid) && alive.contains(kTuicPid));
      continue;
    }
    const auto over = make_status(TunnelState::Idle, "Kivo product tunnel process is not running");
    EXPECT_EQ(status, over);
    EXPECT_FALSE(alive.contains(kXrayPid));
    EXPECT_FALSE(alive.contains(kTuicPid));
    EXPECT_THAT(half_routes, IsEmpty());
    EXPECT_FALSE(platform::path_exists(runtime / kSessionFileName));
    table_unreadable = false;
    EXPECT_THAT(host_routes, IsEmpty());
    EXPECT_EQ(product_tunnel_status(context()).status, over);  // and it stays over
  }
}

// The attack: an engine of the session ends and another user's process is given its id, running
// a program of the engine's name. It was created after the engine was: the session is over and
// taken down, and that process, which is not the service's, is not ended.
TEST_F(ProductTunnelTest, AttackAnEnginesIdTakenByALaterProcessEndsTheSessionNotTheProcess) {
  auto up = connect(request("full", "TUIC"));
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(write_status_file(runtime, *up));
  runner.clear();
  started[kTuicPid] = started_at(kTuicPid) + 1;  // the engine is gone, a later tuic.exe has its id

  EXPECT_EQ(product_tunnel_status(context()).status,
            make_status(TunnelState::Idle, "Kivo product tunnel process is not running"));
  EXPECT_EQ(first_call(tool("taskkill") + " /PID " + std::to_string(kTuicPid)), -1);
  EXPECT_TRUE(alive.contains(kTuicPid));
  EXPECT_FALSE(alive.contains(kXrayPid));
  EXPECT_THAT(half_routes, IsEmpty());
  EXPECT_FALSE(platform::path_exists(runtime / "product-tuic.pid"));
}

// The attack: before the service ever made its runtime folder, another user planted one where it
// belongs (under a ProgramData that users may write to), with a route record naming the machine's
// default route, a status and a session that say "connected", and a pid file naming a process
// of theirs. The service once read it by path at status and deleted the routes it named. A folder
// that is not the service's own is not read: status answers as if nothing ran, deletes no route
// and ends no process; the folder is then moved aside and made anew, the service's own.
TEST_F(ProductTunnelTest, AttackAPlantedRuntimeFolderIsNeverRead) {
  struct Case {
    const char* name;
    // False: it cannot be staged here (another user's folder takes root).
    std::function<bool(const std::filesystem::path& planted)> plant;
  };
  const std::vector<Case> cases = {
      {"another user's folder",
       [](const std::filesystem::path& planted) {
         return platform::testing::give_to_another_user(planted);
       }},
#ifndef _WIN32
      // Wine keeps no mode, and shows the host's links as the folders they lead to.
      {"a folder others may write to",
       [](const std::filesystem::path& planted) {
         std::filesystem::permissions(planted, std::filesystem::perms::all);
         return true;
       }},
      {"a link where the folder should be",
       [this](const std::filesystem::path& planted) {
         const auto elsewhere = temp / "attacker";
         std::filesystem::rename(planted, elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, planted);
         return true;
       }},
#endif
  };
  const platform::Ipv4Route theirs{"192.0.2.99", "255.255.255.255", "192.168.1.1"};
  int staged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(temp / "attacker");
    std::filesystem::remove_all(runtime);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(
        runtime, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                     std::filesystem::perms::others_exec);
    write_text(runtime / "product-route-exceptions.json",
               R"([{"destination":"0.0.0.0","mask":"0.0.0.0","gateway":"192.168.1.1"},)"
               R"({"destination":"192.0.2.99","mask":"255.255.255.255","gateway":"192.168.1.1"}])");
    write_text(runtime / kStatusFileName, R"({"status":"connected","message":"planted"})");
    write_text(runtime / kSessionFileName,
               R"({"tunnelMode":"full","transport":"XRAY","engines":["xray"],"splitRelay":null})");
    write_engine_pid("xray", 1234);
    images = {{1234, "xray.exe"}};
    alive = {1234};
    host_routes = {theirs};
    if (!c.plant(runtime)) continue;
    ++staged;
    runner.clear();

    const auto idle = make_status(TunnelState::Idle, "Kivo product tunnel service is idle");
    EXPECT_EQ(product_tunnel_status(context()).status, idle);
    EXPECT_EQ(first_call(tool("route") + " delete 0.0.0.0 mask 0.0.0.0"), -1);
    EXPECT_EQ(first_call(tool("route") + " delete 192.0.2.99"), -1);
    EXPECT_THAT(host_routes, Contains(theirs));
    EXPECT_EQ(first_call(tool("taskkill")), -1);
    EXPECT_TRUE(alive.contains(1234));
    // The service's own folder now, which holds nothing of theirs.
    EXPECT_TRUE(open_runtime_dir(runtime).has_value());
    EXPECT_EQ(stored_status(runtime), idle);
    EXPECT_FALSE(platform::path_exists(runtime / "product-route-exceptions.json"));
    EXPECT_EQ(product_tunnel_status(context()).status, idle);
    EXPECT_THAT(host_routes, Contains(theirs));
  }
  if (staged == 0) GTEST_SKIP() << "another user's folder takes root under Wine to stage";
}

// The attack: a user names another VPN's server address as the server host of a full connect.
// The disconnect, and a status that finds the session over, once deleted every host route to that
// address, the other VPN's too. Only the rows the service added go, by their gateway. The other
// VPN's row may be the very row the service would add (its server through the same next hop);
// route here takes the second copy without a word, as nothing says Windows' route refuses it.
TEST_F(ProductTunnelTest, AttackAnotherVpnsRouteToTheServerSurvivesTheSession) {
  const platform::Ipv4Route ours{"127.0.0.5", "255.255.255.255", "127.0.0.9"};
  for (const platform::Ipv4Route& other_vpn :
       {platform::Ipv4Route{"127.0.0.5", "255.255.255.255", "10.8.0.1"}, ours}) {
    for (const char* end : {"disconnect", "status"}) {
      SCOPED_TRACE(other_vpn.gateway + " " + end);
      host_routes = {other_vpn};
      auto started = connect(request("full"));
      ASSERT_TRUE(started) << started.error();
      ASSERT_THAT(host_routes, Contains(ours));
      if (std::string(end) == "disconnect") {
        disconnect_product_tunnel(context());
      } else {
        alive.erase(kXrayPid);
        adapter = false;
        EXPECT_EQ(product_tunnel_status(context()).status.status, TunnelState::Idle);
      }
      EXPECT_THAT(host_routes, Contains(other_vpn));
      if (other_vpn != ours) {
        EXPECT_THAT(host_routes, Not(Contains(ours)));
      }
      EXPECT_TRUE(half_routes.empty());
    }
  }
}

// A connect records its own result through the folder it judged: the status, and after a success
// the reconnect path. One refused before it touched the running session writes nothing and says
// it did not replace the session; one that failed later records its failure.
TEST_F(ProductTunnelTest, AConnectRecordsItsOwnResult) {
  const TunnelStatus up =
      make_status(TunnelState::Connected, "Kivo product tunnel started in full mode over XRAY");
  auto done = connect_product_tunnel(context(), request("full"), own_rights_caller(true));
  ASSERT_TRUE(done.result) << done.result.error();
  EXPECT_EQ(*done.result, up);
  EXPECT_TRUE(done.replaced_session);
  EXPECT_TRUE(done.recorded);
  EXPECT_EQ(stored_status(runtime), up);
  EXPECT_EQ(stored_reconnect_path(runtime), temp / "request.json");

  auto refused = connect_product_tunnel(context(), temp / "absent.json", own_rights_caller(true));
  ASSERT_FALSE(refused.result);
  EXPECT_FALSE(refused.replaced_session);
  EXPECT_EQ(stored_status(runtime), up);

  process_list = "\"openvpn.exe\",\"12\"\r\n";
  auto failed = connect_product_tunnel(context(), request("tun"), own_rights_caller(true));
  ASSERT_FALSE(failed.result);
  EXPECT_TRUE(failed.replaced_session);
  EXPECT_TRUE(failed.recorded);
  EXPECT_EQ(stored_status(runtime), make_status(TunnelState::Error, failed.result.error()));
}

// The attack: a status asked while another user's connect replaced a session was answered from
// the store, which still said "connected" of the session that connect was taking down. Before it
// takes anything down the connect records that the session is over: its record goes, and the
// store says "connected" only of a session whose record exists.
TEST_F(ProductTunnelTest, AttackAReplacedSessionIsRecordedOverBeforeItIsTakenDown) {
  auto first = connect(request("full"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(platform::path_exists(runtime / kSessionFileName));
  bool session_meanwhile = true;
  std::vector<std::string> half_routes_meanwhile;
  on_conflict_check = [&] {
    session_meanwhile = platform::path_exists(runtime / kSessionFileName);
    half_routes_meanwhile = half_routes;
  };
  auto second = connect(request("tun"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(session_meanwhile);
  EXPECT_THAT(half_routes_meanwhile, IsEmpty());  // the old session was being taken down
  EXPECT_EQ(stored_status(runtime), *second);
}

// A connect lets nothing escape: a failure thrown before it touched the running session leaves
// that session and its stored status as they were and counts as no replacement; one thrown later
// ends the session whole and is recorded like any other failure.
TEST_F(ProductTunnelTest, AThrownFailureIsTheConnectsOwnAndKnowsWhatItTouched) {
  auto up = connect(request("full"));
  ASSERT_TRUE(up) << up.error();
  ConnectCaller throws = own_rights_caller(true);
  throws.read_request =
      [](const std::filesystem::path&) -> std::expected<std::string, platform::FileError> {
    throw std::bad_alloc();
  };
  auto before = connect_product_tunnel(context(), request("full"), throws);
  ASSERT_FALSE(before.result);
  EXPECT_EQ(before.result.error(), "could not read the product tunnel request: std::bad_alloc");
  EXPECT_FALSE(before.replaced_session);
  EXPECT_EQ(stored_status(runtime), *up);
  EXPECT_TRUE(alive.contains(kXrayPid));

  on_conflict_check = [] { throw std::bad_alloc(); };
  auto later = connect_product_tunnel(context(), request("full"), own_rights_caller(true));
  ASSERT_FALSE(later.result);
  EXPECT_EQ(later.result.error(), "could not bring the product tunnel up: std::bad_alloc");
  EXPECT_TRUE(later.replaced_session);
  EXPECT_EQ(stored_status(runtime), make_status(TunnelState::Error, later.result.error()));
  EXPECT_FALSE(alive.contains(kXrayPid));
  EXPECT_THAT(half_routes, IsEmpty());
}

// A disconnect asked while a connect is on its way stops that connect at its next wait: it fails
// with its own text, records that, and leaves nothing up for the disconnect to find. Its probes
// are handed the flag, so a probe that waits on a slow server ends as soon as it is set.
TEST_F(ProductTunnelTest, AStopAskedDuringAConnectEndsItAtItsNextWait) {
  struct Case {
    const char* name;
    const char* transport;
    std::string stop_at;  // the first call whose line starts so sets the stop
  };
  const std::vector<Case> cases = {
      {"at the look for other VPN clients", "XRAY", tool("tasklist") + " /FO CSV /NH"},
      {"as the transport engine starts", "TUIC", platform::path_to_utf8(temp / "app" / "tuic.exe")},
      {"as Xray starts", "XRAY", platform::path_to_utf8(xray_exe)},
      {"as the routes are set", "XRAY", tool("route") + " add 0.0.0.0"},
      {"during a probe", "XRAY", tool("curl.exe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.clear();
    std::atomic<bool> stop{false};
    on_call = [&](const RecordedCall& call) {
      if (call.line().starts_with(c.stop_at)) stop = true;
    };
    ConnectCaller caller = own_rights_caller(true);
    caller.stop = &stop;
    auto done = connect_product_tunnel(context(), request("full", c.transport), caller);
    on_call = nullptr;
    ASSERT_TRUE(stop.load()) << "the call that sets the stop was never made";
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error(), kConnectStoppedText);
    EXPECT_TRUE(done.recorded);
    EXPECT_EQ(stored_status(runtime),
              make_status(TunnelState::Error, std::string(kConnectStoppedText)));
    EXPECT_FALSE(alive.contains(kXrayPid));
    EXPECT_FALSE(alive.contains(kTuicPid));
    EXPECT_THAT(half_routes, IsEmpty());
    EXPECT_FALSE(platform::path_exists(runtime / kSessionFileName));
    for (const auto& call : runner.calls()) {
      if (call.program == tool("curl.exe")) {
        EXPECT_EQ(call.options.stop, &stop);
      }
    }
  }
}

#ifndef _WIN32
// On a full volume a connect that ended the session cannot record its failure, nor a disconnect
// its status: the "connected" stored for the session that is gone goes rather than outlive it, a
// failed connect's text says why nothing is stored, and neither counts as recorded.
TEST_F(ProductTunnelTest, AResultThatCannotBeWrittenLeavesNoConnectedBehind) {
  for (const bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "a disconnect" : "a connect that ended the session");
    auto up = connect(request("full"));
    ASSERT_TRUE(up) << up.error();
    process_list = "\"openvpn.exe\",\"12\"\r\n";
    std::expected<void, std::string> recorded;
    std::string text;
    const auto tun = request("tun");
    {
      testing::FullVolume full;
      if (disconnect) {
        recorded = disconnect_product_tunnel(context()).recorded;
      } else {
        auto failed = connect_product_tunnel(context(), tun, own_rights_caller(true));
        recorded = failed.recorded;
        if (!failed.result) text = failed.result.error();
      }
    }
    process_list = "\"svchost.exe\",\"4\",\"Services\",\"0\",\"1 K\"\r\n";
    EXPECT_FALSE(recorded);
    EXPECT_FALSE(platform::path_exists(runtime / kStatusFileName));
    if (!disconnect) {
      EXPECT_THAT(text, StartsWith("CONFLICTING_VPN_ACTIVE: "));
      EXPECT_THAT(text, HasSubstr("; could not write status: "));
    }
  }
}
#endif

// --- disconnect -----------------------------------------------------------------------------

TEST_F(ProductTunnelTest, DisconnectTakesEverythingDown) {
  write_text(runtime / kReconnectPathFileName, "C:\\r.json");
  write_engine_pid("xray", 77);
  alive.insert(77);
  images[77] = "xray.exe";
  half_routes = {"0.0.0.0", "128.0.0.0"};
  EXPECT_EQ(disconnect_product_tunnel(context()).status,
            make_status(TunnelState::Idle, "Kivo product tunnel disconnected"));
  EXPECT_EQ(stored_status(runtime),
            make_status(TunnelState::Idle, "Kivo product tunnel disconnected"));
  EXPECT_FALSE(platform::path_exists(runtime / kReconnectPathFileName));
  EXPECT_FALSE(platform::path_exists(runtime / "product-xray.pid"));
  EXPECT_FALSE(alive.contains(77));
  EXPECT_TRUE(half_routes.empty());

  runner.clear();  // with nothing up it answers the same
  EXPECT_EQ(disconnect_product_tunnel(context()).status,
            make_status(TunnelState::Idle, "Kivo product tunnel disconnected"));
}

// A split redirect's policy goes with a disconnect, and with any connect, whatever its mode: no
// application stays redirected to a listener of an earlier session.
TEST_F(ProductTunnelTest, DisconnectAndEveryConnectClearTheSplitPolicy) {
  const std::vector<std::uint8_t> record(276 + 1304, 2);
  auto set_policy = [&] {
    ASSERT_TRUE(device.control(0x0012A004, std::span<const std::uint8_t>(record), 0));
    ASSERT_TRUE(device.policy().has_value());
  };
  set_policy();
  disconnect_product_tunnel(context());
  EXPECT_FALSE(device.policy().has_value());

  for (const char* mode : {"tun", "full"}) {
    SCOPED_TRACE(mode);
    set_policy();
    process_list = "\"nordvpn.exe\",\"10\"\r\n";  // the connect fails, the policy is gone anyway
    EXPECT_FALSE(connect(request(mode)));
    EXPECT_FALSE(device.policy().has_value());
  }
}

TEST_F(ProductTunnelTest, DisconnectReportsEnginesThatCannotBeStopped) {
  write_text(runtime / "product-xray.pid", "12a");
  TunnelStatus result = disconnect_product_tunnel(context()).status;
  EXPECT_EQ(result.status, TunnelState::Error);
  EXPECT_THAT(result.message.value_or(""), StartsWith("could not parse product Xray pid: "));
}

// The attack: another local user reads the engines' logs, where Xray's access log at level "info"
// names every destination the tunnel carried. Every log a connect names, the ones Xray opens
// itself included, is made empty and the service's alone before its engine starts, whatever an
// earlier run left there.
TEST_F(ProductTunnelTest, AttackAnotherUserReadsNoEngineLog) {
  const std::vector<std::string> xray_logs = {"product-xray-stdout.log", "product-xray-stderr.log",
                                              "product-xray-access.log", "product-xray-error.log"};
  std::vector<std::string> tun_logs = xray_logs;
  tun_logs.insert(tun_logs.end(), {"product-tuic-stdout.log", "product-tuic-stderr.log"});
  struct Case {
    const char* mode;
    const char* transport;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {{"tun", "TUIC", tun_logs}, {"split", "XRAY", xray_logs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    for (const auto& log : c.logs) {
      write_text(runtime / log, "tcp:where-they-went.example:443 accepted [proxy]\n");
    }
    (void)connect(request(c.mode, c.transport));  // the split engine never opens its port here
    for (const auto& log : c.logs) {
      EXPECT_EQ(read_text(runtime / log), "") << log;
      EXPECT_TRUE(platform::testing::only_the_service_may_read(runtime / log));
    }
  }
}

}  // namespace
}  // namespace kivo::service
