/*
 * Defines the fixed network values of the service as views over string literals.
 */
#include "common/common.hpp"

namespace kivo::service::settings {

const std::string_view tunnel_gateway = "172.19.0.1";
const std::string_view tunnel_mask = "255.255.255.252";
const std::string_view tunnel_gateway_prefix = "172.19.0.1/30";

const std::string_view primary_dns_resolver = "1.1.1.1";
const std::string_view secondary_dns_resolver = "8.8.8.8";
const std::string_view control_plane_host = "api.kivovpn.com";

// Repeats both resolver addresses above as literals; nothing ties them together.
const std::array<std::string_view, 3> fixed_exception_addresses{"1.1.1.1", "8.8.8.8", "1.0.0.1"};
const std::string_view wildcard_dns_suffix = ".sslip.io";

const std::array<ProbeTarget, 2> probe_targets{{
    {"cloudflare-trace", "www.cloudflare.com", "104.16.124.96",
     "https://www.cloudflare.com/cdn-cgi/trace"},
    {"youtube-204", "www.youtube.com", "142.250.185.78", "https://www.youtube.com/generate_204"},
}};

}  // namespace kivo::service::settings
