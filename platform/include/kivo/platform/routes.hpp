#pragma once
// The IPv4 routing table, read without starting a tool. Windows: GetIpForwardTable2. POSIX
// stand-in: the routes that the stand-in route tool keeps in the file named by
// KIVO_STANDIN_ROUTE_STATE (one "destination mask gateway" line each); no file, no routes.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kivo::platform {

struct Ipv4Route {
  std::string destination;  // dotted decimal, "0.0.0.0"
  std::string mask;         // dotted decimal, "128.0.0.0"
  std::string gateway;      // the next hop, "0.0.0.0" for a route on the link
  friend bool operator==(const Ipv4Route&, const Ipv4Route&) = default;
};

// Error: the system's text.
std::expected<std::vector<Ipv4Route>, std::string> ipv4_routes();

}  // namespace kivo::platform
