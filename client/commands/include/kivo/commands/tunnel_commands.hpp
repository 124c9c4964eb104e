#pragma once
// Bringing the tunnel up and down, and reporting it. The state lock is held only to plan and to
// record; the exchange with the tunnel service runs without it.
#include <expected>

#include "kivo/commands/command_context.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/tunnel_service.hpp"
#include "kivo/tunnel/app_state.hpp"

namespace kivo::client {

inline constexpr std::string_view kTunnelStoppedMessage = "Tunnel stopped";
inline constexpr std::string_view kTunnelBackendNotInstalledMessage =
    "Tunnel backend is not installed";

// The connect routine: plan under the lock ("connecting", saved), start the tunnel without it,
// record the outcome under the lock and answer the started status or the failure.
std::expected<TunnelStatus, AppError> connect_from_state(const CommandContext& ctx,
                                                         AppState& state);
std::expected<TunnelStatus, AppError> connect_tunnel(const CommandContext& ctx, AppState& state);
// The connect routine again, only while connected in split mode ("SPLIT_POLICY_REAPPLY_
// UNAVAILABLE" otherwise, nothing changed).
std::expected<TunnelStatus, AppError> reapply_split_tunnel_policy(const CommandContext& ctx,
                                                                  AppState& state);
// "disconnecting" (saved), the service's disconnect, then the legacy proxy's stop; answers idle
// "Xray stopped" when that stop succeeded, else idle "Tunnel stopped", and records it. Fails only
// on the lock or a save.
std::expected<TunnelStatus, AppError> disconnect_tunnel(const CommandContext& ctx, AppState& state);
// The service's status when it is "connected" with a session of this user's, else the legacy
// proxy's (so another user's tunnel reads as reconciliation takes it); idle "Tunnel backend is
// not installed" when either cannot be had. Never fails; takes no state. Like every status read,
// it restores a Windows proxy setting that names the local proxy ports while the legacy proxy does
// not serve them (keep_system_proxy_own).
TunnelStatus get_tunnel_status(const CommandContext& ctx);

}  // namespace kivo::client
