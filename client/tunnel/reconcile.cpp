// Reconciliation of the recorded connection state with the tunnel service and the legacy proxy.
#include "kivo/tunnel/reconcile.hpp"

#include "kivo/tunnel/connect_plan.hpp"
#include "kivo/tunnel/state_file.hpp"
#include "kivo/tunnel/system_proxy.hpp"
#include "kivo/tunnel/tunnel_service.hpp"
#include "kivo/tunnel/xray_proxy.hpp"

namespace kivo::client {
namespace {

// "connected" or "idle" as the service, else the legacy proxy, reports it; none when it cannot be
// learned.
std::optional<ConnectionStatus> reported_status(const TunnelContext& ctx) {
  auto location = locate_tunnel_service(ctx);
  if (!location) return std::nullopt;
  auto service = query_product_tunnel_status(ctx, *location);
  if (!service) return std::nullopt;
  if (service->status == ConnectionStatus::Connected) return ConnectionStatus::Connected;
  auto runtime = client_runtime_dir(ctx);
  if (!runtime) return std::nullopt;
  // The pid file is trusted for the program the look-up finds, whatever its file name.
  XrayPaths paths{{}, *runtime};
  if (auto found = find_xray_binary(ctx)) paths.xray_exe = std::move(found->xray_exe);
  auto legacy = xray_status(ctx, paths);
  if (!legacy) return std::nullopt;
  return legacy->status == ConnectionStatus::Connected ? ConnectionStatus::Connected
                                                       : ConnectionStatus::Idle;
}

}  // namespace

std::expected<void, AppError> reconcile_connection_state(const TunnelContext& ctx,
                                                         ClientCache& cache) {
  const auto reported = reported_status(ctx);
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

  // Nothing runs: a Windows proxy still pointing at the local proxy is put back.
  if (auto points = proxy_points_to_local_xray(ctx); points && *points) {
    (void)restore_system_proxy(ctx);
  }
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
