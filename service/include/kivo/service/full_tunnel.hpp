#pragma once
// Full-tunnel routing with Windows' own tools: host routes that keep the VPN server, the back end
// and the public resolvers on the physical default route, the adapter's address and DNS, and two
// half-default routes through the adapter; and taking all of it away again.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/platform/process.hpp"
#include "kivo/service/context.hpp"
#include "kivo/service/records.hpp"

namespace kivo::service {

// The only record of which host routes the service added (runtime folder, one compact JSON array).
inline constexpr std::string_view kRouteExceptionsFile = "product-route-exceptions.json";

// Exact text of the default route query run through PowerShell.
inline constexpr std::string_view kDefaultRouteQuery =
    "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Where-Object { "
    "$_.NextHop -and $_.NextHop -ne '0.0.0.0' } | Sort-Object RouteMetric,InterfaceMetric | "
    "Select-Object -First 1 -Property NextHop,ifIndex | ConvertTo-Json -Compress";

// The physical IPv4 default route: next hop and interface index as texts.
struct DefaultRoute {
  std::string next_hop;
  std::string if_index;
  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

// Sets up the full tunnel for a session whose Xray runs as `xray`. Stops at the first failure and
// undoes nothing: the caller stops the engines and restores the routing.
std::expected<void, std::string> configure_full_tunnel(const ServiceContext& ctx,
                                                       const ProductTunnelRequest& request,
                                                       std::string_view session_name,
                                                       platform::ChildProcess& xray);

// An IPv4 address text for a route host: the host itself when it is one, the dotted form of a
// dashed wildcard-DNS name, else the first IPv4 address the resolver gives.
std::optional<std::string> resolve_route_host_ipv4(const ServiceContext& ctx,
                                                   std::string_view host);

// Runs a set-up command (first word the tool); a nonzero exit is an error with the tool's output.
std::expected<void, std::string> run_network_command(const ServiceContext& ctx,
                                                     const std::vector<std::string>& words);

// Polls route print until both half routes through the adapter show.
std::expected<void, std::string> verify_full_tunnel_routes(const ServiceContext& ctx);

// Deletes the half routes and every host route the service may have added; never fails.
void restore_routing(const ServiceContext& ctx);

void push_unique(std::vector<std::string>& list, std::string_view text);

// The default route query's answer (JSON object, or an array whose first element is one).
std::optional<DefaultRoute> parse_default_route(std::string_view output);
// The index of the first "Xray Tunnel" line of route print's interface list.
std::optional<std::string> xray_tunnel_interface_index(std::string_view route_print);

}  // namespace kivo::service
