// Stand-in Windows tools for the service program's tests on the POSIX build; the program's file
// name says which tool it is.
//
//   route print                shows the adapter "Xray Tunnel" while a process named xray.exe runs
//   route print <destination>  the remembered routes to that destination
//   route add <dest> mask <mask> <gateway> ...      remembered in KIVO_STANDIN_ROUTE_STATE;
//                                                  refused when that very row is there
//   route delete <dest> [mask <mask> [<gateway>]]  forgotten, only those that match: without a
//                                                  gateway every row of the destination (and mask)
//   net session                exits with KIVO_STANDIN_NET_EXIT (default 0: an administrator)
//   sc.exe ...                 appends its arguments, one line, to KIVO_STANDIN_SC_LOG, prints
//                              "[SC] <verb> SUCCESS" and exits with KIVO_STANDIN_SC_EXIT (default
//                              0)
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool xray_running() {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* d = readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::ifstream comm(std::string("/proc/") + d->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "xray.exe") {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

struct Route {
  std::string dest, mask, gateway;
};

std::vector<Route> load_routes(const std::string& file) {
  std::vector<Route> routes;
  std::ifstream in(file);
  Route r;
  while (in >> r.dest >> r.mask >> r.gateway) routes.push_back(r);
  return routes;
}

void save_routes(const std::string& file, const std::vector<Route>& routes) {
  std::ofstream out(file, std::ios::trunc);
  for (const auto& r : routes) out << r.dest << ' ' << r.mask << ' ' << r.gateway << '\n';
}

int route(const std::vector<std::string>& args) {
  const std::string state = env("KIVO_STANDIN_ROUTE_STATE");
  std::vector<Route> routes = state.empty() ? std::vector<Route>{} : load_routes(state);
  if (args.size() == 1 && args[0] == "print") {
    std::printf(
        "===========================================================================\n"
        "Interface List\n"
        "  1...........................Software Loopback Interface 1\n");
    if (xray_running()) std::printf(" 42...00 00 00 00 00 00 ......Xray Tunnel\n");
    std::printf("===========================================================================\n");
    return 0;
  }
  if (args.size() == 2 && args[0] == "print") {
    std::printf(
        "IPv4 Route Table\nActive Routes:\nNetwork Destination        Netmask          "
        "Gateway       Interface  Metric\n");
    for (const auto& r : routes) {
      if (r.dest == args[1]) {
        std::printf("%17s %16s %16s %16s %5d\n", r.dest.c_str(), r.mask.c_str(), r.gateway.c_str(),
                    r.gateway.c_str(), 5);
      }
    }
    return 0;
  }
  if (args.size() >= 5 && args[0] == "add" && args[2] == "mask") {
    for (const auto& r : routes) {
      if (r.dest == args[1] && r.mask == args[3] && r.gateway == args[4]) {
        std::printf("The route addition failed: The object already exists.\n");
        return 1;
      }
    }
    routes.push_back({args[1], args[3], args[4]});
    if (!state.empty()) save_routes(state, routes);
    return 0;
  }
  if (args.size() >= 2 && args[0] == "delete") {
    std::vector<Route> kept;
    bool found = false;
    auto matches = [&](const Route& r) {
      if (r.dest != args[1]) return false;
      if (args.size() >= 4 && args[2] == "mask" && r.mask != args[3]) return false;
      return args.size() < 5 || r.gateway == args[4];
    };
    for (const auto& r : routes) {
      if (matches(r)) {
        found = true;
      } else {
        kept.push_back(r);
      }
    }
    if (!state.empty()) save_routes(state, kept);
    if (!found) {
      std::printf("The route deletion failed: Element not found.\n");
      return 1;
    }
    return 0;
  }
  return 0;
}

int sc(const std::vector<std::string>& args) {
  if (std::string log = env("KIVO_STANDIN_SC_LOG"); !log.empty()) {
    std::ofstream out(log, std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) out << (i ? "|" : "") << args[i];
    out << '\n';
  }
  std::string verb = args.empty() ? "" : args[0];
  int code = std::atoi(env("KIVO_STANDIN_SC_EXIT").c_str());
  if (code == 0) {
    std::printf("[SC] %s SUCCESS\n", verb.c_str());
  } else {
    std::printf("[SC] %s FAILED %d\n", verb.c_str(), code);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string name = self.substr(self.find_last_of('/') + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (name == "route") return route(args);
  if (name == "net")
    return args.size() == 1 && args[0] == "session"
               ? std::atoi(env("KIVO_STANDIN_NET_EXIT").c_str())
               : 1;
  if (name == "sc.exe") return sc(args);
  std::fprintf(stderr, "unknown stand-in tool %s\n", name.c_str());
  return 1;
}
