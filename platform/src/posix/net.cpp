// Name resolution and TCP checks through BSD sockets.
#include "kivo/platform/net.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "kivo/platform/files.hpp"

namespace kivo::platform {
namespace {

// Turns host names into numeric addresses and tests whether a TCP connection to such an address
// can be made. Look-up tries a numeric reading first, then the optional hosts file, then the
// system resolver, and the first that answers wins. Addresses pass between text and socket form
// through one pair of helpers; this one treats every family but AF_INET6 as IPv4, so callers must
// hand it only those two. Both connection checks open a socket, connect and close it again,
// sending no data.
SocketAddress from_sockaddr(const sockaddr* sa) {
  SocketAddress out;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    out.port = ntohs(in6->sin6_port);
    out.v6 = true;
  } else {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    out.port = ntohs(in4->sin_port);
  }
  out.ip = text;
  return out;
}

// False when the text is not a numeric address of the family that `v6` selects; names are never
// looked up here. On success `storage.ss_family` is set too, and the connect functions create
// their socket from it.
bool to_sockaddr(const SocketAddress& address, sockaddr_storage& storage, socklen_t& length) {
  storage = {};
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    length = sizeof(sockaddr_in6);
    return ::inet_pton(AF_INET6, address.ip.c_str(), &in6->sin6_addr) == 1;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(address.port);
  length = sizeof(sockaddr_in);
  return ::inet_pton(AF_INET, address.ip.c_str(), &in4->sin_addr) == 1;
}

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice; a negative value from a failed socket() is held but not
// closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int connect_retrying(int fd, const sockaddr* sa, socklen_t length) {
  int rc = ::connect(fd, sa, length);
  if (rc == 0 || errno != EINTR) return rc;
  // An interrupted connect goes on in the background; wait for its outcome.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  // Poll returning only says that the attempt has finished; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) return -1;
  return 0;
}

// The stand-in's own names: KIVO_HOSTS_FILE may name a file in the hosts-file form ("address
// name..." lines, "#" comments) whose names answer before the system resolver is asked, so that
// the fixed host names of the product resolve on a machine without their DNS.
std::vector<SocketAddress> hosts_file_answer(std::string_view host, std::uint16_t port) {
  std::vector<SocketAddress> out;
  const char* file = std::getenv("KIVO_HOSTS_FILE");
  if (file == nullptr || *file == '\0') return out;
  auto text = read_file(file);
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string address;
    if (!(words >> address)) continue;
    for (std::string name; words >> name;) {
      // The match is exact, case included. The scan goes on after a hit, so a name listed on
      // several lines gets all of its addresses, in file order.
      if (name != host) continue;
      // A colon occurs only in IPv6 text, so it picks the family; an entry that then fails to
      // parse is skipped.
      SocketAddress numeric{address, port, address.find(':') != std::string::npos};
      sockaddr_storage storage;
      socklen_t length = 0;
      if (to_sockaddr(numeric, storage, length)) {
        out.push_back(from_sockaddr(reinterpret_cast<sockaddr*>(&storage)));
      }
    }
  }
  return out;
}

}  // namespace

bool ensure_sockets() {
  return true;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_host(std::string_view host,
                                                                    std::uint16_t port) {
  const std::string host_text(host);
  // Some resolvers answer an empty name with the local addresses.
  if (host.empty()) return std::unexpected(std::string(::gai_strerror(EAI_NONAME)));
  // A numeric address needs no look-up.
  for (const bool v6 : {false, true}) {
    SocketAddress numeric{host_text, port, v6};
    sockaddr_storage storage;
    socklen_t length = 0;
    if (to_sockaddr(numeric, storage, length)) {
      // Going through the binary form normalizes the text: "0:0:0:0:0:0:0:1" fails as IPv4, parses
      // as IPv6 and comes back as "::1".
      return std::vector<SocketAddress>{from_sockaddr(reinterpret_cast<sockaddr*>(&storage))};
    }
  }
  if (auto listed = hosts_file_answer(host, port); !listed.empty()) return listed;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno, so it must be read before another call
    // changes it.
    if (rc == EAI_SYSTEM) return std::unexpected(last_system_error_text());
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
      out.push_back(from_sockaddr(a->ai_addr));
  }
  ::freeaddrinfo(list);
  if (out.empty()) return std::unexpected(std::string(::gai_strerror(EAI_NONAME)));
  return out;
}

// Blocks for as long as the system keeps trying to connect; tcp_connect_within is the bounded
// form.
bool tcp_connect_once(const SocketAddress& address) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!to_sockaddr(address, storage, length)) return false;
  Socket s(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (s.get() < 0) return false;
  return connect_retrying(s.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

bool tcp_connect_within(const SocketAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!to_sockaddr(address, storage, length)) return false;
  Socket s(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (s.get() < 0) return false;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return true;
  // Either error leaves the attempt running in the background, so its outcome is awaited below;
  // any other is final.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  pollfd p{s.get(), POLLOUT, 0};
  // A negative time-out would make poll wait forever, so it becomes 0, a single immediate look.
  const int ms = timeout.count() < 0 ? 0 : static_cast<int>(timeout.count());
  int rc;
  do {
    rc = ::poll(&p, 1, ms);  // a signal restarts the full time-out; the waits are short
  } while (rc < 0 && errno == EINTR);
  // 0 means the time ran out. A refused connection also wakes poll and gives 1, hence the SO_ERROR
  // check that follows.
  if (rc != 1) return false;
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return false;
  return error == 0;
}

}  // namespace kivo::platform
