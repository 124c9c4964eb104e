// Name resolution and TCP checks through Winsock.
#include "kivo/platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "kivo/platform/files.hpp"
#include "wide.hpp"

namespace kivo::platform {
namespace {

// Converts between host or address text and Winsock addresses, and tests whether a TCP connection
// can be opened. The two converters carry every address across: SocketAddress holds the ip as text
// and the port in host byte order, while the sockaddr forms use network order. Resolving and both
// connection tests first make sure Winsock has started and give up if it has not. The tests report
// only success or failure, and their socket is closed on return.
SocketAddress from_sockaddr(const sockaddr* sa) {
  SocketAddress out;
  // Zeroed, so a failed conversion yields an empty ip rather than stray characters.
  wchar_t text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    InetNtopW(AF_INET6, &in6->sin6_addr, text, INET6_ADDRSTRLEN);
    out.port = ntohs(in6->sin6_port);
    out.v6 = true;
  } else {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    InetNtopW(AF_INET, &in4->sin_addr, text, INET6_ADDRSTRLEN);
    out.port = ntohs(in4->sin_port);
  }
  out.ip = win32::narrow(text);
  return out;
}

// False when the text is not a numeric address of the family that v6 selects; resolve_host relies
// on this to tell numbers from names.
bool to_sockaddr(const SocketAddress& address, sockaddr_storage& storage, int& length) {
  storage = {};
  const std::wstring ip = win32::widen(address.ip);
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    length = sizeof(sockaddr_in6);
    return InetPtonW(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(address.port);
  length = sizeof(sockaddr_in);
  return InetPtonW(AF_INET, ip.c_str(), &in4->sin_addr) == 1;
}

// Sole owner of its socket: a copy would close the same handle twice.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

}  // namespace

// The static is initialised once, even with concurrent callers, and a failed start is remembered
// rather than retried.
bool ensure_sockets() {
  // Never cleaned up: other threads may use sockets until the process ends.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_host(std::string_view host,
                                                                    std::uint16_t port) {
  if (!ensure_sockets()) return std::unexpected(system_error_text(WSASYSNOTREADY));
  const std::wstring wide_host = win32::widen(host);
  // Some resolvers answer an empty name with the local addresses.
  if (host.empty()) return std::unexpected(system_error_text(WSAHOST_NOT_FOUND));
  // A numeric address needs no look-up.
  for (const bool v6 : {false, true}) {
    SocketAddress numeric{std::string(host), port, v6};
    sockaddr_storage storage;
    int length = 0;
    if (to_sockaddr(numeric, storage, length)) {
      // Converting back normalises the text: "0:0:0:0:0:0:0:1" fails the IPv4 pass, parses as IPv6
      // and returns as "::1".
      return std::vector<SocketAddress>{from_sockaddr(reinterpret_cast<sockaddr*>(&storage))};
    }
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, the same address could be listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  const std::wstring service = std::to_wstring(port);
  const int rc = GetAddrInfoW(wide_host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return std::unexpected(system_error_text(rc));
  std::vector<SocketAddress> out;
  for (ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    // from_sockaddr reads whatever is not IPv6 as IPv4, so other families must be kept out.
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
      out.push_back(from_sockaddr(a->ai_addr));
  }
  FreeAddrInfoW(list);
  if (out.empty()) return std::unexpected(system_error_text(WSAHOST_NOT_FOUND));
  return out;
}

// The connect blocks, so the system's own limit decides how long an unanswered attempt takes.
bool tcp_connect_once(const SocketAddress& address) {
  if (!ensure_sockets()) return false;
  sockaddr_storage storage;
  int length = 0;
  if (!to_sockaddr(address, storage, length)) return false;
  Socket s(WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) return false;
  return connect(s.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

bool tcp_connect_within(const SocketAddress& address, std::chrono::milliseconds timeout) {
  if (!ensure_sockets()) return false;
  sockaddr_storage storage;
  int length = 0;
  if (!to_sockaddr(address, storage, length)) return false;
  Socket s(WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  if (ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return false;
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return true;
  // This code means the attempt is still under way; others are final failures.
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  WSAPOLLFD fd{};
  fd.fd = s.get();
  fd.events = POLLWRNORM;
  // WSAPoll waits forever on a negative timeout, so -1 becomes 0, a single check without waiting.
  const int ms = timeout.count() < 0 ? 0 : static_cast<int>(timeout.count());
  // Zero means the time ran out and SOCKET_ERROR that the poll failed; both count as not
  // connected.
  if (WSAPoll(&fd, 1, ms) != 1) return false;
  if (fd.revents & (POLLERR | POLLHUP)) return false;
  int error = 0;
  int error_length = sizeof error;
  // The attempt's outcome is held as the socket's pending error, and zero confirms the connection.
  if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &error_length) !=
      0) {
    return false;
  }
  return error == 0;
}

}  // namespace kivo::platform
