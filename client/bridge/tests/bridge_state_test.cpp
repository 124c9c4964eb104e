// The state read and the connection choices through the bridge.
#include "bridge_harness.hpp"

namespace kivo::client::testing {
namespace {

using State = BridgeTest;

// Compares the file's time as well as the answers, because a rewrite with the same content would
// leave the bytes equal and go unnoticed. Ageing the file first keeps a fresh write from landing
// on the same time.
TEST_F(State, GetAppStateThatFindsNothingToChangeWritesNothing) {
  started_state();
  const auto written = age(state_path());
  const BridgeResult result = run({call(1, "get_app_state"), call(2, "get_app_state")});
  EXPECT_EQ(result.outcome(1), result.outcome(2));
  EXPECT_EQ(result.outcome(1), client_cache_to_json(state()));
  EXPECT_EQ(std::filesystem::last_write_time(state_path()), written);
}

// The saved status is only a record; the tunnel decides. Three cases are played through: a
// leftover error with nothing running, a running tunnel the state does not know of, and a connect
// still under way.
TEST_F(State, GetAppStateBringsTheConnectionFieldsInLineWithTheTunnel) {
  ClientCache seeded = started_state();
  // A failed connect left "error"; nothing runs: "idle" without the error, saved.
  seeded.connectionStatus = ConnectionStatus::Error;
  seeded.lastError = "it failed";
  seeded.connectedTransport = Transport::Xray;
  seed(seeded);
  ClientCache answered = cache_of(run_one("get_app_state"));
  EXPECT_EQ(answered.connectionStatus, ConnectionStatus::Idle);
  EXPECT_EQ(answered.lastError, std::nullopt);
  EXPECT_EQ(answered.connectedTransport, std::nullopt);
  // The correction must be saved and not just answered, or the next reader of the file would see
  // the old error again.
  EXPECT_EQ(state(), answered);

  // The tunnel runs although the state says "idle": "connected" with the cached configuration's
  // transport and the selected node's name.
  seeded = answered;
  seeded.vpnConfigTransport = Transport::Tuic;
  // No configuration is cached here, only its transport, so the selection is the one source in
  // this state for the name expected in connectedNode.
  seeded.selectedNode = {SelectionMode::Manual, "nl-1"};
  seeded.lastError = "stale";
  seed(seeded);
  write_service_status(R"({"status":"connected","message":"up"})");
  answered = cache_of(run_one("get_app_state"));
  EXPECT_EQ(answered.connectionStatus, ConnectionStatus::Connected);
  EXPECT_EQ(answered.connectedTransport, Transport::Tuic);
  EXPECT_EQ(answered.connectedNode, "nl-1");
  EXPECT_EQ(answered.lastError, std::nullopt);
  EXPECT_EQ(state(), answered);

  // A connect in progress is left as it is while the tunnel is not up yet.
  write_service_status(R"({"status":"idle","message":"down"})");
  // The same "idle" report that turned nothing else up must not reset Connecting to Idle, or
  // polling during a connect would wipe its progress.
  seeded.connectionStatus = ConnectionStatus::Connecting;
  seed(seeded);
  EXPECT_EQ(cache_of(run_one("get_app_state")).connectionStatus, ConnectionStatus::Connecting);
}

// The same choice is sent twice, first while connected and then with an expired subscription, so
// the different outcome comes from the connection and not from the request.
TEST_F(State, SelectConnectionIsRefusedWhileConnectedAndForgetsTheConfigurationOtherwise) {
  ClientCache seeded = started_state();
  seeded.vpnConfig = json::Value{{"server", {{"host", "h"}}}};
  seeded.vpnConfigTransport = Transport::Xray;
  seeded.connectionStatus = ConnectionStatus::Connected;
  seeded.connectedTransport = Transport::Xray;
  seeded.connectedNode = "h";
  seed(seeded);
  write_service_status(R"({"status":"connected","message":"up"})");
  const std::string before = state_bytes();
  const json::Value choice = {{"selectedTransport", {{"mode", "manual"}}},
                              {"selectedNode", {{"mode", "manual"}, {"nodeName", "de-2"}}}};
  EXPECT_EQ(run_one("select_connection", choice),
            R"(err:{"code":"DISCONNECT_REQUIRED","message":"Disconnect Kivo VPN before )"
            R"(changing connection settings"})");
  EXPECT_EQ(state_bytes(), before);

  // Expired: accepted, "idle", the configuration forgotten, lastError kept; a manual choice
  // without a transport is stored as it is.
  std::filesystem::remove(runtime() / "product-tunnel-status.json");
  seeded.connectionStatus = ConnectionStatus::Expired;
  seeded.connectedTransport.reset();
  seeded.connectedNode.reset();
  seeded.lastError = "NO_ACTIVE_SUBSCRIPTION";
  seed(seeded);
  const ClientCache answered = cache_of(run_one("select_connection", choice));
  // Built from the seeded state with just the expected changes applied. The full comparison then
  // also catches a change to a field the command should leave alone, such as lastError.
  ClientCache expected = seeded;
  expected.selectedTransport = {SelectionMode::Manual, std::nullopt};
  expected.selectedNode = {SelectionMode::Manual, "de-2"};
  expected.vpnConfig.reset();
  expected.vpnConfigTransport.reset();
  expected.connectionStatus = ConnectionStatus::Idle;
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(state(), expected);
}

// In contrast to select_connection, which answers DISCONNECT_REQUIRED while connected, the mode is
// accepted and the connection fields stay as they are.
TEST_F(State, SetTunnelModeStoresTheModeInAnyStatus) {
  ClientCache seeded = started_state();
  seeded.vpnConfigTransport = Transport::Xray;
  seeded.connectionStatus = ConnectionStatus::Connected;
  seeded.connectedTransport = Transport::Xray;
  seed(seeded);
  write_service_status(R"({"status":"connected","message":"up"})");
  const ClientCache answered = cache_of(run_one("set_tunnel_mode", {{"tunnelMode", "split"}}));
  EXPECT_EQ(answered.tunnelMode, TunnelMode::Split);
  EXPECT_EQ(answered.connectionStatus, ConnectionStatus::Connected);
  EXPECT_EQ(state(), answered);
}

TEST_F(State, ListConnectionsSendsTheFilterAndPassesARefusalOn) {
  started_state();
  const std::string before = state_bytes();
  // Null filters and a false flag add nothing to the URL, so this first request has no query
  // string at all.
  EXPECT_EQ(run_one("list_connections",
                    {{"filter",
                      {{"transport", nullptr}, {"node", nullptr}, {"includeUnhealthy", false}}}}),
            R"({"ok":true,"reason":null,"error":null,"items":[{"node":{"name":"de-1",)"
            R"("displayName":null,"countryCode":"DE","city":null,"score":90},"transport":"XRAY",)"
            R"("healthy":true,"latencyMs":41,"failureReason":null,"endpoint":null,)"
            R"("details":{"a":1,"b":2}}],"meta":null})");
  // A filled filter gives transport=HYSTERIA2, node=de+1 and all=1: in the query a space becomes a
  // plus sign, not the %20 used in the configuration's path. The refusal comes back as an ordinary
  // answer with an empty list, not as an "err:" outcome.
  EXPECT_EQ(run_one("list_connections",
                    {{"filter",
                      {{"transport", "HYSTERIA2"}, {"node", "de 1"}, {"includeUnhealthy", true}}}}),
            R"({"ok":false,"reason":"MAINTENANCE","error":null,"items":[],"meta":null})");
  const auto sent = requests();
  ASSERT_EQ(
      request_lines(),
      (std::vector<std::string>{"GET /connections/available",
                                "GET /connections/available?transport=HYSTERIA2&node=de+1&all=1"}));
  // The list is asked for anonymously: neither the device id nor a token goes along.
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("X-Device-Id"), "<none>");
    EXPECT_EQ(r.header("Authorization"), "<none>");
  }
  // Neither the list nor the refusal is cached; even lastError is not set to "MAINTENANCE".
  EXPECT_EQ(state_bytes(), before);
}

}  // namespace
}  // namespace kivo::client::testing
