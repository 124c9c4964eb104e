/*
 * Wraps POSIX TCP sockets for the rest of the program, turning errno into error text or an accept
 * error kind. Listening and connecting both convert the address first, then create a socket owned
 * by a Socket object, so an early return on failure does not leak the descriptor. Accepted
 * connections come back in the same owning type. The remaining functions borrow a Socket and leave
 * its ownership alone.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kivo/platform/files.hpp"
#include "kivo/platform/sockets.hpp"

namespace kivo::platform {
namespace {

// The storage is large enough for either family; length records the size of the one actually
// filled in, which bind and connect need.
struct NativeAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::expected<NativeAddress, std::string> to_native(const SocketAddress& address) {
  NativeAddress native;
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&native.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    if (inet_pton(AF_INET6, address.ip.c_str(), &a->sin6_addr) != 1) {
      return std::unexpected("invalid IPv6 address: " + address.ip);
    }
    native.length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&native.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(address.port);
    if (inet_pton(AF_INET, address.ip.c_str(), &a->sin_addr) != 1) {
      return std::unexpected("invalid IPv4 address: " + address.ip);
    }
    native.length = sizeof(sockaddr_in);
  }
  return native;
}

int fd(const Socket& socket) {
  return static_cast<int>(socket.native());
}
// Must be called right after the failing call, before anything else can overwrite errno.
std::string last_error() {
  return system_error_text(errno);
}

// Reads the family first, because the port may only be read through the matching address type; the
// result is in host byte order.
std::expected<std::uint16_t, std::string> port_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return std::unexpected(std::string("unexpected address family"));
}

// Errors that concern one incoming connection, a passing shortage of descriptors or memory, or the
// network, rather than the listener itself. Anything not listed is reported as fatal, except
// would-block, which the caller tests first.
bool is_transient_accept_error(int e) {
  switch (e) {
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Socket::close() {
  // Resetting the field makes a second close do nothing; otherwise it could close an unrelated
  // descriptor that had since been given the same number.
  if (native_ != kInvalid) {
    ::close(static_cast<int>(native_));
    native_ = kInvalid;
  }
}

// With port 0 the kernel picks a free port, which local_port can then read back.
std::expected<Socket, std::string> tcp_listen(const SocketAddress& address, int backlog) {
  auto native = to_native(address);
  if (!native) return std::unexpected(native.error());
  Socket s(::socket(native->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(last_error());
  if (::bind(fd(s), reinterpret_cast<const sockaddr*>(&native->storage), native->length) != 0) {
    return std::unexpected(last_error());
  }
  if (::listen(fd(s), backlog) != 0) return std::unexpected(last_error());
  return s;
}

std::expected<std::uint16_t, std::string> local_port(const Socket& socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(last_error());
  }
  return port_of(storage);
}

std::expected<std::uint16_t, std::string> peer_port(const Socket& socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(last_error());
  }
  return port_of(storage);
}

std::expected<void, std::string> set_nonblocking(const Socket& socket, bool nonblocking) {
  int flags = ::fcntl(fd(socket), F_GETFL, 0);
  if (flags < 0) return std::unexpected(last_error());
  // Changes just the one bit, since F_SETFL replaces the whole set of status flags.
  flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd(socket), F_SETFL, flags) != 0) return std::unexpected(last_error());
  return {};
}

// True also covers a hang-up or socket error, which poll reports unasked; the next read then shows
// which it is. A zero timeout only checks, a negative one waits without limit.
std::expected<bool, std::string> wait_readable(const Socket& socket,
                                               std::chrono::milliseconds timeout) {
  pollfd p{fd(socket), POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n < 0) {
    // An interrupted wait looks like a timeout, so false does not prove that the full time has
    // passed.
    if (errno == EINTR) return false;
    return std::unexpected(last_error());
  }
  return n > 0;
}

std::expected<Socket, AcceptError> accept_connection(const Socket& listener) {
  // accept4 never hands the listener's O_NONBLOCK on, so the connection is blocking.
  int c = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    // Saved at once, because building the error object may change errno.
    int e = errno;
    AcceptError error;
    error.text = system_error_text(e);
    if (e == EAGAIN || e == EWOULDBLOCK) {
      error.kind = AcceptError::Kind::WouldBlock;
    } else if (is_transient_accept_error(e)) {
      error.kind = AcceptError::Kind::Transient;
    } else {
      error.kind = AcceptError::Kind::Fatal;
    }
    return std::unexpected(std::move(error));
  }
  return Socket(c);
}

// On a blocking socket, as created here, this waits until the connection is made or fails.
std::expected<Socket, std::string> tcp_connect(const SocketAddress& address) {
  auto native = to_native(address);
  if (!native) return std::unexpected(native.error());
  Socket s(::socket(native->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(last_error());
  if (::connect(fd(s), reinterpret_cast<const sockaddr*>(&native->storage), native->length) != 0) {
    return std::unexpected(last_error());
  }
  return s;
}

// May send fewer bytes than given; the caller must go on from the returned count. On a nonblocking
// socket a full send buffer comes back as an error, not as 0.
std::expected<std::size_t, std::string> send_some(const Socket& socket,
                                                  std::span<const std::uint8_t> bytes) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// For a non-empty buffer, 0 means the peer has finished sending. Only interruption by a signal is
// retried.
std::expected<std::size_t, std::string> recv_some(const Socket& socket,
                                                  std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::recv(fd(socket), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged. Failure is ignored: it costs delay, not correctness.
void set_no_delay(const Socket& socket) {
  int one = 1;
  ::setsockopt(fd(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The peer reads end of stream after the data already queued, while this side can still receive.
// The descriptor stays open until the Socket is closed.
void shutdown_send(const Socket& socket) {
  ::shutdown(fd(socket), SHUT_WR);
}
void shutdown_both(const Socket& socket) {
  ::shutdown(fd(socket), SHUT_RDWR);
}

// Raises the soft limit to the hard one, which needs no privilege. It is best effort: on failure
// the old limit stays in force.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace kivo::platform
