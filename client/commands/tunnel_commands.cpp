// The connect routine and the tunnel commands.
#include "kivo/commands/tunnel_commands.hpp"

#include <utility>

#include "kivo/tunnel/connect_plan.hpp"
#include "kivo/tunnel/state_operations.hpp"
#include "kivo/tunnel/tunnel_service.hpp"
#include "kivo/tunnel/tunnel_start.hpp"
#include "kivo/tunnel/xray_proxy.hpp"

namespace kivo::client {

std::expected<TunnelStatus, AppError> connect_from_state(const CommandContext& ctx,
                                                         AppState& state) {
  auto plan = plan_connect(ctx.tunnel, state);
  if (!plan) return std::unexpected(plan.error());
  const Transport transport = plan->transport;
  std::optional<std::string> node_label = plan->node_label;

  std::expected<TunnelStatus, AppError> outcome =
      transport == Transport::Wg ? std::unexpected(backend_unavailable_error(std::move(*plan)))
                                 : start_tunnel(ctx.tunnel, std::move(*plan));
  if (outcome) {
    // A failed record is the answer although the tunnel is up.
    if (auto recorded =
            record_connected(ctx.tunnel, state, outcome->status, transport, std::move(node_label));
        !recorded) {
      return std::unexpected(recorded.error());
    }
    return outcome;
  }
  if (auto recorded = record_connect_failure(ctx.tunnel, state, outcome.error().message);
      !recorded) {
    return std::unexpected(recorded.error());
  }
  return outcome;
}

std::expected<TunnelStatus, AppError> connect_tunnel(const CommandContext& ctx, AppState& state) {
  return connect_from_state(ctx, state);
}

std::expected<TunnelStatus, AppError> reapply_split_tunnel_policy(const CommandContext& ctx,
                                                                  AppState& state) {
  auto split = is_connected_in_split_mode(state);
  if (!split) return std::unexpected(split.error());
  if (!*split) {
    return std::unexpected(
        app_error_new("SPLIT_POLICY_REAPPLY_UNAVAILABLE",
                      "Split policy can only be refreshed while connected in split mode"));
  }
  return connect_from_state(ctx, state);
}

std::expected<TunnelStatus, AppError> disconnect_tunnel(const CommandContext& ctx,
                                                        AppState& state) {
  if (auto marked = mark_disconnecting(ctx.tunnel, state); !marked) {
    return std::unexpected(marked.error());
  }
  // The service's reply and every failure on the way are dropped: the answer is ours. The legacy
  // proxy is stopped only after the service command succeeded.
  TunnelStatus answer{ConnectionStatus::Idle, std::string(kTunnelStoppedMessage)};
  if (auto location = locate_tunnel_service(ctx.tunnel)) {
    if (run_tunnel_service_command(ctx.tunnel, *location, {"disconnect"})) {
      if (auto xray = find_xray_binary(ctx.tunnel)) {
        if (auto stopped = stop_xray(ctx.tunnel, *xray)) answer = std::move(*stopped);
      }
    }
  }
  if (auto recorded = record_tunnel_stopped(ctx.tunnel, state, answer.status); !recorded) {
    return std::unexpected(recorded.error());
  }
  return answer;
}

TunnelStatus get_tunnel_status(const CommandContext& ctx) {
  const TunnelStatus not_installed{ConnectionStatus::Idle,
                                   std::string(kTunnelBackendNotInstalledMessage)};
  // The proxy setting first, whatever the service will say: a "connected" service tunnel may be
  // another user's, and its listeners on the local ports are not ours.
  auto legacy = keep_system_proxy_own(ctx.tunnel);
  auto location = locate_tunnel_service(ctx.tunnel);
  if (!location) return not_installed;
  auto service = query_product_tunnel_status(ctx.tunnel, *location);
  if (!service) return not_installed;
  if (is_own_connected_tunnel(*service)) return std::move(*service);
  // Any other service status (an "error", another user's tunnel) is never shown: the legacy
  // proxy's is, as reconciliation takes it.
  auto xray = find_xray_binary(ctx.tunnel);
  if (!xray) return not_installed;
  if (!legacy) legacy = xray_status(ctx.tunnel, *xray);
  if (!*legacy) return not_installed;
  return std::move(**legacy);
}

}  // namespace kivo::client
