/*
 * Defines the tunnel's addresses, the DNS resolvers and the control host.
 */
#include "kivo/service/settings.hpp"

namespace kivo::service::settings {

const std::string_view tunnel_gateway = "172.19.0.1";
const std::string_view tunnel_mask = "255.255.255.252";
const std::string_view tunnel_gateway_prefix = "172.19.0.1/30";

const std::string_view primary_dns_resolver = "1.1.1.1";
const std::string_view secondary_dns_resolver = "8.8.8.8";
const std::string_view control_plane_host = "api.kivovpn.com";

}  // namespace kivo::service::settings
