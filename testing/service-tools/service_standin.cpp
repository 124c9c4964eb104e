// Stand-in Windows tools for the service program's tests on the POSIX build; the program's file
// name says which tool it is.
//
//   route print                shows the adapter "Xray Tunnel" while a stand-in Xray of this run
//                              that was started with a TUN inbound lives (tun_adapter.hpp)
//   route print <destination>  the remembered routes to that destination
//   route add, route delete    change the table in KIVO_STANDIN_ROUTE_STATE as Windows' route
//                              does (testing/tools/route_table.hpp)
//   net session                exits with KIVO_STANDIN_NET_EXIT (default 0: an administrator)
//   sc.exe ...                 appends its arguments, one line, to KIVO_STANDIN_SC_LOG, prints
//                              "[SC] <verb> SUCCESS" and exits with KIVO_STANDIN_SC_EXIT (default
//                              0)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/route_table.hpp"
#include "tun_adapter.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

using kivo_standin::Route;

int route(const std::vector<std::string>& args) {
  const std::string state = env("KIVO_STANDIN_ROUTE_STATE");
  std::vector<Route> routes =
      state.empty() ? std::vector<Route>{} : kivo_standin::load_routes(state);
  if (args.size() == 1 && args[0] == "print") {
    std::printf(
        "===========================================================================\n"
        "Interface List\n"
        "  1...........................Software Loopback Interface 1\n");
    if (kivo_standin::tun_adapter_present(state))
      std::printf(" 42...00 00 00 00 00 00 ......Xray Tunnel\n");
    std::printf("===========================================================================\n");
    return 0;
  }
  if (args.size() == 2 && args[0] == "print") {
    std::printf(
        "IPv4 Route Table\nActive Routes:\nNetwork Destination        Netmask          "
        "Gateway       Interface  Metric\n");
    for (const auto& r : routes) {
      if (r.destination == args[1]) {
        std::printf("%17s %16s %16s %16s %5d\n", r.destination.c_str(), r.mask.c_str(),
                    r.gateway.c_str(), r.gateway.c_str(), 5);
      }
    }
    return 0;
  }
  return kivo_standin::change_routes(state, args);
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
