// Stand-in for the engine programs. It takes the real command lines:
//   xray.exe run -config <file>
//   tuic.exe -c <file>
//   hysteria.exe client -c <file> --disable-update-check
// reads the configuration, writes a line to standard output and one to standard error (as Xray also
// one to each log its configuration names), and listens on the loopback ports the configuration
// names (Xray: every inbound with listen and port; TUIC: local.server; Hysteria2: socks5.listen),
// accepting and closing connections, until it is ended. On POSIX an Xray with a TUN inbound makes
// the adapter that the stand-in route print shows while it lives (testing/service-tools/
// tun_adapter.hpp).
//
// A test steers it with the environment variable KIVO_STANDIN_XRAY, KIVO_STANDIN_TUIC or
// KIVO_STANDIN_HYSTERIA (the one for the engine being run):
//   exit=N        print "<engine> stand-in failing on purpose" to standard error, exit with code N
//   quiet-exit=N  exit with code N without writing anything
//   no-listen     stay up but open no port
// It ends by itself after KIVO_STANDIN_LIFETIME seconds (default 120) so a failed test leaves
// nothing running for long.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../service-tools/tun_adapter.hpp"
#endif

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) {
  closesocket(s);
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) {
  ::close(s);
}
#endif

struct Endpoint {
  std::string host;
  int port = 0;
};

bool parse_endpoint(const std::string& text, Endpoint& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out.host = text.substr(0, colon);
  out.port = std::atoi(text.c_str() + colon + 1);
  return out.port > 0;
}

std::vector<Endpoint> listen_endpoints(const std::string& engine, const nlohmann::json& config) {
  std::vector<Endpoint> out;
  if (engine == "xray") {
    for (const auto& inbound : config.value("inbounds", nlohmann::json::array())) {
      if (inbound.contains("listen") && inbound.contains("port") && inbound["port"].is_number()) {
        out.push_back({inbound["listen"].get<std::string>(), inbound["port"].get<int>()});
      }
    }
  } else {
    std::string text;
    if (engine == "tuic" && config.contains("local")) text = config["local"].value("server", "");
    if (engine == "hysteria" && config.contains("socks5"))
      text = config["socks5"].value("listen", "");
    Endpoint e;
    if (parse_endpoint(text, e)) out.push_back(e);
  }
  return out;
}

#ifndef _WIN32
bool has_tun_inbound(const nlohmann::json& config) {
  for (const auto& inbound : config.value("inbounds", nlohmann::json::array())) {
    if (inbound.is_object() && inbound.value("protocol", nlohmann::json()) == "tun") return true;
  }
  return false;
}
#endif

Socket listen_on(const Endpoint& e) {
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return kNoSocket;
#ifndef _WIN32
  // Connections this closes leave TIME_WAIT behind; the next stand-in must still get the port.
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(e.port));
  if (inet_pton(AF_INET, e.host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    close_socket(s);
    return kNoSocket;
  }
  return s;
}

void accept_forever(Socket s) {
  for (;;) {
    Socket c = ::accept(s, nullptr, nullptr);
    if (c == kNoSocket) return;
    close_socket(c);
  }
}

std::string engine_name(int argc, char** argv, std::string& config_path) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "run" && a[1] == "-config") {
    config_path = a[2];
    return "xray";
  }
  if (a.size() == 2 && a[0] == "-c") {
    config_path = a[1];
    return "tuic";
  }
  if (a.size() == 4 && a[0] == "client" && a[1] == "-c" && a[3] == "--disable-update-check") {
    config_path = a[2];
    return "hysteria";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  std::string engine = engine_name(argc, argv, config_path);
  if (engine.empty()) {
    std::fprintf(stderr, "stand-in engine: unexpected command line\n");
    return 2;
  }
  std::string upper = engine;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* steer_env = std::getenv(("KIVO_STANDIN_" + upper).c_str());
  std::string steer = steer_env ? steer_env : "";
  if (steer.rfind("quiet-exit=", 0) == 0) return std::atoi(steer.c_str() + 11);

  std::ifstream in(config_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto config = nlohmann::json::parse(text.str(), nullptr, false);
  if (!in || config.is_discarded()) {
    std::fprintf(stderr, "%s stand-in: cannot read config %s\n", engine.c_str(),
                 config_path.c_str());
    return 3;
  }
  std::printf("%s stand-in started with %s\n", engine.c_str(), config_path.c_str());
  std::fflush(stdout);
  if (steer.rfind("exit=", 0) == 0) {
    std::fprintf(stderr, "%s stand-in failing on purpose\n", engine.c_str());
    return std::atoi(steer.c_str() + 5);
  }
  std::fprintf(stderr, "%s stand-in running\n", engine.c_str());
  std::fflush(stderr);
  // Xray opens the logs its configuration names for appending, creating them when missing.
  if (engine == "xray" && config.contains("log") && config["log"].is_object()) {
    for (const char* key : {"access", "error"}) {
      const auto& file = config["log"].value(key, nlohmann::json());
      if (file.is_string()) {
        std::ofstream log(file.get<std::string>(), std::ios::app);
        log << "xray stand-in " << key << " log\n";
      }
    }
  }

#ifndef _WIN32
  if (engine == "xray" && has_tun_inbound(config)) {
    const char* routes = std::getenv("KIVO_STANDIN_ROUTE_STATE");
    kivo_standin::record_tun_adapter(routes ? routes : "");
  }
#endif

#ifdef _WIN32
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
  if (steer != "no-listen") {
    for (const auto& e : listen_endpoints(engine, config)) {
      Socket s = listen_on(e);
      if (s == kNoSocket) {
        std::fprintf(stderr, "%s stand-in: cannot listen on %s:%d\n", engine.c_str(),
                     e.host.c_str(), e.port);
        return 4;
      }
      std::thread(accept_forever, s).detach();
    }
  }
  const char* lifetime_env = std::getenv("KIVO_STANDIN_LIFETIME");
  int lifetime = lifetime_env ? std::atoi(lifetime_env) : 120;
  std::this_thread::sleep_for(std::chrono::seconds(lifetime));
  std::_Exit(0);
}
