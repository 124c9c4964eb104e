/*
 * Wraps blocking TCP over Winsock for IPv4 and IPv6. An address in text form is turned into its
 * native structure, whose family then decides which kind of socket is created for listening or
 * connecting. Sockets made or accepted here are barred from inheritance by child processes, and
 * accepted ones are put back into blocking mode. Sending and receiving move as much as one call
 * takes, so callers loop over the counts. Errors are returned as system text, and accepting also
 * sorts them by whether the listener can go on.
 */
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "kivo/platform/files.hpp"
#include "kivo/platform/sockets.hpp"

namespace kivo::platform {
namespace {

// The storage has room for either family; length is the size of the one really filled in, as bind
// and connect expect.
struct NativeAddress {
  sockaddr_storage storage{};
  int length = 0;
};

// Takes numeric addresses only, since inet_pton does not resolve host names. It returns 0 for
// malformed text and -1 for other errors, hence the comparison with 1.
std::expected<NativeAddress, std::string> to_native(const SocketAddress& address) {
  NativeAddress native;
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&native.storage);
    a->sin6_family = AF_INET6;
    // Ports travel in network byte order: 443 is 0x01BB and is stored as the bytes 01 BB.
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

SOCKET sock(const Socket& socket) {
  return static_cast<SOCKET>(socket.native());
}
// Call it directly after the failed call, because a later Winsock call may change the stored
// error.
std::string last_error() {
  return system_error_text(WSAGetLastError());
}

// The service starts engines with inherited standard handles; a socket must never go with them.
void keep_from_children(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

std::expected<Socket, std::string> new_tcp_socket(int family) {
  if (!ensure_sockets()) return std::unexpected(std::string("Winsock is not available"));
  // The no-inherit flag applies from the moment the socket exists, leaving no gap in which a
  // process started on another thread could receive it.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_error());
  keep_from_children(s);
  return Socket(static_cast<std::intptr_t>(s));
}

std::expected<std::uint16_t, std::string> port_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return std::unexpected(std::string("unexpected address family"));
}

// These errors concern a single connection or a passing shortage, so the caller may accept again;
// accept_connection reports the others as fatal, apart from WSAEWOULDBLOCK.
bool is_transient_accept_error(int e) {
  switch (e) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
    case WSAEINPROGRESS:
    case WSAENOBUFS:
    case WSAEMFILE:
    case WSAENETDOWN:
    case WSAETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Winsock takes lengths as int, so a longer span is cut to INT_MAX and the rest is left for the
// caller's next call.
int clamp_length(std::size_t n) {
  return static_cast<int>(std::min<std::size_t>(n, INT_MAX));
}

}  // namespace

// Resetting the value makes a second close do nothing, rather than close a number the system may
// have handed out again.
void Socket::close() {
  if (native_ != kInvalid) {
    closesocket(static_cast<SOCKET>(native_));
    native_ = kInvalid;
  }
}

std::expected<Socket, std::string> tcp_listen(const SocketAddress& address, int backlog) {
  auto native = to_native(address);
  if (!native) return std::unexpected(native.error());
  auto s = new_tcp_socket(native->storage.ss_family);
  if (!s) return std::unexpected(s.error());
  // Nobody else may bind the same port while we listen on it.
  BOOL exclusive = TRUE;
  // Must come before bind, which is where the option takes effect.
  setsockopt(sock(*s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  if (::bind(sock(*s), reinterpret_cast<const sockaddr*>(&native->storage), native->length) != 0) {
    return std::unexpected(last_error());
  }
  if (::listen(sock(*s), backlog) != 0) return std::unexpected(last_error());
  return std::move(*s);
}

// Tells which port the system chose when the socket was bound to port 0.
std::expected<std::uint16_t, std::string> local_port(const Socket& socket) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getsockname(sock(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(last_error());
  }
  return port_of(storage);
}

std::expected<std::uint16_t, std::string> peer_port(const Socket& socket) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getpeername(sock(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(last_error());
  }
  return port_of(storage);
}

std::expected<void, std::string> set_nonblocking(const Socket& socket, bool nonblocking) {
  u_long mode = nonblocking ? 1 : 0;
  if (ioctlsocket(sock(socket), FIONBIO, &mode) != 0) return std::unexpected(last_error());
  return {};
}

// False means that the time ran out or the wait was interrupted, so callers should be ready to
// wait again. A listener counts as readable when a connection is pending, and a connected socket
// also when its peer has closed.
std::expected<bool, std::string> wait_readable(const Socket& socket,
                                               std::chrono::milliseconds timeout) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock(socket), &readable);
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  timeval tv{static_cast<long>(timeout.count() / 1000),
             static_cast<long>((timeout.count() % 1000) * 1000)};
  // Winsock ignores the first argument.
  int n = ::select(0, &readable, nullptr, nullptr, &tv);
  if (n == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEINTR) return false;
    return std::unexpected(last_error());
  }
  return n > 0;
}

std::expected<Socket, AcceptError> accept_connection(const Socket& listener) {
  SOCKET c = ::accept(sock(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) {
    // Kept in a variable because both the text and the classification below need this same code.
    int e = WSAGetLastError();
    AcceptError error;
    error.text = system_error_text(e);
    if (e == WSAEWOULDBLOCK) {
      error.kind = AcceptError::Kind::WouldBlock;
    } else if (is_transient_accept_error(e)) {
      error.kind = AcceptError::Kind::Transient;
    } else {
      error.kind = AcceptError::Kind::Fatal;
    }
    return std::unexpected(std::move(error));
  }
  // accept has no flag against inheritance, so it is removed right afterwards.
  keep_from_children(c);
  Socket accepted(static_cast<std::intptr_t>(c));
  // An accepted socket takes the listener's non-blocking mode; the relay wants blocking calls.
  u_long mode = 0;
  if (ioctlsocket(c, FIONBIO, &mode) != 0) {
    // Only this connection is lost; the listener still works, so the error is not fatal.
    return std::unexpected(AcceptError{AcceptError::Kind::Transient, last_error()});
  }
  return accepted;
}

std::expected<Socket, std::string> tcp_connect(const SocketAddress& address) {
  auto native = to_native(address);
  if (!native) return std::unexpected(native.error());
  auto s = new_tcp_socket(native->storage.ss_family);
  if (!s) return std::unexpected(s.error());
  if (::connect(sock(*s), reinterpret_cast<const sockaddr*>(&native->storage), native->length) !=
      0) {
    return std::unexpected(last_error());
  }
  return std::move(*s);
}

// May send fewer bytes than given; the caller goes on from the returned count.
std::expected<std::size_t, std::string> send_some(const Socket& socket,
                                                  std::span<const std::uint8_t> bytes) {
  int n = ::send(sock(socket), reinterpret_cast<const char*>(bytes.data()),
                 clamp_length(bytes.size()), 0);
  if (n == SOCKET_ERROR) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

// A count of 0 for a non-empty buffer means that the peer has finished sending.
std::expected<std::size_t, std::string> recv_some(const Socket& socket,
                                                  std::span<std::uint8_t> buffer) {
  int n =
      ::recv(sock(socket), reinterpret_cast<char*>(buffer.data()), clamp_length(buffer.size()), 0);
  if (n == SOCKET_ERROR) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

// Turns off Nagle's algorithm, so small writes are not held back to be merged.
void set_no_delay(const Socket& socket) {
  BOOL one = TRUE;
  ::setsockopt(sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

// The peer sees the end of the stream, while data can still be received from it.
void shutdown_send(const Socket& socket) {
  ::shutdown(sock(socket), SD_SEND);
}
// Ends both directions but does not release the socket; that remains for close.
void shutdown_both(const Socket& socket) {
  ::shutdown(sock(socket), SD_BOTH);
}

void raise_open_file_limit() {}

}  // namespace kivo::platform
