#pragma once
// TCP sockets for the loopback listener and the relay: Winsock on Windows, BSD sockets on POSIX.
// Sockets are blocking unless switched; a socket may be read on one thread while it is written on
// another, and shut down from either.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "kivo/platform/net.hpp"

namespace kivo::platform {

// An owned socket; closed when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t native) : native_(native) {}
  Socket(Socket&& other) noexcept : native_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      native_ = other.release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return native_ != kInvalid; }
  std::intptr_t native() const { return native_; }
  std::intptr_t release() {
    std::intptr_t n = native_;
    native_ = kInvalid;
    return n;
  }
  void close();

  static constexpr std::intptr_t kInvalid = -1;

 private:
  std::intptr_t native_ = kInvalid;
};

struct AcceptError {
  enum class Kind {
    WouldBlock,  // nothing to accept on a non-blocking listener
    Transient,   // this connection failed or the system is short of buffers or handles; retry
    Fatal,       // the listener is unusable
  };
  Kind kind = Kind::Fatal;
  std::string text;
};

// A listening TCP socket bound to `address` (port 0: the system picks one).
std::expected<Socket, std::string> tcp_listen(const SocketAddress& address, int backlog);
std::expected<std::uint16_t, std::string> local_port(const Socket& socket);
std::expected<std::uint16_t, std::string> peer_port(const Socket& socket);
std::expected<void, std::string> set_nonblocking(const Socket& socket, bool nonblocking);
// Waits at most `timeout` for the socket to become readable (a listener: a connection waits).
std::expected<bool, std::string> wait_readable(const Socket& socket,
                                               std::chrono::milliseconds timeout);
// The accepted socket is always in blocking mode, whatever the listener's mode.
std::expected<Socket, AcceptError> accept_connection(const Socket& listener);
// A blocking connect with the system's own time-out.
std::expected<Socket, std::string> tcp_connect(const SocketAddress& address);

std::expected<std::size_t, std::string> send_some(const Socket& socket,
                                                  std::span<const std::uint8_t> bytes);
std::expected<void, std::string> send_all(const Socket& socket,
                                          std::span<const std::uint8_t> bytes);
// 0 is the end of the stream.
std::expected<std::size_t, std::string> recv_some(const Socket& socket,
                                                  std::span<std::uint8_t> buffer);
// Reads exactly buffer.size() bytes; an early end of the stream is an error.
std::expected<void, std::string> recv_exact(const Socket& socket, std::span<std::uint8_t> buffer);

// Sends small writes at once instead of holding them back for a pending acknowledgement.
void set_no_delay(const Socket& socket);

// Ends the sending side (the peer reads the end of the stream); errors are of no use and dropped.
void shutdown_send(const Socket& socket);
// Ends both sides, which also wakes a read blocked on another thread.
void shutdown_both(const Socket& socket);

// Many relayed connections need many descriptors: POSIX raises the soft limit of open files to the
// hard limit; Windows has no such limit and does nothing.
void raise_open_file_limit();

}  // namespace kivo::platform
