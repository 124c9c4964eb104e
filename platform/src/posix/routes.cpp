// The stand-in routing table: what the stand-in route tool remembers.
#include "kivo/platform/routes.hpp"

#include <cstdlib>
#include <fstream>

namespace kivo::platform {

std::expected<std::vector<Ipv4Route>, std::string> ipv4_routes() {
  std::vector<Ipv4Route> routes;
  const char* state = std::getenv("KIVO_STANDIN_ROUTE_STATE");
  if (state == nullptr || *state == '\0') return routes;
  std::ifstream in(state);
  Ipv4Route route;
  while (in >> route.destination >> route.mask >> route.gateway) routes.push_back(route);
  return routes;
}

}  // namespace kivo::platform
