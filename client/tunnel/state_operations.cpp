// The account, session, selection and connection-record operations on the shared state.
#include "kivo/tunnel/state_operations.hpp"

#include "internal.hpp"
#include "kivo/tunnel/reconcile.hpp"
#include "kivo/tunnel/split_rules.hpp"
#include "state_access.hpp"

namespace kivo::client {
namespace {

using detail::change_and_save;
using detail::change_save_and_copy;

// The first of reason, error that is present (an empty text counts as present).
std::optional<std::string> refusal_text(const std::optional<std::string>& reason,
                                        const std::optional<std::string>& error) {
  if (reason) return reason;
  return error;
}

// A response without a user keeps the recorded subscription; one with a user overwrites both
// fields together.
void apply_user_subscription(ClientCache& cache, const AuthResponse& response) {
  if (!response.user) return;
  cache.subscription = response.user->subscription;
  cache.subscriptionEndsAt = response.user->subscriptionEndsAt;
}

// The division drops the fraction: 1999 gives "1". A time before the epoch gives "0" instead of a
// negative number.
std::string unix_seconds_text(std::int64_t unix_millis) {
  if (unix_millis < 0) return "0";
  return std::to_string(unix_millis / 1000);
}

}  // namespace

// The copy is made under the lock, so its fields belong together, but it does not follow later
// changes.
std::expected<ClientCache, AppError> snapshot_client_cache(AppState& state) {
  return state.locked(
      [](ClientCache& cache) -> std::expected<ClientCache, AppError> { return cache; });
}

// A missing token is a normal answer here, while config_token and required_session_token turn it
// into MISSING_TOKEN.
std::expected<std::optional<std::string>, AppError> current_session_token(AppState& state) {
  return state.locked(
      [](ClientCache& cache) -> std::expected<std::optional<std::string>, AppError> {
        return cache.token;
      });
}

// Reads the same field as required_session_token; only the error message differs.
std::expected<std::string, AppError> config_token(AppState& state) {
  return state.locked([](ClientCache& cache) -> std::expected<std::string, AppError> {
    if (!cache.token) {
      return std::unexpected(detail::error("MISSING_TOKEN", "No config token is available"));
    }
    return *cache.token;
  });
}

std::expected<std::string, AppError> required_session_token(AppState& state) {
  return state.locked([](ClientCache& cache) -> std::expected<std::string, AppError> {
    if (!cache.token) {
      return std::unexpected(detail::error("MISSING_TOKEN", "No session token is available"));
    }
    return *cache.token;
  });
}

// Both fields are read under one lock. The answer comes from the recorded status; the tunnel
// service is not asked.
std::expected<bool, AppError> is_connected_in_split_mode(AppState& state) {
  return state.locked([](ClientCache& cache) -> std::expected<bool, AppError> {
    return cache.connectionStatus == ConnectionStatus::Connected &&
           cache.tunnelMode == TunnelMode::Split;
  });
}

std::expected<void, AppError> mark_authenticating(const TunnelContext& ctx, AppState& state) {
  return change_and_save(ctx, state, [](ClientCache& cache) {
    cache.connectionStatus = ConnectionStatus::Authenticating;
  });
}

// The subscription is taken over first, so a refusal that names a user updates it too. The token
// is replaced only when the response is ok; a refusal leaves the earlier one in place. A missing
// subscription gets its own status, Expired, and every other refusal becomes Error with the text
// to show.
void apply_auth_response(ClientCache& cache, const AuthResponse& response) {
  apply_user_subscription(cache, response);
  if (response.ok) {
    cache.token = response.token;
    cache.lastError.reset();
    cache.connectionStatus = ConnectionStatus::FetchingConfig;
  } else if (response.reason && *response.reason == kNoActiveSubscription) {
    cache.connectionStatus = ConnectionStatus::Expired;
    cache.lastError = std::string(kNoActiveSubscription);
  } else {
    cache.connectionStatus = ConnectionStatus::Error;
    cache.lastError = refusal_text(response.reason, response.error);
  }
}

std::expected<void, AppError> store_auth_response(const TunnelContext& ctx, AppState& state,
                                                  const AuthResponse& response) {
  return change_and_save(ctx, state,
                         [&](ClientCache& cache) { apply_auth_response(cache, response); });
}

// Unlike apply_auth_response, a successful check touches neither the token nor the connection
// status, so it can run while a tunnel is up. A refusal for a reason other than a missing
// subscription changes nothing beyond the subscription fields, but the state is still saved.
std::expected<void, AppError> store_session_check(const TunnelContext& ctx, AppState& state,
                                                  const AuthResponse& response) {
  return change_and_save(ctx, state, [&](ClientCache& cache) {
    apply_user_subscription(cache, response);
    if (response.ok) {
      cache.lastSessionCheckAt = unix_seconds_text(ctx.clock.unix_millis());
      cache.lastError.reset();
    } else if (response.reason && *response.reason == kNoActiveSubscription) {
      cache.connectionStatus = ConnectionStatus::Expired;
      cache.vpnConfig.reset();
    }
  });
}

// A refused request leaves the earlier config and its transport in place and records only the
// status and the text.
std::expected<void, AppError> store_vpn_config(const TunnelContext& ctx, AppState& state,
                                               const ConfigResponse& response) {
  return change_and_save(ctx, state, [&](ClientCache& cache) {
    if (response.ok) {
      cache.vpnConfig = response.config;
      // A JSON null would count as a present value and be sealed as the text "null" at the save,
      // so it is turned into an absent config.
      if (cache.vpnConfig && cache.vpnConfig->is_null()) cache.vpnConfig.reset();
      // Kept beside the config because reconcile_connection_state prefers it to the selected
      // transport when it records what is connected.
      cache.vpnConfigTransport = response.transport;
      cache.connectionStatus = ConnectionStatus::Idle;
      cache.lastError.reset();
    } else {
      cache.connectionStatus = ConnectionStatus::Error;
      cache.lastError = refusal_text(response.reason, response.error);
    }
  });
}

std::expected<ClientCache, AppError> select_connection_in_state(const TunnelContext& ctx,
                                                                AppState& state,
                                                                TransportSelection transport,
                                                                NodeSelection node) {
  // The status test, the change and the save share one lock, so no other state operation can alter
  // the status between them. The helpers in state_access.hpp do not fit, as their change cannot
  // refuse.
  return state.locked([&](ClientCache& cache) -> std::expected<ClientCache, AppError> {
    switch (cache.connectionStatus) {
      case ConnectionStatus::Connecting:
      case ConnectionStatus::Connected:
      case ConnectionStatus::Disconnecting:
        return std::unexpected(detail::error(
            "DISCONNECT_REQUIRED", "Disconnect Kivo VPN before changing connection settings"));
      default:
        break;
    }
    cache.selectedTransport = std::move(transport);
    cache.selectedNode = std::move(node);
    // The stored config was fetched under the earlier selection, so it goes together with its
    // transport. The status returns to Idle, even from Error or Expired.
    cache.vpnConfig.reset();
    cache.vpnConfigTransport.reset();
    cache.connectionStatus = ConnectionStatus::Idle;
    if (auto saved = save_state(ctx, cache); !saved) return std::unexpected(saved.error());
    return cache;
  });
}

// There is no status test as in select_connection_in_state: the mode is recorded even while
// connected.
std::expected<ClientCache, AppError> set_tunnel_mode_in_state(const TunnelContext& ctx,
                                                              AppState& state, TunnelMode mode) {
  return change_save_and_copy(ctx, state, [&](ClientCache& cache) { cache.tunnelMode = mode; });
}

// `status` is stored as the caller gives it; nothing here checks that it is Connected.
std::expected<void, AppError> record_connected(const TunnelContext& ctx, AppState& state,
                                               ConnectionStatus status, Transport transport,
                                               std::optional<std::string> node_label) {
  return change_and_save(ctx, state, [&](ClientCache& cache) {
    cache.connectionStatus = status;
    cache.connectedTransport = transport;
    cache.connectedNode = std::move(node_label);
    cache.lastError.reset();
  });
}

// The message is not permanent: reconcile_connection_state clears it once it learns whether a
// tunnel is running, and turns Error into Idle if none is.
std::expected<void, AppError> record_connect_failure(const TunnelContext& ctx, AppState& state,
                                                     std::string message) {
  return change_and_save(ctx, state, [&](ClientCache& cache) {
    cache.connectionStatus = ConnectionStatus::Error;
    cache.connectedTransport.reset();
    cache.connectedNode.reset();
    cache.lastError = std::move(message);
  });
}

// The connected transport and node stay recorded until record_tunnel_stopped clears them.
std::expected<void, AppError> mark_disconnecting(const TunnelContext& ctx, AppState& state) {
  return change_and_save(ctx, state, [](ClientCache& cache) {
    cache.connectionStatus = ConnectionStatus::Disconnecting;
  });
}

// Unlike record_connected, this leaves lastError alone, so an earlier message outlives the stop.
std::expected<void, AppError> record_tunnel_stopped(const TunnelContext& ctx, AppState& state,
                                                    ConnectionStatus status) {
  return change_and_save(ctx, state, [&](ClientCache& cache) {
    cache.connectionStatus = status;
    cache.connectedTransport.reset();
    cache.connectedNode.reset();
  });
}

// The lock is held throughout, including while the service and the proxy are queried, so other
// state operations wait for it. A failed save in either step returns the error instead of the
// copy, though the changes stay in memory.
std::expected<ClientCache, AppError> reconciled_client_cache(const TunnelContext& ctx,
                                                             AppState& state) {
  return state.locked([&](ClientCache& cache) -> std::expected<ClientCache, AppError> {
    if (auto reconciled = reconcile_connection_state(ctx, cache); !reconciled) {
      return std::unexpected(reconciled.error());
    }
    // Reconciliation saves its own changes, so this save is needed only when a rule changed. A
    // poll that finds nothing new does not rewrite the file.
    if (sync_catalog_rules(ctx, cache)) {
      if (auto saved = save_state(ctx, cache); !saved) return std::unexpected(saved.error());
    }
    return cache;
  });
}

// Touches no state: an accepted response passes through, a refused one becomes an error. The fixed
// sentence appears only when both reason and error are absent; an empty reason is present and
// gives an empty message.
std::expected<RedeemResponse, AppError> check_redeem_response(RedeemResponse response) {
  if (response.ok) return response;
  return std::unexpected(detail::error(
      "REDEEM_REJECTED",
      refusal_text(response.reason, response.error).value_or("The code could not be redeemed")));
}

// Only judges the response, with the same choice of text as check_redeem_response; recording it is
// left to store_auth_response.
std::expected<void, AppError> check_post_redemption_auth(const AuthResponse& response) {
  if (response.ok) return {};
  return std::unexpected(
      detail::error("POST_REDEMPTION_AUTH_FAILED", refusal_text(response.reason, response.error)
                                                       .value_or("The subscription could not "
                                                                 "be refreshed")));
}

}  // namespace kivo::client
