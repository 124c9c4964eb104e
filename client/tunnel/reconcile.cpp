// Reconciliation of the recorded connection state with the tunnel service and the legacy proxy.
#include "kivo/tunnel/reconcile.hpp"

#include "kivo/tunnel/connect_plan.hpp"
#include "kivo/tunnel/state_file.hpp"
#include "kivo/tunnel/tunnel_service.hpp"
#include "kivo/tunnel/xray_proxy.hpp"

namespace kivo::client {
namespace {

// "connected" or "idle" as the service, else the legacy proxy (`legacy`, when it was asked
// already), reports it; none when it cannot be learned. A service tunnel that another local user
// connected counts as no service tunnel at all.
std::optional<ConnectionStatus> reported_status(
    const TunnelContext& ctx, std::optional<std::expected<TunnelStatus, AppError>> legacy) {
  auto location = locate_tunnel_service(ctx);
  if (!location) return std::nullopt;
  auto service = query_product_tunnel_status(ctx, *location);
  if (!service) return std::nullopt;
  if (is_own_connected_tunnel(*service)) return ConnectionStatus::Connected;
  if (!legacy) legacy = legacy_proxy_status(ctx);
  if (!*legacy) return std::nullopt;
  return (*legacy)->status == ConnectionStatus::Connected ? ConnectionStatus::Connected
                                                          : ConnectionStatus::Idle;
}

}  // namespace

std::expected<void, AppError> reconcile_connection_state(const TunnelContext& ctx,
                                                         ClientCache& cache) {
  // The proxy setting first, whatever the service will say: a "connected" service tunnel may be
  // another user's, and its listeners on the local ports are not ours.
  const auto reported = reported_status(ctx, keep_system_proxy_own(ctx));
  if (!reported) return {};

  if (*reported == ConnectionStatus::Connected) {
    std::optional<Transport> transport = cache.vpnConfigTransport;
    if (!transport) transport = cache.selectedTransport.transport;
    auto label = connected_node_label(cache);
    const bool in_line = cache.connectionStatus == ConnectionStatus::Connected &&
                         !cache.lastError && cache.connectedTransport == transport &&
                         cache.connectedNode == label;
    cache.connectionStatus = ConnectionStatus::Connected;
    cache.connectedTransport = transport;
    cache.connectedNode = std::move(label);
    cache.lastError.reset();
    if (in_line) return {};
    return save_state(ctx, cache);
  }

  // Nothing runs: a Windows proxy still pointing at the local proxy was put back above.
  if (cache.connectionStatus != ConnectionStatus::Connected &&
      cache.connectionStatus != ConnectionStatus::Error) {
    return {};
  }
  cache.connectionStatus = ConnectionStatus::Idle;
  cache.connectedTransport.reset();
  cache.connectedNode.reset();
  cache.lastError.reset();
  return save_state(ctx, cache);
}

}  // namespace kivo::client
