// The state operations behind the commands: their effects, what they save and the locked state.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kivo/tunnel/state_file.hpp"
#include "kivo/tunnel/state_operations.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using testing::code_of;
using testing::fails;
using testing::FakeSystem;
using testing::message_of;
using testing::sample_cache;

// A failed read is reported here with its message, and an empty cache is handed back so that the
// caller's comparison still runs instead of reading a value that is not there.
ClientCache saved_cache(FakeSystem& sys) {
  auto read = read_state_file(sys.ctx(), sys.state_file());
  EXPECT_TRUE(read) << (read ? "" : read.error().message);
  return read.value_or(ClientCache{});
}

// value() throws on an error, so a poisoned state ends the test here rather than passing for some
// cache.
ClientCache now(AppState& state) {
  return snapshot_client_cache(state).value();
}

// The exception leaves the callback while the lock is held; locked() turns it into the returned
// error, and the state stays poisoned for later calls.
void poison(AppState& state) {
  auto r = state.locked(
      [](ClientCache&) -> std::expected<void, AppError> { throw std::runtime_error("boom"); });
  EXPECT_EQ(r, std::unexpected(lock_poisoned_error()));
}

User subscribed_user() {
  User u;
  u.subscription = "pro";
  u.subscriptionEndsAt = "2030-01-01T00:00:00Z";
  return u;
}

TEST(StateOperations, APoisonedStateRefusesEveryOperationAndChangesNothing) {
  FakeSystem sys;
  AppState state(sample_cache());
  AppState same = state;  // a copy is the same shared state
  // The copy is poisoned and the original is used from here on, so these checks would also fail if
  // the flag were kept in each copy instead of in the shared part.
  poison(same);
  EXPECT_TRUE(state.poisoned());
  const AppError poisoned{"LOCK_POISONED", "Application state is unavailable"};
  auto ctx = sys.ctx();
  EXPECT_EQ(snapshot_client_cache(state), std::unexpected(poisoned));
  EXPECT_EQ(current_session_token(state), std::unexpected(poisoned));
  EXPECT_EQ(config_token(state), std::unexpected(poisoned));
  EXPECT_EQ(required_session_token(state), std::unexpected(poisoned));
  EXPECT_EQ(is_connected_in_split_mode(state), std::unexpected(poisoned));
  EXPECT_EQ(mark_authenticating(ctx, state), std::unexpected(poisoned));
  EXPECT_EQ(store_auth_response(ctx, state, AuthResponse{}), std::unexpected(poisoned));
  EXPECT_EQ(store_session_check(ctx, state, AuthResponse{}), std::unexpected(poisoned));
  EXPECT_EQ(store_vpn_config(ctx, state, ConfigResponse{}), std::unexpected(poisoned));
  EXPECT_EQ(select_connection_in_state(ctx, state, {}, {}), std::unexpected(poisoned));
  EXPECT_EQ(set_tunnel_mode_in_state(ctx, state, TunnelMode::Split), std::unexpected(poisoned));
  EXPECT_EQ(record_connected(ctx, state, ConnectionStatus::Connected, Transport::Xray, "n"),
            std::unexpected(poisoned));
  EXPECT_EQ(record_connect_failure(ctx, state, "x"), std::unexpected(poisoned));
  EXPECT_EQ(mark_disconnecting(ctx, state), std::unexpected(poisoned));
  EXPECT_EQ(record_tunnel_stopped(ctx, state, ConnectionStatus::Idle), std::unexpected(poisoned));
  EXPECT_EQ(reconciled_client_cache(ctx, state), std::unexpected(poisoned));
  // The poisoned check must come before the save: a refused operation that wrote first would leave
  // a state file here.
  EXPECT_FALSE(platform::path_exists(sys.state_file()));
  EXPECT_TRUE(sys.lines().empty());
}

TEST(StateOperations, Tokens) {
  AppState state(sample_cache());
  // A missing token is an answer here, an empty optional inside a successful result; the two calls
  // below turn the same absence into MISSING_TOKEN, each with its own text.
  EXPECT_EQ(current_session_token(state).value(), std::nullopt);
  EXPECT_EQ(config_token(state), fails("MISSING_TOKEN", "No config token is available"));
  EXPECT_EQ(required_session_token(state), fails("MISSING_TOKEN", "No session token is available"));
  ClientCache with = sample_cache();
  with.token = "tok";
  AppState has(with);
  EXPECT_EQ(current_session_token(has).value(), "tok");
  EXPECT_EQ(config_token(has).value(), "tok");
  EXPECT_EQ(required_session_token(has).value(), "tok");
}

// Each case starts from the same cache with token, subscription and last error filled, so a field
// that was cleared (std::nullopt), kept ("old", "old-plan") or replaced ("new", "pro") can be told
// apart.
TEST(StateOperations, DeviceAuthenticationAnswers) {
  struct Case {
    const char* what;
    AuthResponse answer;
    ConnectionStatus status;
    std::optional<std::string> token;
    std::optional<std::string> last_error;
    std::optional<std::string> subscription;
  };
  // Success copies the token even when there is none: the stored "old" becomes empty, while the
  // subscription stays because no user came with the answer.
  AuthResponse ok_without_token;
  ok_without_token.ok = true;
  AuthResponse ok_with_user = ok_without_token;
  ok_with_user.token = "new";
  ok_with_user.user = subscribed_user();
  // A user with no subscription is not the same as no user: its empty field overwrites "old-plan".
  // This reason gives Expired where the other refusals give Error.
  AuthResponse expired;
  expired.reason = "NO_ACTIVE_SUBSCRIPTION";
  expired.user = User{};
  AuthResponse bare_refusal;
  AuthResponse error_only;
  error_only.error = "boom";
  // A reason that is present wins even when its text is empty: the last error becomes "" and not
  // "ignored".
  AuthResponse empty_reason;
  empty_reason.reason = "";
  empty_reason.error = "ignored";
  const std::vector<Case> cases = {
      {"ok without a token", ok_without_token, ConnectionStatus::FetchingConfig, std::nullopt,
       std::nullopt, "old-plan"},
      {"ok with a user", ok_with_user, ConnectionStatus::FetchingConfig, "new", std::nullopt,
       "pro"},
      {"no subscription", expired, ConnectionStatus::Expired, "old", "NO_ACTIVE_SUBSCRIPTION",
       std::nullopt},
      {"bare refusal", bare_refusal, ConnectionStatus::Error, "old", std::nullopt, "old-plan"},
      {"error text", error_only, ConnectionStatus::Error, "old", "boom", "old-plan"},
      {"empty reason", empty_reason, ConnectionStatus::Error, "old", "", "old-plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem sys;
    ClientCache start = sample_cache();
    start.token = "old";
    start.subscription = "old-plan";
    start.lastError = "earlier";
    start.vpnConfig = json::Value::object();
    AppState state(start);
    ASSERT_TRUE(store_auth_response(sys.ctx(), state, c.answer));
    ClientCache after = now(state);
    EXPECT_EQ(after.connectionStatus, c.status);
    EXPECT_EQ(after.token, c.token);
    EXPECT_EQ(after.lastError, c.last_error);
    EXPECT_EQ(after.subscription, c.subscription);
    // The stored configuration survives each of these answers, Expired included; the session check
    // below drops it for the same reason code.
    EXPECT_EQ(after.vpnConfig, json::Value::object());
    EXPECT_EQ(saved_cache(sys), after);
  }
}

TEST(StateOperations, SessionCheckAnswers) {
  FakeSystem sys;
  ClientCache start = sample_cache();
  start.token = "tok";
  start.vpnConfig = json::Value::object();
  start.lastError = "earlier";
  start.connectionStatus = ConnectionStatus::Connected;
  AppState state(start);

  AuthResponse ok;
  ok.ok = true;
  ASSERT_TRUE(store_session_check(sys.ctx(), state, ok));
  EXPECT_EQ(now(state).lastSessionCheckAt, "1700000000");
  EXPECT_EQ(now(state).lastError, std::nullopt);
  EXPECT_EQ(now(state).connectionStatus, ConnectionStatus::Connected);

  // Another refusal changes only the subscription fields, and the file is still rewritten.
  std::filesystem::remove(sys.state_file());
  AuthResponse other;
  other.reason = "SESSION_EXPIRED";
  other.user = subscribed_user();
  ASSERT_TRUE(store_session_check(sys.ctx(), state, other));
  EXPECT_EQ(now(state).subscription, "pro");
  EXPECT_EQ(now(state).vpnConfig, json::Value::object());
  // The file was removed just before the call, so its presence shows a new save and not the one
  // from the first check.
  EXPECT_TRUE(platform::path_exists(sys.state_file()));

  AuthResponse expired;
  expired.reason = "NO_ACTIVE_SUBSCRIPTION";
  ASSERT_TRUE(store_session_check(sys.ctx(), state, expired));
  EXPECT_EQ(now(state).connectionStatus, ConnectionStatus::Expired);
  EXPECT_EQ(now(state).vpnConfig, std::nullopt);
  EXPECT_EQ(now(state).token, "tok");
  EXPECT_EQ(now(state).subscription, "pro");  // no user in the answer: untouched

  // The fake clock stood at 1,700,000,000 seconds; taking off 1,800,000,000 gives -100,000,000,
  // and a time before the epoch is stored as "0" instead of a negative number or an error.
  sys.clock.advance(std::chrono::milliseconds(-1'800'000'000'000));  // before 1970
  ASSERT_TRUE(store_session_check(sys.ctx(), state, ok));
  EXPECT_EQ(now(state).lastSessionCheckAt, "0");
}

TEST(StateOperations, ConfigurationAnswers) {
  FakeSystem sys;
  ClientCache start = sample_cache();
  start.vpnConfig = json::Value{{"old", true}};
  start.vpnConfigTransport = Transport::Tuic;
  start.connectionStatus = ConnectionStatus::FetchingConfig;
  AppState state(start);

  // A refusal records the error but leaves the transport of the earlier configuration in place;
  // the ok answer after it replaces the transport.
  ConfigResponse refused;
  refused.error = "denied";
  ASSERT_TRUE(store_vpn_config(sys.ctx(), state, refused));
  EXPECT_EQ(now(state).connectionStatus, ConnectionStatus::Error);
  EXPECT_EQ(now(state).lastError, "denied");
  EXPECT_EQ(now(state).vpnConfigTransport, Transport::Tuic);

  ConfigResponse ok;
  ok.ok = true;
  ok.transport = Transport::Xray;
  ok.config = testing::xray_config();
  ASSERT_TRUE(store_vpn_config(sys.ctx(), state, ok));
  EXPECT_EQ(now(state).vpnConfig, testing::xray_config());
  EXPECT_EQ(now(state).vpnConfigTransport, Transport::Xray);
  EXPECT_EQ(now(state).connectionStatus, ConnectionStatus::Idle);
  EXPECT_EQ(now(state).lastError, std::nullopt);

  // An ok answer is taken as it stands: without a configuration and transport it empties both
  // fields, so nothing of the Xray answer before it remains.
  ConfigResponse ok_empty;
  ok_empty.ok = true;
  ASSERT_TRUE(store_vpn_config(sys.ctx(), state, ok_empty));
  EXPECT_EQ(now(state).vpnConfig, std::nullopt);
  EXPECT_EQ(now(state).vpnConfigTransport, std::nullopt);
  EXPECT_EQ(saved_cache(sys), now(state));
}

TEST(StateOperations, SelectionNeedsNoConnectionInProgress) {
  const TransportSelection manual{SelectionMode::Manual, Transport::Tuic};
  const NodeSelection node{SelectionMode::Manual, "Node 2"};
  for (auto status : {ConnectionStatus::Connecting, ConnectionStatus::Connected,
                      ConnectionStatus::Disconnecting}) {
    FakeSystem sys;
    ClientCache start = sample_cache();
    start.connectionStatus = status;
    AppState state(start);
    // The refusal comes before any change or save, so neither the cache nor the disk shows a trace
    // of the new selection.
    EXPECT_EQ(
        select_connection_in_state(sys.ctx(), state, manual, node),
        fails("DISCONNECT_REQUIRED", "Disconnect Kivo VPN before changing connection settings"));
    EXPECT_FALSE(platform::path_exists(sys.state_file()));
    EXPECT_EQ(now(state), start);
  }
  // From these states the selection is accepted and the status goes to Idle. The stored
  // configuration and its transport are dropped together, so a configuration from the earlier
  // selection cannot be used for the new one; the token and last error are kept.
  for (auto status : {ConnectionStatus::Error, ConnectionStatus::Expired, ConnectionStatus::Idle}) {
    FakeSystem sys;
    ClientCache start = sample_cache();
    start.connectionStatus = status;
    start.vpnConfig = json::Value::object();
    start.vpnConfigTransport = Transport::Xray;
    start.lastError = "kept";
    start.token = "kept";
    AppState state(start);
    auto copy = select_connection_in_state(sys.ctx(), state, manual, node);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->selectedTransport, manual);
    EXPECT_EQ(copy->selectedNode, node);
    EXPECT_EQ(copy->vpnConfig, std::nullopt);
    EXPECT_EQ(copy->vpnConfigTransport, std::nullopt);
    EXPECT_EQ(copy->connectionStatus, ConnectionStatus::Idle);
    EXPECT_EQ(copy->lastError, "kept");
    EXPECT_EQ(copy->token, "kept");
    EXPECT_EQ(saved_cache(sys), *copy);
  }
}

TEST(StateOperations, ConnectionRecords) {
  FakeSystem sys;
  ClientCache start = sample_cache();
  start.connectionStatus = ConnectionStatus::Connected;
  AppState state(start);
  auto ctx = sys.ctx();

  // The tunnel mode may change while connected, unlike the transport and node in the test above.
  auto mode = set_tunnel_mode_in_state(ctx, state, TunnelMode::Split);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->tunnelMode, TunnelMode::Split);
  EXPECT_EQ(is_connected_in_split_mode(state).value(), true);

  ASSERT_TRUE(record_connect_failure(ctx, state, "it broke"));
  EXPECT_EQ(now(state).connectionStatus, ConnectionStatus::Error);
  EXPECT_EQ(now(state).lastError, "it broke");
  // The mode is still Split; the answer turns false because the status is no longer Connected, so
  // both conditions are needed.
  EXPECT_EQ(is_connected_in_split_mode(state).value(), false);

  ASSERT_TRUE(mark_disconnecting(ctx, state));
  EXPECT_EQ(saved_cache(sys).connectionStatus, ConnectionStatus::Disconnecting);
  ASSERT_TRUE(record_tunnel_stopped(ctx, state, ConnectionStatus::Idle));
  EXPECT_EQ(now(state).lastError, "it broke");  // kept
  EXPECT_EQ(now(state).connectionStatus, ConnectionStatus::Idle);

  // A new connection clears the error that the stop had kept and records what it runs on; the stop
  // after it empties the transport and node again.
  ASSERT_TRUE(record_connected(ctx, state, ConnectionStatus::Connected, Transport::Hysteria2,
                               std::string("Node")));
  EXPECT_EQ(now(state).connectedTransport, Transport::Hysteria2);
  EXPECT_EQ(now(state).connectedNode, "Node");
  EXPECT_EQ(now(state).lastError, std::nullopt);
  ASSERT_TRUE(record_tunnel_stopped(ctx, state, ConnectionStatus::Idle));
  EXPECT_EQ(now(state).connectedTransport, std::nullopt);
  EXPECT_EQ(now(state).connectedNode, std::nullopt);

  ASSERT_TRUE(mark_authenticating(ctx, state));
  EXPECT_EQ(saved_cache(sys), now(state));
}

TEST(StateOperations, AFailedSaveIsTheErrorButTheChangeStays) {
  FakeSystem sys;
  // A plain file takes the name of the folder that the state directory lies in, so creating the
  // directory fails.
  sys.touch(sys.temp / "roaming");
  AppState state(sample_cache());
  EXPECT_EQ(code_of(mark_authenticating(sys.ctx(), state)), "STATE_DIR_FAILED");
  EXPECT_EQ(now(state).connectionStatus, ConnectionStatus::Authenticating);
  // The save error is a returned value, not an exception out of the locked callback, so the state
  // stays usable, with the new status in memory only.
  EXPECT_FALSE(state.poisoned());
}

TEST(StateOperations, RedemptionChecks) {
  RedeemResponse ok;
  ok.ok = true;
  ok.addedDays = 30;
  EXPECT_EQ(check_redeem_response(ok).value(), ok);
  struct Case {
    std::optional<std::string> reason, error;
    std::string redeem, auth;
  };
  // The message is the reason if present, even when empty, then the error, then a fixed text.
  // {"USED", "x"} gives "USED" and {"", "text"} gives ""; the messages of the two checks differ
  // only in the fixed text.
  for (const auto& c :
       std::vector<Case>{{"USED", "x", "USED", "USED"},
                         {"", "text", "", ""},
                         {std::nullopt, "text", "text", "text"},
                         {std::nullopt, std::nullopt, "The code could not be redeemed",
                          "The subscription could not be refreshed"}}) {
    RedeemResponse r;
    r.reason = c.reason;
    r.error = c.error;
    EXPECT_EQ(check_redeem_response(r), fails("REDEEM_REJECTED", c.redeem));
    AuthResponse a;
    a.reason = c.reason;
    a.error = c.error;
    EXPECT_EQ(check_post_redemption_auth(a), fails("POST_REDEMPTION_AUTH_FAILED", c.auth));
  }
  AuthResponse fine;
  fine.ok = true;
  EXPECT_TRUE(check_post_redemption_auth(fine));
}

}  // namespace
}  // namespace kivo::client
