#pragma once
// HTTPS probes through Xray's probe inbound once the full-tunnel routes are in place. A failure
// carries snapshots of the routing table, so a report shows why the tunnel did not carry traffic.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/service/context.hpp"
#include "kivo/service/settings.hpp"

namespace kivo::service {

inline constexpr std::string_view kProbeFailedPrefix = "XRAY_PROXY_PROBE_FAILED: ";
inline constexpr std::string_view kProbeInboundAddress = "127.0.0.1:18089";
inline constexpr std::string_view kProbeTimeoutExplanation =
    "Xray local proxy accepted the probe, but the HTTPS probe timed out after full-tunnel routes "
    "were installed. This usually points to a client routing/full-tunnel conflict, a competing VPN "
    "filter, or a route exception that Windows is not applying to Xray egress.";

// Waits for the probe inbound, then fetches each built-in target through it. `server_host` is the
// request's server.host.
std::expected<void, std::string> probe_full_tunnel(const ServiceContext& ctx,
                                                   std::string_view server_host);

// The curl.exe arguments for one target.
std::vector<std::string> probe_arguments(const settings::ProbeTarget& target);

// The first 80 lines that are not blank, joined with line feeds.
std::string head_lines(std::string_view text);

}  // namespace kivo::service
