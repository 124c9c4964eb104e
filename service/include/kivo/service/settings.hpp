#pragma once
// Built-in network settings of the tunnel service: the one place for every value the service has
// built in rather than reading it from a request. Group new settings by what uses them.
#include <string_view>

namespace kivo::service::settings {

// --- The tunnel's own addresses -----------------------------------------------------------------
extern const std::string_view tunnel_gateway;         // the TUN gateway and adapter address
extern const std::string_view tunnel_mask;            // the adapter's mask
extern const std::string_view tunnel_gateway_prefix;  // the TUN inbound's gateway

// --- DNS and the back end: the TUN inbound, the DNS-over-HTTPS server, route exceptions --------
extern const std::string_view primary_dns_resolver;
extern const std::string_view secondary_dns_resolver;
// Host of the back end (the client's default API origin), always routed outside the tunnel.
extern const std::string_view control_plane_host;

}  // namespace kivo::service::settings
