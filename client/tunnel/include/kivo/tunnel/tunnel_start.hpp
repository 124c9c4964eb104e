#pragma once
// The one place a connect turns into a running tunnel: the tunnel service first, the legacy local
// Xray proxy only when that fails and KIVO_ENABLE_LEGACY_PROXY allows it. Takes no lock.
#include <expected>

#include "kivo/model/app_error.hpp"
#include "kivo/model/tunnel_service.hpp"
#include "kivo/tunnel/connect_plan.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

// Asks the tunnel service to connect with the plan's mode, transport, configuration and rules;
// when that fails in any way and the legacy proxy is allowed, the legacy start's status or error
// is the result instead. The node label is not used.
std::expected<TunnelStatus, AppError> start_tunnel(const TunnelContext& ctx, ConnectPlan plan);
// KIVO_ENABLE_LEGACY_PROXY is exactly "1" or "true" in any ASCII letter case.
bool legacy_proxy_allowed(const TunnelContext& ctx);

}  // namespace kivo::client
