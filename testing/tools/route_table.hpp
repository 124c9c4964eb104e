#pragma once
// The routing table the stand-in route tools keep in a file, one "destination mask gateway" line
// per row, changed as Windows' route changes its table:
//
//   route add DEST mask MASK GATEWAY ...     adds the row; refused when that very row is there
//   route delete DEST [mask MASK [GATEWAY]]  deletes the rows that match what is given: without a
//                                            gateway every row of the destination (and mask)
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kivo_standin {

struct Route {
  std::string destination, mask, gateway;
};

inline std::vector<Route> load_routes(const std::string& file) {
  std::vector<Route> routes;
  std::ifstream in(file, std::ios::binary);
  Route r;
  while (in >> r.destination >> r.mask >> r.gateway) routes.push_back(r);
  return routes;
}

inline void save_routes(const std::string& file, const std::vector<Route>& routes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& r : routes) out << r.destination << ' ' << r.mask << ' ' << r.gateway << '\n';
}

// route add and route delete on the table file; any other call changes nothing and succeeds.
inline int change_routes(const std::string& file, const std::vector<std::string>& args) {
  std::vector<Route> routes = load_routes(file);
  if (args.size() >= 5 && args[0] == "add" && args[2] == "mask") {
    for (const auto& r : routes) {
      if (r.destination == args[1] && r.mask == args[3] && r.gateway == args[4]) {
        std::printf("The route addition failed: The object already exists.\n");
        return 1;
      }
    }
    routes.push_back({args[1], args[3], args[4]});
    save_routes(file, routes);
    return 0;
  }
  if (args.size() >= 2 && args[0] == "delete") {
    auto matches = [&](const Route& r) {
      if (r.destination != args[1]) return false;
      if (args.size() >= 4 && args[2] == "mask" && r.mask != args[3]) return false;
      return args.size() < 5 || r.gateway == args[4];
    };
    std::vector<Route> kept;
    for (const auto& r : routes) {
      if (!matches(r)) kept.push_back(r);
    }
    save_routes(file, kept);
    if (kept.size() == routes.size()) {
      std::printf("The route deletion failed: Element not found.\n");
      return 1;
    }
    return 0;
  }
  return 0;
}

}  // namespace kivo_standin
