#pragma once
// The three operations the service performs for its callers: connect, disconnect and status.
#include <expected>
#include <filesystem>
#include <string>

#include "kivo/platform/clock.hpp"
#include "kivo/service/context.hpp"
#include "kivo/service/records.hpp"

namespace kivo::service {

inline constexpr std::string_view kXrayTunLabel = "Xray TUN";

// Brings the tunnel up from a connect request file; a new connect replaces any earlier session.
// Error: the failing step's text, after that step's own undo.
std::expected<TunnelStatus, std::string> connect_product_tunnel(
    const ServiceContext& ctx, const std::filesystem::path& request_path);

// Takes everything down; "error" only when the engines could not be stopped.
TunnelStatus disconnect_product_tunnel(const ServiceContext& ctx);

// Whether a tunnel runs; when none does, clears what a dead one left and records "idle" or the
// stored state.
TunnelStatus product_tunnel_status(const ServiceContext& ctx);

// Opens the filtering engine and removes the service's provider, sublayer and filters; nothing
// when the engine does not open.
void remove_service_wfp_objects();

// "KivoVPN-" and the milliseconds since 1970 (0 before 1970).
std::string session_name(platform::Clock& clock);

// The conflict check of connect: tasklist's process list against other VPN clients.
std::expected<void, std::string> check_conflicting_vpn(const ServiceContext& ctx);

}  // namespace kivo::service
