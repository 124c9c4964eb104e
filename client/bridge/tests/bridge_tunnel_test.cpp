// The connect routine and the tunnel commands through the bridge, with no tunnel service on the
// machine (the service program itself is in bridge_service_test.cpp).
#include "bridge_harness.hpp"

namespace kivo::client::testing {
namespace {

using Tunnel = BridgeTest;

const std::string kNotInstalled =
    R"(err:{"code":"PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED","message":"kivo-tunnel-service.exe is )"
    R"(not installed; install the Windows service/Wintun/WFP backend before using product VPN )"
    R"(mode"})";

// The host is from a range reserved for documentation, so it names no real server. The spaces
// around the name are deliberate: the request file must carry the configuration unchanged, spaces
// included.
json::Value xray_config() {
  return {{"server", {{"host", "203.0.113.7"}, {"port", 443}, {"name", " edge-1 "}}},
          {"user", {{"uuid", "u"}}}};
}

// The checks come in order, first the transport and then the configuration, and each refusal
// returns before anything is saved. Comparing the file's bytes would catch even a status or
// lastError written on the way.
TEST_F(Tunnel, RefusalsBeforeAnyChangeLeaveTheStateFileAsItWas) {
  // No transport anywhere: refused before the configuration is even looked at.
  ClientCache seeded = started_state();
  std::string before = state_bytes();
  EXPECT_EQ(run_one("connect_tunnel"),
            R"(err:{"code":"MISSING_TRANSPORT","message":"No transport is selected"})");
  EXPECT_EQ(state_bytes(), before);

  // With a transport chosen, the first check passes and the missing configuration becomes the
  // reason for the refusal.
  seeded.selectedTransport = {SelectionMode::Manual, Transport::Xray};
  seed(seeded);
  before = state_bytes();
  const BridgeResult result =
      run({call(1, "connect_tunnel"), call(2, "reapply_split_tunnel_policy")});
  EXPECT_EQ(result.outcome(1),
            R"(err:{"code":"MISSING_CONFIG","message":"No VPN config is cached"})");
  EXPECT_EQ(result.outcome(2),
            R"(err:{"code":"SPLIT_POLICY_REAPPLY_UNAVAILABLE","message":"Split policy can only )"
            R"(be refreshed while connected in split mode"})");
  EXPECT_EQ(state_bytes(), before);

  // Connected, but in full mode: still no re-apply, and no request file.
  write_service_status(R"({"status":"connected","message":"up"})");
  // Gives the state a configuration, a transport and a live connection, so that the tunnel mode is
  // what remains to stop the re-apply.
  seeded.vpnConfig = xray_config();
  seeded.vpnConfigTransport = Transport::Xray;
  seeded.connectionStatus = ConnectionStatus::Connected;
  seeded.connectedTransport = Transport::Xray;
  seeded.connectedNode = "edge-1";
  seed(seeded);
  before = state_bytes();
  EXPECT_EQ(run_one("reapply_split_tunnel_policy"),
            R"(err:{"code":"SPLIT_POLICY_REAPPLY_UNAVAILABLE","message":"Split policy can only )"
            R"(be refreshed while connected in split mode"})");
  EXPECT_EQ(state_bytes(), before);
  EXPECT_FALSE(platform::path_exists(runtime() / "product-tunnel-request.json"));
}

// Transport and configuration are both present, so the connect gets past the early refusals. From
// there on a failure is recorded as Error with its message, whereas those refusals leave the state
// alone.
TEST_F(Tunnel, TheWgTransportIsRefusedAndRecordedWithoutTouchingTheService) {
  ClientCache seeded = started_state();
  seeded.vpnConfig = xray_config();
  seeded.vpnConfigTransport = Transport::Wg;
  seed(seeded);
  EXPECT_EQ(run_one("connect_tunnel"),
            R"(err:{"code":"TUNNEL_BACKEND_UNAVAILABLE","message":"Real tunnel backend is not )"
            R"(bundled in this MVP"})");
  const ClientCache stored = state();
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Error);
  EXPECT_EQ(stored.lastError, "Real tunnel backend is not bundled in this MVP");
  EXPECT_EQ(stored.connectedTransport, std::nullopt);
  EXPECT_FALSE(platform::path_exists(runtime() / "product-tunnel-request.json"));
}

// The request is written before the missing service is noticed, so the file exists although the
// connect fails. That makes its content checkable without any service.
TEST_F(Tunnel, AConnectWithoutAServiceWritesTheRequestAndRecordsTheFailure) {
  ClientCache seeded = started_state();
  seeded.vpnConfig = xray_config();
  // The cached configuration's transport wins over the selected one.
  seeded.vpnConfigTransport = Transport::Xray;
  seeded.selectedTransport = {SelectionMode::Manual, Transport::Tuic};
  seeded.tunnelMode = TunnelMode::Split;
  seeded.lastError = "earlier";
  seed(seeded);
  EXPECT_EQ(run_one("connect_tunnel"), kNotInstalled);

  auto request = platform::read_file(runtime() / "product-tunnel-request.json");
  ASSERT_TRUE(request);
  // No default rule's program exists here, so none is sent.
  EXPECT_EQ(parse(*request),
            (json::Value{{"tunnelMode", "split"},
                         {"transport", "XRAY"},
                         {"config", xray_config()},
                         {"splitTunnelPolicy", {{"rules", json::Value::array()}}}}));
  const ClientCache stored = state();
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Error);
  // The text after the four characters of "err:" is JSON; its message, and not its code, is what
  // must be saved as lastError.
  EXPECT_EQ(stored.lastError, parse(kNotInstalled.substr(4)).at("message").get<std::string>());
}

// With nothing to stop, the command still succeeds and resets the connection, even from
// Connecting. It leaves lastError in place, while get_app_state clears it when it moves an Error
// back to Idle.
TEST_F(Tunnel, DisconnectWithoutAServiceAnswersTunnelStopped) {
  ClientCache seeded = started_state();
  seeded.connectionStatus = ConnectionStatus::Connecting;
  seeded.connectedTransport = Transport::Tuic;
  seeded.connectedNode = "edge-1";
  seeded.lastError = "kept";
  seed(seeded);
  EXPECT_EQ(run_one("disconnect_tunnel"), R"({"status":"idle","message":"Tunnel stopped"})");
  const ClientCache stored = state();
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Idle);
  EXPECT_EQ(stored.connectedTransport, std::nullopt);
  EXPECT_EQ(stored.connectedNode, std::nullopt);
  EXPECT_EQ(stored.lastError, "kept");
}

// The status is looked up in stages: a connected service first, then the legacy proxy, then the
// plain "not installed" answer. Each block below changes one condition to reach a different stage.
TEST_F(Tunnel, TunnelStatusShowsTheServiceOnlyWhenConnectedAndWritesNothing) {
  started_state();
  const std::string before = state_bytes();
  // No service program and no xray.exe.
  EXPECT_EQ(run_one("get_tunnel_status"),
            R"({"status":"idle","message":"Tunnel backend is not installed"})");
  // The service reports an error: not shown; the legacy proxy's status is.
  write_service_status(R"({"status":"error","message":"broken"})");
  // An empty file is enough, since the status depends on the program being found and not on
  // running it: the message moves from "not installed" to "not running".
  ASSERT_TRUE(platform::write_file_atomic(temp / "xray.exe", ""));
  set("KIVO_XRAY_PATH", temp / "xray.exe");
  EXPECT_EQ(run_one("get_tunnel_status"), R"({"status":"idle","message":"Xray is not running"})");
  // Another local user's tunnel is not this user's connection: not shown either.
  write_service_status(R"({"status":"connected","message":"up","connectedByOtherUser":true})");
  EXPECT_EQ(run_one("get_tunnel_status"), R"({"status":"idle","message":"Xray is not running"})");
  EXPECT_EQ(state_bytes(), before);
}

}  // namespace
}  // namespace kivo::client::testing
