// Reconciliation of the recorded connection state with what runs.
#include <gtest/gtest.h>

#include "kivo/tunnel/reconcile.hpp"
#include "kivo/tunnel/state_file.hpp"
#include "kivo/tunnel/state_operations.hpp"
#include "kivo/tunnel/system_proxy.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeSystem;
using testing::ok_output;

// The service's answer, through the client's own status file (no service program found).
void service_reports(FakeSystem& sys, std::string_view status) {
  // The status text is pasted into the JSON without escaping, so pass plain words only. A later
  // call in the same test replaces the earlier answer.
  sys.touch(sys.runtime() / "product-tunnel-status.json",
            "{\"status\":\"" + std::string(status) + "\"}");
}

// Makes every sign of a running legacy proxy agree: the recorded process id 77, the process list
// entry for 77, and the owner of both local ports. The image name is a parameter because it has to
// match the program the client expects to find.
void legacy_xray_runs(FakeSystem& sys, std::string_view image = "xray.exe") {
  sys.record_legacy_xray(77);
  // The script is keyed by the command text and answers with a CSV header and one row, so a change
  // in how the client calls tasklist has to be repeated here.
  sys.tools_script.on(
      "tasklist /FI PID eq 77",
      ok_output("\"Image Name\",\"PID\"\r\n\"" + std::string(image) + "\",\"77\",\"Console\"\r\n"));
  for (std::uint16_t port : {kLegacySocksPort, kLegacyHttpPort}) {
    (*sys.listeners)[port] = {{77, std::string(image)}};
  }
}

// The selected transport is Tuic while the stored configuration is Xray. A test that expects Xray
// as the connected transport therefore shows that the value did not come from the user's
// selection.
ClientCache cache_in(ConnectionStatus status) {
  ClientCache c = testing::sample_cache();
  c.connectionStatus = status;
  c.vpnConfig = testing::xray_config();
  c.vpnConfigTransport = Transport::Xray;
  c.selectedTransport = {SelectionMode::Manual, Transport::Tuic};
  return c;
}

TEST(Reconcile, ARunningTunnelIsRecordedAsConnected) {
  struct Case {
    const char* what;
    bool service;  // else the legacy proxy
    ClientCache before;
    // Whether a state file is expected afterwards. Each case starts on a fresh system without one,
    // so its existence alone proves a save.
    bool saves;
    // The legacy proxy's program as KIVO_XRAY_PATH names it; none: xray.exe, not looked up.
    std::string xray_file = {};
  };
  // This is both the input of the "already in line" case and the expected result of every case,
  // whichever way the tunnel was found and whatever the cache held before.
  ClientCache in_line = cache_in(ConnectionStatus::Connected);
  in_line.connectedTransport = Transport::Xray;
  in_line.connectedNode = "Amsterdam 1";
  // Status, transport and node are already right here, so the leftover error text alone has to be
  // noticed, cleared and saved.
  ClientCache old_error = in_line;
  old_error.lastError = "old";
  ClientCache other_node = in_line;
  other_node.connectedNode = "Elsewhere";
  const std::vector<Case> cases = {
      {"idle while the service runs a tunnel", true, cache_in(ConnectionStatus::Idle), true},
      {"already in line", true, in_line, false},
      {"an old error", true, old_error, true},
      {"another node", true, other_node, true},
      {"the legacy proxy runs", false, cache_in(ConnectionStatus::Error), true},
      {"the legacy proxy runs under the file name the look-up found", false,
       cache_in(ConnectionStatus::Error), true, "engine-core.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem sys;
    // In the legacy cases the service answers idle, so only the legacy proxy can lead to a
    // connected result.
    service_reports(sys, c.service ? "connected" : "idle");
    if (!c.xray_file.empty()) {
      // The file is created first so that the variable names a program that exists, and the
      // process list below then reports the same file name, engine-core.exe.
      sys.env.set("KIVO_XRAY_PATH", platform::path_to_utf8(sys.touch(sys.temp / c.xray_file)));
    }
    if (!c.service) legacy_xray_runs(sys, c.xray_file.empty() ? "xray.exe" : c.xray_file);
    ClientCache cache = c.before;
    ASSERT_TRUE(reconcile_connection_state(sys.ctx(), cache));
    EXPECT_EQ(cache, in_line);
    EXPECT_EQ(platform::path_exists(sys.state_file()), c.saves);
    // Finding the legacy proxy alive must leave its process id record in place. In the service
    // cases nothing records one, so none may appear.
    EXPECT_EQ(platform::path_exists(sys.runtime() / "xray.pid"), !c.service);
  }
}

TEST(Reconcile, NothingRunning) {
  struct Case {
    ConnectionStatus before;
    bool becomes_idle;
  };
  // Only Connected and Error claim something that the lack of a running tunnel disproves. Expired
  // has to stay visible to the user, and Connecting and Disconnecting belong to an operation still
  // under way, which a poll must not overwrite.
  for (const auto& c : std::vector<Case>{{ConnectionStatus::Connected, true},
                                         {ConnectionStatus::Error, true},
                                         {ConnectionStatus::Expired, false},
                                         {ConnectionStatus::Connecting, false},
                                         {ConnectionStatus::Disconnecting, false},
                                         {ConnectionStatus::Idle, false}}) {
    FakeSystem sys;
    service_reports(sys, "error");  // neither an error nor idle counts as running
    // Every row gets a leftover transport, node and error. For the Idle row this shows that the
    // status decides: an idle cache is left alone even with these fields filled.
    ClientCache cache = cache_in(c.before);
    cache.connectedTransport = Transport::Xray;
    cache.connectedNode = "n";
    cache.lastError = "failed";
    const ClientCache before = cache;
    ASSERT_TRUE(reconcile_connection_state(sys.ctx(), cache));
    if (c.becomes_idle) {
      EXPECT_EQ(cache.connectionStatus, ConnectionStatus::Idle);
      EXPECT_EQ(cache.connectedTransport, std::nullopt);
      EXPECT_EQ(cache.connectedNode, std::nullopt);
      EXPECT_EQ(cache.lastError, std::nullopt);
      EXPECT_TRUE(platform::path_exists(sys.state_file()));
    } else {
      // The whole cache is compared, so clearing even one leftover field would fail, and no file
      // may be written for a state that did not change.
      EXPECT_EQ(cache, before);
      EXPECT_FALSE(platform::path_exists(sys.state_file()));
    }
  }
}

TEST(Reconcile, AProxyLeftPointingAtTheLocalPortsIsRestored) {
  FakeSystem sys;
  const std::string key(kInternetSettingsKey);
  // The system proxy still names a local port although no proxy runs behind it, which would cut
  // off programs that use the system setting.
  sys.registry.set_string(key, "ProxyServer", "socks=127.0.0.1:10808");
  ClientCache cache = cache_in(ConnectionStatus::Expired);
  ASSERT_TRUE(reconcile_connection_state(sys.ctx(), cache));
  const auto lines = sys.lines();
  // The command is looked for anywhere among those run, so the test does not fix its position. The
  // status below stays Expired: the proxy is repaired even when the connection state is not
  // touched.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "reg add " + key + " /v ProxyEnable /t REG_DWORD /d 0 /f"),
            lines.end());
  EXPECT_EQ(cache.connectionStatus, ConnectionStatus::Expired);
}

TEST(Reconcile, AnIdlePollAsksTheServiceThroughItsPipeAndStartsNoProgram) {
  FakeSystem sys;
  // The service program has to exist on disk for the client to locate the service and ask it over
  // the pipe.
  sys.env.set("KIVO_TUNNEL_SERVICE_PATH",
              platform::path_to_utf8(sys.touch(sys.temp / "svc" / "kivo-tunnel-service.exe")));
  // This proxy belongs to someone else, so reconciliation must not reset it. A reset would show up
  // as a reg command in the check for run programs below.
  sys.registry.set_string(std::string(kInternetSettingsKey), "ProxyServer", "corp.proxy:3128");
  // One scripted reply for each of the two passes below, which start from Connected and from Idle
  // and both end at Idle.
  for (int poll = 0; poll < 2; ++poll) {
    sys.pipe->reply(R"({"status":"idle","message":"Kivo product tunnel service is idle"})");
  }
  for (ConnectionStatus status : {ConnectionStatus::Connected, ConnectionStatus::Idle}) {
    ClientCache cache = cache_in(status);
    ASSERT_TRUE(reconcile_connection_state(sys.ctx(), cache));
    EXPECT_EQ(cache.connectionStatus, ConnectionStatus::Idle);
  }
  // Two passes, two requests: each poll asks the service once and does not repeat the question.
  EXPECT_EQ(sys.pipe->requests().size(), 2u);
  // The text after the check is evaluated only when the check fails, so front() is not reached
  // with an empty list.
  EXPECT_TRUE(sys.lines().empty()) << sys.lines().front();
}

// A tunnel another local user connected runs on the machine, but it is not this user's connection:
// the client does not record it as its own (nor keep a stale "connected" on its node), unless
// its own legacy proxy runs. The key is the service's; a reply without it is a tunnel of ours.
TEST(Reconcile, AnotherUsersTunnelIsNotClaimed) {
  struct Case {
    const char* what;
    std::string reply;
    ConnectionStatus before;
    // Also sets up the user's own legacy proxy, which counts as their connection even while the
    // service's tunnel belongs to someone else.
    bool legacy;
    ConnectionStatus after;
  };
  const std::string others =
      R"({"status":"connected","message":"Kivo product tunnel started in full mode over XRAY",)"
      R"("connectedByOtherUser":true})";
  const std::string ours =
      R"({"status":"connected","message":"Kivo product tunnel started in full mode over XRAY"})";
  // The before and after columns show the rule: another user's tunnel gives Idle from either
  // starting state, and a key that is present but false counts the same as a missing one.
  const std::vector<Case> cases = {
      {"idle stays idle", others, ConnectionStatus::Idle, false, ConnectionStatus::Idle},
      {"a connection of ours that was replaced", others, ConnectionStatus::Connected, false,
       ConnectionStatus::Idle},
      {"our legacy proxy runs beside it", others, ConnectionStatus::Idle, true,
       ConnectionStatus::Connected},
      {"the key false", R"({"status":"connected","message":null,"connectedByOtherUser":false})",
       ConnectionStatus::Idle, false, ConnectionStatus::Connected},
      {"our own session", ours, ConnectionStatus::Idle, false, ConnectionStatus::Connected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem sys;
    sys.env.set("KIVO_TUNNEL_SERVICE_PATH",
                platform::path_to_utf8(sys.touch(sys.temp / "svc" / "kivo-tunnel-service.exe")));
    sys.pipe->reply(c.reply);
    if (c.legacy) legacy_xray_runs(sys);
    ClientCache cache = cache_in(c.before);
    ASSERT_TRUE(reconcile_connection_state(sys.ctx(), cache));
    EXPECT_EQ(cache.connectionStatus, c.after);
    if (c.after == ConnectionStatus::Idle) {
      EXPECT_EQ(cache.connectedNode, std::nullopt);
    }
  }
}

TEST(Reconcile, AnUnreachableServiceChangesNothing) {
  FakeSystem sys;
  // The reply comes after 200 ms, ten times the 20 ms limit, so the client gives up first. Silence
  // does not prove that the tunnel is down, so Connected must survive.
  sys.pipe_timeout = 20ms;
  sys.env.set("KIVO_TUNNEL_SERVICE_PATH",
              platform::path_to_utf8(sys.touch(sys.temp / "svc" / "kivo-tunnel-service.exe")));
  sys.pipe->add(testing::PipeScript{.reply = "{}", .delay = 200ms});
  ClientCache cache = cache_in(ConnectionStatus::Connected);
  const ClientCache before = cache;
  ASSERT_TRUE(reconcile_connection_state(sys.ctx(), cache));
  EXPECT_EQ(cache, before);
  EXPECT_FALSE(platform::path_exists(sys.state_file()));
  EXPECT_TRUE(sys.lines().empty());  // no proxy check either

  // Without the local application data folder the client has no runtime folder to work from. That
  // too is reported as success with the cache unchanged, not as an error that would break the
  // poll.
  FakeSystem no_folder;
  no_folder.folders.remove(platform::KnownFolder::LocalAppData);
  ASSERT_TRUE(reconcile_connection_state(no_folder.ctx(), cache));
  EXPECT_EQ(cache, before);
}

TEST(Reconcile, ThePeriodicReadSavesOnlyWhatChanged) {
  FakeSystem sys;
  service_reports(sys, "connected");
  ClientCache cache = cache_in(ConnectionStatus::Connected);
  cache.connectedTransport = Transport::Xray;
  cache.connectedNode = "Amsterdam 1";
  AppState state(cache);
  auto first = reconciled_client_cache(sys.ctx(), state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->splitTunnelRules.size(), 4u);  // the refresh added the defaults: saved
  EXPECT_TRUE(platform::path_exists(sys.state_file()));
  // With the first save removed, a file seen after the three polls could only come from a needless
  // second save.
  std::filesystem::remove(sys.state_file());
  for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(reconciled_client_cache(sys.ctx(), state), first);
  EXPECT_FALSE(platform::path_exists(sys.state_file()));

  // A folder at the file's own path makes the write fail, while the idle answer gives the client a
  // change that it has to save.
  std::filesystem::create_directories(sys.state_file());  // the next save fails
  service_reports(sys, "idle");
  EXPECT_EQ(testing::code_of(reconciled_client_cache(sys.ctx(), state)), "STATE_WRITE_FAILED");
  // The change reaches the state in memory although saving it failed, so callers see the true
  // status even when the read returns an error.
  EXPECT_EQ(snapshot_client_cache(state)->connectionStatus, ConnectionStatus::Idle);
}

}  // namespace
}  // namespace kivo::client
