// A connect: the tunnel service first, the legacy local proxy as the gated fallback.
#include "kivo/tunnel/tunnel_start.hpp"

#include "kivo/platform/paths.hpp"
#include "kivo/tunnel/tunnel_service.hpp"
#include "kivo/tunnel/xray_proxy.hpp"

namespace kivo::client {

bool legacy_proxy_allowed(const TunnelContext& ctx) {
  auto gate = ctx.env.get("KIVO_ENABLE_LEGACY_PROXY");
  if (gate.kind != platform::EnvValue::Kind::Set) return false;
  return gate.value == "1" || platform::ascii_iequals(gate.value, "true");
}

std::expected<TunnelStatus, AppError> start_tunnel(const TunnelContext& ctx, ConnectPlan plan) {
  auto location = locate_tunnel_service(ctx);
  std::expected<TunnelStatus, AppError> service =
      location ? request_product_tunnel_connect(
                     ctx, *location,
                     ProductTunnelRequest{plan.tunnel_mode, plan.transport, plan.config,
                                          SplitTunnelPolicy{plan.rules}})
               : std::unexpected(location.error());
  if (service || !legacy_proxy_allowed(ctx)) return service;
  // The service path's error is dropped: the legacy start's own outcome is the result.
  return start_legacy_proxy(ctx, plan);
}

}  // namespace kivo::client
