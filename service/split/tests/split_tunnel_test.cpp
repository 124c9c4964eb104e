/*
 * Exercises a whole transparent split start with fake processes, packet-filter engine and driver,
 * but with a real loopback listener. A start opens the filter engine, launches the transport's
 * engine and checks its local ports, then builds the policy, opens the listener, applies the
 * policy to the driver and reads diagnostics. The live runtime sits in one process-wide slot
 * behind a lock, so a second start has to replace the first and each test must empty the slot.
 * Smaller tests cover the inputs of that path: ports, the Xray config, rule filtering and process
 * matching.
 */
#include "split/split.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/engines.hpp"
#include "kivo/platform/sockets.hpp"
#include "kivo/platform/testing/fake_service_manager.hpp"
#include "kivo/platform/testing/fake_split_device.hpp"
#include "kivo/platform/testing/table_redirect_source.hpp"
#include "split/tests/loopback_servers.hpp"
#include "testing/engine_test_support.hpp"

namespace kivo::service {
namespace {

using json::Value;
using platform::DeviceControlError;
using platform::testing::DeviceCall;
using platform::testing::FakeServiceManager;
using platform::testing::FakeSplitDevice;
using platform::testing::ok_output;
using platform::testing::RecordedCall;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_text;
using testing::write_text;

Value rules(std::vector<Value> list) {
  return Value{{"rules", Value(std::move(list))}};
}
// Has exactly the field types and spelling that split_rule_paths accepts; the filtering test
// varies them one at a time.
Value through_vpn(std::string path) {
  return Value{{"enabled", true}, {"mode", "throughVpn"}, {"appPath", std::move(path)}};
}

// Reads the slot under its lock and copies the port out, so no reference to the runtime outlives
// the lock. An empty result means that no runtime is stored.
std::optional<std::uint16_t> stored_runtime_port() {
  std::lock_guard lock(detail::split_runtime_lock());
  auto& slot = detail::split_runtime_slot();
  if (!slot) return std::nullopt;
  return slot->listenerPort;
}

// Judges the connect alone and sends nothing, so it says that someone listens on the port, not
// that the relay can reach its engine.
bool accepts(std::uint16_t port) {
  return platform::tcp_connect({"127.0.0.1", port, false}).has_value();
}

class SplitStartTest : public testing::EngineFixture {
 protected:
  // Some tests call this again between table rows to undo what the row before changed: deleted
  // programs, listening ports and held ports. It must therefore stay repeatable within one test.
  void SetUp() override {
    app = temp.path() / "app";
    // Empty files are enough, because the spawns are recorded by the fake runner and not executed.
    for (auto name : {"xray.exe", "tuic.exe", "hysteria.exe"}) write_text(app / name, "");
    listeners.clear();
    engines_listen(
        {{"xray.exe", {18082, 18089}}, {"tuic.exe", {18108}}, {"hysteria.exe", {18109}}});
    runner.on_run(
        [this](const RecordedCall& call) -> std::expected<platform::RunResult, std::string> {
          // The process list is read at the time of the call, so a test can change it after the
          // set-up.
          if (call.program == tool("powershell")) return ok_output(processes);
          // The PID is the second taskkill argument. Marking that engine as ended keeps the fake
          // process table in step with the stop that was asked for.
          if (call.program == tool("taskkill")) engine_ended(std::stoul(call.args.at(1)));
          return ok_output("");
        });
    // Building the context anew also drops settings a test made on the old one, which is why the
    // program directory is set again.
    service.emplace(ctx());
    service->program_dir = app;
  }
  // The slot is reached without a context, so a runtime left in it would still be there for the
  // next test.
  void TearDown() override { stop_split_runtime(*service); }

  const ServiceContext& split() const { return *service; }

  ProductTunnelRequest request(std::string transport, Value policy) {
    return ProductTunnelRequest{"split", std::move(transport),
                                Value{{"server", {{"host", "vpn.example.net"}, {"port", 443}}}},
                                std::move(policy)};
  }

  // The runner records plain runs such as PowerShell together with engine launches; the spawned
  // flag separates them.
  std::vector<RecordedCall> spawns() const {
    std::vector<RecordedCall> out;
    for (auto& c : runner.calls()) {
      if (c.spawned) out.push_back(c);
    }
    return out;
  }
  int taskkills() const {
    // Each comparison adds 0 or 1.
    int n = 0;
    for (auto& c : runner.calls()) n += c.program == tool("taskkill");
    return n;
  }

  std::filesystem::path app;
  std::optional<ServiceContext> service;
  // An empty JSON array, so by default no application is running and the policy has no roots.
  std::string processes = "[]";
};

TEST_F(SplitStartTest, EachTransportStartsItsEngineAndTheDriverGetsThePolicy) {
  // The transport names vary in case and outer spaces. The engine is chosen regardless, but the
  // status message repeats the name as it was given.
  struct Case {
    std::string transport;
    std::string program;
    std::vector<std::string> args;
    std::string pid_file;
  } cases[] = {
      {" xray ", "xray.exe", {"run", "-config", "product-xray-tun.json"}, "product-xray.pid"},
      {"TUIC", "tuic.exe", {"-c", "product-tuic.json"}, "product-tuic.pid"},
      {"hysteria2",
       "hysteria.exe",
       {"client", "-c", "product-hysteria.json", "--disable-update-check"},
       "product-hysteria.pid"},
  };
  // The first path differs from its rule by letter case alone and must match. The entry with a
  // null path is ignored, which leaves roots 7 and 9 and a tracked count of 2.
  processes = R"([{"ProcessId":7,"ExecutablePath":"c:\\apps\\A.EXE"},
                  {"ProcessId":9,"ExecutablePath":"C:\\Apps\\b.exe"},
                  {"ProcessId":11,"ExecutablePath":null}])";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    // Rows share one fixture, and each start replaces the runtime of the row before. Clearing the
    // calls keeps earlier launches out of this row's count.
    runner.clear();
    auto started = start_transparent_split(
        split(), open_runtime_dir(split().runtime),
        request(c.transport,
                rules({through_vpn("C:\\Apps\\a.exe"), through_vpn("C:\\Apps\\b.exe")})));
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->status, TunnelState::Connected);
    EXPECT_EQ(started->message,
              "Kivo transparent split tunnel started over " + c.transport +
                  " (TCP redirect active; UDP remains direct until UDP relay is implemented; "
                  "tracked processes: 2)");

    auto spawned = spawns();
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, platform::path_to_utf8(app / c.program));
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      // Config names in the table are short. They are expanded here because the engine receives
      // the full path below the runtime directory.
      if (a.starts_with("product-")) a = platform::path_to_utf8(runtime / a);
    }
    EXPECT_EQ(spawned[0].args, args);
    EXPECT_TRUE(platform::path_exists(runtime / c.pid_file));

    // The record in force names this listener, the service and both running roots.
    auto port = stored_runtime_port();
    ASSERT_TRUE(port.has_value());
    EXPECT_TRUE(accepts(*port));
    // The listener's port is not known in advance, so the expected record is rebuilt from the
    // stored one. Comparing whole records also covers the order of the applications and the
    // service PID.
    auto expected = collect_root_pids(
        *build_redirect_policy({"C:\\Apps\\a.exe", "C:\\Apps\\b.exe"}, 4242, *port), {7, 9});
    EXPECT_EQ(device.policy(), encode_split_driver_policy_record(*expected).value());
  }
}

TEST_F(SplitStartTest, UpstreamPortByTransport) {
  // Names are trimmed and compared without case. Anything other than Hysteria2 or TUIC falls back
  // to 18082, even an unknown or empty name, so a returned port does not prove that the transport
  // can be started.
  struct Case {
    const char* transport;
    std::uint16_t port;
  } cases[] = {{"HYSTERIA2", 18109}, {" hysteria2\t", 18109}, {"tuic", 18108},
               {"XRAY", 18082},      {"WG", 18082},           {"", 18082}};
  for (const auto& c : cases) EXPECT_EQ(local_split_socks_port(c.transport), c.port) << c.transport;
}

TEST(SplitXrayConfig, SocksInboundForTheRelayAndTheProbeInbound) {
  ProductTunnelRequest request{"split", "XRAY", Value{{"server", {{"host", "vpn.example.net"}}}},
                               Value::object()};
  const std::filesystem::path runtime = "/run/kivo";
  // The null stands in for the proxy outbound, which is set below. It must stay first, because the
  // comparison covers the order of the array.
  Value expected = Value::parse(R"({
    "inbounds": [
      {"listen": "127.0.0.1", "port": 18082, "protocol": "socks", "settings": {"udp": true},
       "tag": "split-socks-in"},
      {"listen": "127.0.0.1", "port": 18089, "protocol": "http", "settings": {}, "tag": "probe-in"}
    ],
    "outbounds": [
      null,
      {"protocol": "freedom", "tag": "direct"},
      {"protocol": "blackhole", "tag": "block"}
    ],
    "routing": {"domainStrategy": "IPIfNonMatch",
                "rules": [{"inboundTag": ["split-socks-in"], "outboundTag": "proxy", "type": "field"}]}
  })");
  // Log paths are joined here rather than written in the JSON, since the separator depends on the
  // platform.
  expected["log"] = {{"access", platform::path_to_utf8(runtime / "product-xray-access.log")},
                     {"error", platform::path_to_utf8(runtime / "product-xray-error.log")},
                     {"loglevel", "info"}};
  // Taken from the shared builder, so this test pins where the outbound goes and not what it
  // contains.
  expected["outbounds"][0] = build_proxy_outbound(request);
  auto config = build_split_xray_config(request, runtime);
  EXPECT_EQ(config, expected);
  EXPECT_FALSE(config.contains("dns"));
}

TEST_F(SplitStartTest, XraySplitConfigIsWrittenUnderItsOwnLabelAndFileName) {
  ASSERT_TRUE(start_transparent_split(split(), open_runtime_dir(split().runtime),
                                      request("XRAY", rules({through_vpn("C:\\a.exe")}))));
  auto written = Value::parse(read_text(runtime / "product-xray-tun.json"));
  // The request built here has no policy, yet the configs must be equal: the application rules go
  // to the driver and leave the engine's config unchanged.
  EXPECT_EQ(written, build_split_xray_config(request("XRAY", Value()), runtime));
}

TEST(SplitRulePaths, OnlyEnabledThroughVpnRulesWithAPath) {
  // Each rejected row breaks one condition: a string in place of a boolean, a different case in
  // the mode, a disabled rule, a path that is not text, a missing path, or an entry that is no
  // object.
  Value policy = rules({
      through_vpn("C:\\A\\one.exe"),
      Value{{"enabled", "true"}, {"mode", "throughVpn"}, {"appPath", "C:\\string-true.exe"}},
      Value{{"enabled", true}, {"mode", "ThroughVpn"}, {"appPath", "C:\\case.exe"}},
      Value{{"enabled", false}, {"mode", "throughVpn"}, {"appPath", "C:\\off.exe"}},
      Value{{"enabled", true}, {"mode", "throughVpn"}, {"appPath", 5}},
      Value{{"enabled", true}, {"mode", "throughVpn"}},
      Value("not a rule"),
      through_vpn(" C:\\A\\two.exe "),
      through_vpn("C:\\A\\one.exe"),
  });
  // Order, duplicates and outer spaces survive this step. Merging equal paths is left to the
  // policy build.
  EXPECT_THAT(split_rule_paths(policy),
              ElementsAre("C:\\A\\one.exe", " C:\\A\\two.exe ", "C:\\A\\one.exe"));
  // Policies of the wrong shape yield an empty list and not an error; the empty list is then
  // refused when the policy is built.
  EXPECT_THAT(split_rule_paths(Value{{"rules", Value::object()}}), IsEmpty());
  EXPECT_THAT(split_rule_paths(Value::array()), IsEmpty());
  EXPECT_THAT(split_rule_paths(Value()), IsEmpty());
}

TEST_F(SplitStartTest, RunningProcessesFromPowerShell) {
  // Ids are kept in output order with repeats, because collect_root_pids merges them later.
  // Negative, fractional, textual or missing ids are dropped. A path written with forward slashes
  // does not match, since this comparison ignores case but not separators. 4294967301 is 2^32 + 5,
  // so its low 32 bits give 5.
  struct Case {
    std::string output;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {R"({"ProcessId":12,"ExecutablePath":"C:\\A\\one.exe"})", {12}},  // one process: an object
      {R"([{"ProcessId":12,"ExecutablePath":"c:\\a\\ONE.exe"},{"ProcessId":13,"ExecutablePath":"C:\\A\\one.exe"},
           {"ProcessId":12,"ExecutablePath":"C:\\A\\one.exe"}])",
       {12, 13, 12}},
      {R"([{"ProcessId":-1,"ExecutablePath":"C:\\A\\one.exe"},{"ProcessId":1.5,"ExecutablePath":"C:\\A\\one.exe"},
           {"ProcessId":"3","ExecutablePath":"C:\\A\\one.exe"},{"ExecutablePath":"C:\\A\\one.exe"},
           {"ProcessId":4,"ExecutablePath":"C:/A/one.exe"},{"ProcessId":4294967301,"ExecutablePath":"C:\\A\\one.exe"}])",
       {5}},  // only the low 32 bits of the last one
      {"not json", {}},
      {"[1,2] trailing", {}},
      {"\"C:\\\\A\\\\one.exe\"", {}},
      {"[{\"ProcessId\":1,\"ExecutablePath\":\"C:\\\\A\\\\one\xff.exe\"}]", {}},  // not UTF-8
  };
  for (const auto& c : cases) {
    // The runner's handler reads this string on the next query, so no new handler is needed for
    // each row.
    processes = c.output;
    EXPECT_EQ(tracked_process_ids(query_running_processes(*service), {"C:\\A\\one.exe"}), c.ids)
        << c.output;
  }
  // The queries above run nothing but PowerShell, so the last call shows the complete command
  // line.
  auto ps = runner.calls().back();
  EXPECT_EQ(ps.program, tool("powershell"));
  EXPECT_THAT(ps.args, ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                                   "Get-CimInstance Win32_Process | Select-Object "
                                   "ProcessId,ExecutablePath | ConvertTo-Json -Compress"));
  EXPECT_EQ(ps.options.stdin_mode, platform::StdinMode::Null);
  EXPECT_TRUE(ps.options.hidden);

  // PowerShell missing or failing: no root processes, and the start goes on.
  runner.on_run(
      [this](const RecordedCall& call) -> std::expected<platform::RunResult, std::string> {
        // Replaces the fixture's handler, so from here on taskkill no longer marks an engine as
        // ended.
        if (call.program == tool("powershell")) return std::unexpected(std::string("not found"));
        return ok_output("");
      });
  EXPECT_THAT(query_running_processes(*service), IsEmpty());
  // Root ids only add processes that are already running. Losing them costs the tracked count, not
  // the start itself.
  auto started = start_transparent_split(split(), open_runtime_dir(split().runtime),
                                         request("TUIC", rules({through_vpn("C:\\A\\one.exe")})));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_THAT(*started->message, HasSubstr("tracked processes: 0)"));
}

TEST_F(SplitStartTest, NoRuleLeavesTheEngineRunningAndNothingListening) {
  auto started = start_transparent_split(split(), open_runtime_dir(split().runtime),
                                         request("XRAY", rules({})));
  // The engine is launched before the policy is built, so an empty rule list is reported with the
  // engine already up. This path does not stop it: the PID file stays, while no listener exists
  // and the driver gets no policy.
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "SPLIT_REDIRECT_EMPTY_POLICY: split redirect policy has no applications");
  EXPECT_EQ(spawns().size(), 1u);
  EXPECT_EQ(taskkills(), 0);
  EXPECT_TRUE(platform::path_exists(runtime / "product-xray.pid"));
  EXPECT_FALSE(stored_runtime_port().has_value());
  EXPECT_THAT(device.codes(), Not(Contains(SPLIT_IOCTL_SET_POLICY)));
}

TEST_F(SplitStartTest, EngineFailuresEndTheStartBeforeAnyListener) {
  struct Case {
    std::string transport;
    // Runs after the set-up of its row, so it can remove a program or take away the ports the
    // engine would open.
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"XRAY", [&] { std::filesystem::remove(app / "xray.exe"); },
       "xray.exe was not found for product tunnel"},
      {"XRAY", [&] { engines_listen({}); },
       "Xray split engine did not open local SOCKS port 127.0.0.1:18082"},
      {"TUIC", [&] { std::filesystem::remove(app / "tuic.exe"); },
       "tuic.exe was not found for product tunnel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Restores the program that an earlier row deleted and the listening ports it cleared.
    SetUp();
    c.arrange();
    auto started = start_transparent_split(split(), open_runtime_dir(split().runtime),
                                           request(c.transport, rules({through_vpn("C:\\a.exe")})));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_FALSE(stored_runtime_port().has_value());
    EXPECT_THAT(device.codes(), Not(Contains(SPLIT_IOCTL_SET_POLICY)));
  }
  // The port lookup would give 18082 for this transport, but the start itself refuses it, so the
  // fallback never turns it into an Xray start.
  auto refused = start_transparent_split(split(), open_runtime_dir(split().runtime),
                                         request("WG", rules({through_vpn("C:\\a.exe")})));
  EXPECT_THAT(refused.error(), HasSubstr("PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED"));
}

// The attack: a local user listens on a port of the split engine before the connect. Once the
// relay was pointed there, every redirected connection (its destination, a cookie) went to that
// user. The start ends naming the holder; no engine, listener or policy comes up.
TEST_F(SplitStartTest, AttackAnEnginePortHeldBeforeTheStartStartsNothing) {
  // Xray has two rows because it uses two local ports, the SOCKS one and the probe one, and a
  // holder on either must end the start.
  struct Case {
    std::string transport;
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {"XRAY", 18082,
       "Xray split engine could not use local SOCKS port 127.0.0.1:18082: held by process 666 "
       "(evil.exe)"},
      {"XRAY", 18089,
       "Xray split engine could not use local HTTP probe port 127.0.0.1:18089: held by process "
       "666 (evil.exe)"},
      {"TUIC", 18108,
       "TUIC engine could not use local SOCKS port 127.0.0.1:18108: held by process 666 "
       "(evil.exe)"},
      {"HYSTERIA2", 18109,
       "Hysteria2 engine could not use local SOCKS port 127.0.0.1:18109: held by process 666 "
       "(evil.exe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // Clears the holder entered by the previous row, which would otherwise block this row under
    // the wrong port.
    SetUp();
    listeners[c.port] = {{666, "evil.exe"}};
    auto started = start_transparent_split(split(), open_runtime_dir(split().runtime),
                                           request(c.transport, rules({through_vpn("C:\\a.exe")})));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    // With no launch recorded, the port check must come before the spawn. Checking afterwards
    // could mistake the other listener for the engine.
    EXPECT_THAT(spawns(), IsEmpty());
    EXPECT_FALSE(stored_runtime_port().has_value());
    EXPECT_THAT(device.codes(), Not(Contains(SPLIT_IOCTL_SET_POLICY)));
  }
}

// The attack after a start: the engine ends, and a local user takes its port at once (here a SOCKS5
// server stands on it). Until the session is judged over the relay still accepts, but it sends no
// redirected connection's destination, nor anything after it, to that port.
TEST_F(SplitStartTest, AttackOnceTheEngineHasEndedNothingGoesToItsPort) {
  testing::Socks5Server squatter;
  testing::LoopbackServer echo{testing::echo};
  ASSERT_TRUE(squatter.ok() && echo.ok());
  // Asked by connections that may still be served after the test.
  static platform::testing::TableRedirectSource destinations;
  destinations.set_default(platform::windows_sockaddr_v4({127, 0, 0, 1}, echo.port()));
  // Set before the context is rebuilt, so that the new context picks up this source.
  redirect_source = &destinations;
  service.emplace(ctx());
  service->program_dir = app;
  // The server stands on a port chosen at run time, so the TUIC port is moved to it and the fake
  // engine is declared to listen there. One real server thus plays the engine first and the later
  // holder of its port afterwards.
  service->engine_ports.tuic = squatter.port();
  engines_listen({{"tuic.exe", {squatter.port()}}});
  ASSERT_TRUE(start_transparent_split(split(), open_runtime_dir(split().runtime),
                                      request("TUIC", rules({through_vpn("C:\\a.exe")}))));
  const std::uint16_t relay = stored_runtime_port().value();
  // Returns nothing if the connect fails, and otherwise what came back up to the end. The
  // half-close is needed for the echo to finish. An empty string therefore means that the relay
  // accepted and closed without an answer.
  auto exchange = [relay](const std::string& text) {
    auto c = platform::tcp_connect({"127.0.0.1", relay, false});
    EXPECT_TRUE(c.has_value());
    if (!c) return std::optional<std::string>();
    EXPECT_TRUE(platform::send_all(*c, testing::as_bytes(text)));
    platform::shutdown_send(*c);
    return testing::read_to_end(*c);
  };
  EXPECT_EQ(exchange("while the engine runs"), "while the engine runs");
  // 4000 is the id of the fake engine launched by this start. Its server keeps listening, so the
  // port still answers and a mere port probe would notice no change.
  engines.at(4000)->exit_with({1, false});
  EXPECT_EQ(exchange("after it ended"), "");
  // Two exchanges but one request: the second was dropped before a destination was sent.
  EXPECT_EQ(squatter.requests().size(), 1u);
}

TEST_F(SplitStartTest, WfpOpenFailureEndsTheStartFirst) {
  // The filter engine is opened ahead of everything else, so its failure leaves no process to stop
  // and no driver state to clear.
  wfp.set_open_status(5);
  auto started = start_transparent_split(split(), open_runtime_dir(split().runtime),
                                         request("XRAY", rules({through_vpn("C:\\a.exe")})));
  EXPECT_EQ(started.error(), "FwpmEngineOpen0 failed: Windows error 5");
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_THAT(device.calls(), IsEmpty());
}

// A start that fails once the driver may hold the policy takes the policy back, so the listed
// applications are not redirected to a listener nobody serves; the engines go too.
TEST_F(SplitStartTest, FailedDriverStepsClearThePolicyAndStopEverything) {
  // The rows fail at successive points: sending the policy, the version check inside the apply,
  // and the diagnostics read after the apply has succeeded.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"driver absent", [&] { device.set_installed(false); },
       "SPLIT_DRIVER_UNAVAILABLE: Kivo split redirect driver is not installed or not running"},
      {"other protocol version",
       [&] { device.on_code(SPLIT_IOCTL_QUERY_DIAGNOSTICS, FakeSplitDevice::diagnostics(3, 0)); },
       "SPLIT_DRIVER_PROTOCOL_MISMATCH: driver protocol version 3 is unsupported"},
      {"final diagnostics fail",
       [&] {
         // Shared ownership lets the counter live on after this function returns, as the handler
         // is called later, during the start.
         auto queries = std::make_shared<int>(0);
         device.on_code(SPLIT_IOCTL_QUERY_DIAGNOSTICS,
                        [queries](const DeviceCall& call)
                            -> std::expected<platform::DeviceControlReply, DeviceControlError> {
                          // The first query is the version check of the apply and must pass. The
                          // second is the final read, so the failure comes when the policy is
                          // already in force.
                          if (++*queries > 1) return std::unexpected(DeviceControlError::Failed);
                          return FakeSplitDevice::diagnostics(2, 0)(call);
                        });
       },
       "SPLIT_DRIVER_IO_FAILED: Kivo split redirect driver rejected the requested operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row: an absent driver or a failing handler would otherwise make this row
    // fail for the wrong reason.
    device.set_installed(true);
    device.on_code(SPLIT_IOCTL_QUERY_DIAGNOSTICS, FakeSplitDevice::diagnostics(2, 0));
    c.arrange();
    runner.clear();
    // Each row launches one engine, so the ids run 4000, 4001, 4002 and the row's index gives the
    // one to register. The loop variable must stay a reference for this subtraction to work.
    images[4000 + static_cast<std::uint32_t>(&c - cases)] = "xray.exe";
    auto started = start_transparent_split(split(), open_runtime_dir(split().runtime),
                                           request("XRAY", rules({through_vpn("C:\\a.exe")})));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_FALSE(device.policy().has_value());
    // The clear is attempted in every row, including the one with an absent driver, where it is
    // recorded although it cannot succeed.
    EXPECT_EQ(device.codes().back(), SPLIT_IOCTL_CLEAR_POLICY);
    EXPECT_FALSE(stored_runtime_port().has_value());
    EXPECT_EQ(taskkills(), 1);  // the split Xray started by this attempt
    EXPECT_FALSE(platform::path_exists(runtime / "product-xray.pid"));
  }
}

TEST_F(SplitStartTest, SecondStartReplacesTheFirst) {
  auto policy = rules({through_vpn("C:\\a.exe")});
  ASSERT_TRUE(
      start_transparent_split(split(), open_runtime_dir(split().runtime), request("TUIC", policy))
          .has_value());
  const auto first = *stored_runtime_port();
  // Marks where the second start begins in the call list, so that the first start's requests stay
  // out of the order checked below.
  const auto first_calls = device.calls().size();
  // Registers the program behind the first engine's id before the second start has to stop it.
  images[4000] = "tuic.exe";

  ASSERT_TRUE(
      start_transparent_split(split(), open_runtime_dir(split().runtime), request("TUIC", policy))
          .has_value());
  const auto second = *stored_runtime_port();
  EXPECT_NE(first, second);
  // The old listener must be gone as well as replaced, or clients could still enter a relay whose
  // engine was stopped.
  EXPECT_FALSE(accepts(first));
  EXPECT_TRUE(accepts(second));
  // The first runtime's policy was cleared before the new one was set, and its engine stopped.
  auto codes = device.codes();
  // Clearing before setting matters: in the opposite order the clear would remove the new policy.
  // The two queries are the version check inside the apply and the final diagnostics read.
  EXPECT_THAT(std::vector<std::uint32_t>(codes.begin() + first_calls, codes.end()),
              ElementsAre(SPLIT_IOCTL_CLEAR_POLICY, SPLIT_IOCTL_SET_POLICY,
                          SPLIT_IOCTL_QUERY_DIAGNOSTICS, SPLIT_IOCTL_QUERY_DIAGNOSTICS));
  EXPECT_EQ(taskkills(), 1);
  // Each of the two starts opened its own filter session.
  EXPECT_EQ(wfp.sessions(), 2);

  stop_split_runtime(*service);
  EXPECT_FALSE(stored_runtime_port().has_value());
  EXPECT_FALSE(accepts(second));
  // An explicit stop also ends with a clear, so the driver is not left redirecting to a closed
  // port.
  EXPECT_EQ(device.codes().back(), SPLIT_IOCTL_CLEAR_POLICY);
}

}  // namespace
}  // namespace kivo::service
