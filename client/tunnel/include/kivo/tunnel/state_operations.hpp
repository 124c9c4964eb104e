#pragma once
// The state operations behind the commands: each takes the AppState lock, reads or changes the
// ClientCache, saves the state file while it still holds the lock when it changed it, and
// releases the lock. A poisoned lock gives "LOCK_POISONED" and changes nothing; a failed save is
// the operation's error and leaves the change in memory.
#include <expected>
#include <optional>
#include <string>

#include "kivo/model/account.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/tunnel/app_state.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

// "NO_ACTIVE_SUBSCRIPTION": the back end's reason for an account without a subscription.
inline constexpr std::string_view kNoActiveSubscription = "NO_ACTIVE_SUBSCRIPTION";

// A copy of the whole state; changes and saves nothing.
std::expected<ClientCache, AppError> snapshot_client_cache(AppState& state);
// The stored session token, or none (no error).
std::expected<std::optional<std::string>, AppError> current_session_token(AppState& state);
// The token for the configuration request; "MISSING_TOKEN" "No config token is available".
std::expected<std::string, AppError> config_token(AppState& state);
// The token for the session check; "MISSING_TOKEN" "No session token is available".
std::expected<std::string, AppError> required_session_token(AppState& state);
// True exactly when the state says "connected" in tunnel mode "split".
std::expected<bool, AppError> is_connected_in_split_mode(AppState& state);

// `connectionStatus` "authenticating"; saves.
std::expected<void, AppError> mark_authenticating(const TunnelContext& ctx, AppState& state);
// The effect of a device authentication answer on a cache (subscription, token, status,
// lastError). Never fails.
void apply_auth_response(ClientCache& cache, const AuthResponse& response);
// apply_auth_response under the lock, whatever the answer's `ok`; saves.
std::expected<void, AppError> store_auth_response(const TunnelContext& ctx, AppState& state,
                                                  const AuthResponse& response);
// The session check's answer: subscription fields; on success `lastSessionCheckAt` (whole seconds
// since 1970, "0" before it) and `lastError` cleared; "NO_ACTIVE_SUBSCRIPTION" makes the state
// "expired" and drops the cached configuration. Always saves.
std::expected<void, AppError> store_session_check(const TunnelContext& ctx, AppState& state,
                                                  const AuthResponse& response);
// The configuration answer: on success the configuration and its transport are cached and the
// state is "idle"; on refusal "error" with the answer's reason, the cache kept. Saves.
std::expected<void, AppError> store_vpn_config(const TunnelContext& ctx, AppState& state,
                                               const ConfigResponse& response);
// Stores the user's choices and drops the cached configuration; "DISCONNECT_REQUIRED" while a
// connection is being made, is up or is being taken down. Saves; answers a copy.
std::expected<ClientCache, AppError> select_connection_in_state(const TunnelContext& ctx,
                                                                AppState& state,
                                                                TransportSelection transport,
                                                                NodeSelection node);
// `tunnelMode` in any connection state; saves; answers a copy.
std::expected<ClientCache, AppError> set_tunnel_mode_in_state(const TunnelContext& ctx,
                                                              AppState& state, TunnelMode mode);
// A connect that succeeded: the returned status, the plan's transport and node label, no
// lastError. Saves.
std::expected<void, AppError> record_connected(const TunnelContext& ctx, AppState& state,
                                               ConnectionStatus status, Transport transport,
                                               std::optional<std::string> node_label);
// A connect that failed: "error", connection records cleared, lastError the message. Saves.
std::expected<void, AppError> record_connect_failure(const TunnelContext& ctx, AppState& state,
                                                     std::string message);
// `connectionStatus` "disconnecting"; saves.
std::expected<void, AppError> mark_disconnecting(const TunnelContext& ctx, AppState& state);
// After a disconnect: the given status, connection records cleared, lastError kept. Saves.
std::expected<void, AppError> record_tunnel_stopped(const TunnelContext& ctx, AppState& state,
                                                    ConnectionStatus status);
// The periodic state read: reconciles with the running tunnel, then refreshes the split rules
// from the running processes, both under the lock (held across the service exchange); saves only
// when either changed the state; answers a copy.
std::expected<ClientCache, AppError> reconciled_client_cache(const TunnelContext& ctx,
                                                             AppState& state);

// The answer unchanged when `ok`; else "REDEEM_REJECTED" with its reason, else its error, else
// "The code could not be redeemed". Takes no lock.
std::expected<RedeemResponse, AppError> check_redeem_response(RedeemResponse response);
// Nothing when `ok`; else "POST_REDEMPTION_AUTH_FAILED" with its reason, else its error, else
// "The subscription could not be refreshed". Takes no lock.
std::expected<void, AppError> check_post_redemption_auth(const AuthResponse& response);

}  // namespace kivo::client
