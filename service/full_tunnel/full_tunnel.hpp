#pragma once
// Full mode: the routes, address and DNS that send all IPv4 traffic into the tunnel (and taking
// them away again), and the HTTPS probes that check the tunnel carries traffic.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.hpp"
#include "common/records.hpp"
#include "common/runtime_folder.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::service {

// ------------------------------------------------------------------------------------------------
// Full-tunnel routing with Windows' own tools: host routes that keep the VPN server, the back end
// and the public resolvers on the physical default route, the adapter's address and DNS, and two
// half-default routes through the adapter; and taking all of it away again.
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

// Sets up the full tunnel for a session whose Xray runs as `xray`, recording the host routes it
// adds in the connect's judged runtime folder. Stops at the first failure and undoes nothing: the
// caller stops the engines and restores the routing.
std::expected<void, std::string> configure_full_tunnel(const ServiceContext& ctx,
                                                       const platform::Directory& runtime,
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

// Deletes the half routes through the tunnel's gateway (never another VPN's) and every host route
// the service may have added; never fails. It asks the routing table first and runs route only
// for routes that are there, so with no tunnel route it starts no tool. The record of the host
// routes is read only when the runtime folder is the service's own (the caller's judgement).
void restore_routing(const ServiceContext& ctx, const RuntimeFolder& runtime);
// The same on a routing table the caller has just read (none: it could not be read), so a status
// that already looked at the table does not ask for it twice.
void restore_routing(const ServiceContext& ctx, const RuntimeFolder& runtime,
                     std::optional<std::vector<platform::Ipv4Route>> table);

void push_unique(std::vector<std::string>& list, std::string_view text);

// The default route query's answer (JSON object, or an array whose first element is one).
std::optional<DefaultRoute> parse_default_route(std::string_view output);
// The index of the first "Xray Tunnel" line of route print's interface list.
std::optional<std::string> xray_tunnel_interface_index(std::string_view route_print);

// ------------------------------------------------------------------------------------------------
// HTTPS probes through Xray's probe inbound once the full-tunnel routes are in place. A failure
// carries snapshots of the routing table, so a report shows why the tunnel did not carry traffic.

inline constexpr std::string_view kProbeFailedPrefix = "XRAY_PROXY_PROBE_FAILED: ";
inline constexpr std::string_view kProbeInboundAddress = "127.0.0.1:18089";
inline constexpr std::string_view kProbeTimeoutExplanation =
    "Xray local proxy accepted the probe, but the HTTPS probe timed out after full-tunnel routes "
    "were installed. This usually points to a client routing/full-tunnel conflict, a competing VPN "
    "filter, or a route exception that Windows is not applying to Xray egress.";

// Waits for the probe inbound of the Xray process `xray_pid`, then fetches each built-in target
// through it. `server_host` is the request's server.host. A listener of another process on the
// inbound's port fails the probe before anything is sent there.
std::expected<void, std::string> probe_full_tunnel(const ServiceContext& ctx,
                                                   std::string_view server_host,
                                                   std::uint32_t xray_pid);

// The curl.exe arguments for one target.
std::vector<std::string> probe_arguments(const settings::ProbeTarget& target,
                                         std::string_view inbound = kProbeInboundAddress);

// The first 80 lines that are not blank, joined with line feeds.
std::string head_lines(std::string_view text);

}  // namespace kivo::service
