// Every status read (start-up reconciliation, the tunnel status command, the state poll) judges the
// legacy proxy behind the user's Windows proxy setting on its own, whatever the service says.
#include <gtest/gtest.h>

#include <algorithm>

#include "kivo/commands/state_commands.hpp"
#include "kivo/commands/tunnel_commands.hpp"
#include "kivo/tunnel/reconcile.hpp"
#include "kivo/tunnel/system_proxy.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using testing::FakeSystem;
using testing::ok_output;
using Table = std::map<std::uint16_t, std::vector<platform::PortListener>>;

// Which of the three reads runs.
enum class Read { StartUp, StatusCommand, Poll };

struct Outcome {
  ConnectionStatus cache;  // the recorded status afterwards
  TunnelStatus answer;     // what the status command answers
};

Outcome read_once(FakeSystem& sys, Read read) {
  ClientCache cache = testing::sample_cache();
  cache.connectionStatus = ConnectionStatus::Connected;
  cache.vpnConfig = testing::xray_config();
  cache.vpnConfigTransport = Transport::Xray;
  const TunnelContext tunnel = sys.ctx();
  const HttpClientSettings http;
  const CommandContext ctx{tunnel, http};
  Outcome out{cache.connectionStatus, {}};
  switch (read) {
    case Read::StartUp:
      EXPECT_TRUE(reconcile_connection_state(tunnel, cache));
      out.cache = cache.connectionStatus;
      break;
    case Read::StatusCommand:
      out.answer = get_tunnel_status(ctx);
      break;
    case Read::Poll: {
      AppState state(cache);
      auto polled = get_app_state(ctx, state);
      EXPECT_TRUE(polled);
      if (polled) out.cache = polled->connectionStatus;
      break;
    }
  }
  return out;
}

// The user's proxy setting points at the legacy proxy (the client switched it on and kept the
// user's own values); the service reports a tunnel; the legacy Xray recorded in xray.pid (id 77)
// runs or has ended; the local ports have their listeners. Only the client's own Xray, alone on
// both ports, keeps the setting; else the user's values are put back.
TEST(StatusReads, AProxySettingOnPortsTheClientsXrayDoesNotServeIsRestored) {
  const platform::PortListener xray{77, "xray.exe"}, evil{999, "evil.exe"}, unnamed{};
  struct Case {
    const char* what;
    const char* service;  // what the service reports
    bool xray_runs;
    Table listeners;
    bool restored;
    TunnelStatus answer;  // of the status command
  };
  const TunnelStatus service_up{ConnectionStatus::Connected,
                                "Kivo product tunnel process is running"};
  const std::vector<Case> cases = {
      {"Xray ended, another user's tunnel up, another process on both ports",
       "connected",
       false,
       {{10808, {evil}}, {10809, {evil}}},
       true,
       service_up},
      {"Xray ended, another user's socket on both ports",
       "connected",
       false,
       {{10808, {unnamed}}, {10809, {unnamed}}},
       true,
       service_up},
      {"Xray runs beside another process on one port",
       "connected",
       true,
       {{10808, {xray, evil}}, {10809, {xray}}},
       true,
       service_up},
      {"Xray runs, the service idle, another process holds one port",
       "idle",
       true,
       {{10808, {xray}}, {10809, {evil}}},
       true,
       {ConnectionStatus::Idle,
        "Xray is not the only listener on local HTTP proxy port 127.0.0.1:10809: held by process "
        "999 (evil.exe)"}},
      {"Xray runs alone on both ports",
       "connected",
       true,
       {{10808, {xray}}, {10809, {xray}}},
       false,
       service_up},
      {"Xray runs alone on both ports, the service idle",
       "idle",
       true,
       {{10808, {xray}}, {10809, {xray}}},
       false,
       {ConnectionStatus::Connected,
        "Xray pid file exists; local HTTP proxy should be on 127.0.0.1:10809 and SOCKS proxy "
        "should be on 127.0.0.1:10808"}},
  };
  const std::string key(kInternetSettingsKey);
  for (const auto& c : cases) {
    for (Read read : {Read::StartUp, Read::StatusCommand, Read::Poll}) {
      SCOPED_TRACE(std::string(c.what) + " / read " + std::to_string(static_cast<int>(read)));
      FakeSystem sys;
      sys.registry.set_string(key, "ProxyServer", std::string(kLocalProxyServer));
      const auto snapshot = sys.touch(
          sys.runtime() / "windows-proxy-before-kivo.json",
          R"({"proxyServer": "corp.proxy:3128", "proxyEnable": "0x1", "proxyOverride": null})");
      sys.touch(sys.runtime() / "product-tunnel-status.json",
                std::string(R"({"status":")") + c.service +
                    R"(","message":"Kivo product tunnel process is running"})");
      sys.env.set("KIVO_XRAY_PATH",
                  platform::path_to_utf8(sys.touch(sys.temp / "app" / "xray.exe")));
      sys.record_legacy_xray(77);
      if (!c.xray_runs) sys.started->erase(77);
      if (c.xray_runs) {
        sys.tools_script.on(
            "tasklist /FI PID eq 77",
            ok_output("\"Image Name\",\"PID\"\r\n\"xray.exe\",\"77\",\"Console\"\r\n"));
      }
      *sys.listeners = c.listeners;

      const Outcome out = read_once(sys, read);
      const auto lines = sys.lines();
      const bool put_back =
          std::find(lines.begin(), lines.end(),
                    "reg add " + key + " /v ProxyServer /t REG_SZ /d corp.proxy:3128 /f") !=
          lines.end();
      EXPECT_EQ(put_back, c.restored);
      EXPECT_EQ(platform::path_exists(snapshot), !c.restored);
      // The service's tunnel is still reported: it is up, only the proxy setting was not its own.
      const bool connected = c.answer.status == ConnectionStatus::Connected;
      if (read == Read::StatusCommand) {
        EXPECT_EQ(out.answer, c.answer);
      } else {
        EXPECT_EQ(out.cache, connected ? ConnectionStatus::Connected : ConnectionStatus::Idle);
      }
    }
  }
}

// Another local user's tunnel runs on the machine (the service marks its status so). The status
// command once dropped the mark and answered "connected", while reconciliation took the same reply
// for no tunnel of this user's. The command answers what reconciliation concludes: the legacy
// proxy's status, unless the session is this user's own.
TEST(StatusReads, AnotherUsersTunnelReadsAsReconciliationTakesIt) {
  const std::string message = "Kivo product tunnel started in full mode over XRAY";
  const std::string others =
      R"({"status":"connected","message":")" + message + R"(","connectedByOtherUser":true})";
  const TunnelStatus service_up{ConnectionStatus::Connected, message};
  const TunnelStatus legacy_up{ConnectionStatus::Connected,
                               "Xray pid file exists; local HTTP proxy should be on "
                               "127.0.0.1:10809 and SOCKS proxy should be on 127.0.0.1:10808"};
  struct Case {
    const char* what;
    std::string reply;
    bool legacy;  // the user's own legacy Xray runs, alone on both ports
    TunnelStatus answer;
  };
  const std::vector<Case> cases = {
      {"another user's tunnel", others, false, {ConnectionStatus::Idle, "Xray is not running"}},
      {"another user's tunnel beside our own legacy proxy", others, true, legacy_up},
      {"the mark false",
       R"({"status":"connected","message":")" + message + R"(","connectedByOtherUser":false})",
       false, service_up},
      {"our own session", R"({"status":"connected","message":")" + message + R"("})", false,
       service_up},
  };
  for (const auto& c : cases) {
    for (Read read : {Read::StartUp, Read::StatusCommand, Read::Poll}) {
      SCOPED_TRACE(std::string(c.what) + " / read " + std::to_string(static_cast<int>(read)));
      FakeSystem sys;
      sys.env.set("KIVO_TUNNEL_SERVICE_PATH",
                  platform::path_to_utf8(sys.touch(sys.temp / "svc" / "kivo-tunnel-service.exe")));
      sys.env.set("KIVO_XRAY_PATH",
                  platform::path_to_utf8(sys.touch(sys.temp / "app" / "xray.exe")));
      sys.pipe->reply(c.reply);
      if (c.legacy) {
        sys.record_legacy_xray(77);
        sys.tools_script.on(
            "tasklist /FI PID eq 77",
            ok_output("\"Image Name\",\"PID\"\r\n\"xray.exe\",\"77\",\"Console\"\r\n"));
        *sys.listeners = {{10808, {{77, "xray.exe"}}}, {10809, {{77, "xray.exe"}}}};
      }
      const Outcome out = read_once(sys, read);
      if (read == Read::StatusCommand) {
        EXPECT_EQ(out.answer, c.answer);
      } else {
        EXPECT_EQ(out.cache, c.answer.status);
      }
      EXPECT_EQ(sys.pipe->requests().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kivo::client
