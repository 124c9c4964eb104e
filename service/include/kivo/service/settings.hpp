#pragma once
// Built-in network settings of the tunnel service: the one place for every value the service has
// built in rather than reading it from a request. Group new settings by what uses them.
#include <array>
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

// --- Full-tunnel route exceptions ---------------------------------------------------------------
// Host routes that restore_routing always deletes, whether or not the exception file lists them.
extern const std::array<std::string_view, 3> fixed_exception_addresses;
// Suffix of a public wildcard-DNS service: "1-2-3-4" + suffix names 1.2.3.4, so such a server host
// needs no look-up.
extern const std::string_view wildcard_dns_suffix;

// --- Full-tunnel probes: HTTPS addresses fetched through Xray's probe inbound -----------------
struct ProbeTarget {
  std::string_view label;           // short name in messages
  std::string_view host;            // host of the URL
  std::string_view pinned_address;  // IPv4 address curl uses for the host instead of a look-up
  std::string_view url;             // HTTPS on port 443
};
// Tried in this order: a content-delivery network's trace page, then a video site's
// connectivity check (204, empty body).
extern const std::array<ProbeTarget, 2> probe_targets;

}  // namespace kivo::service::settings
