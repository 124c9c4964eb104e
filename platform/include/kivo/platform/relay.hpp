#pragma once
// Event-driven TCP relaying for the split tunnel's loopback listener: one event loop per processor
// the process may run on (its affinity) serves every connection of every listener in the process, so a connection costs no thread and
// is never handed from one thread to another.
//
// Windows: one I/O completion port served by one thread per core; connections are accepted with
// AcceptEx, the upstream is opened with ConnectEx, and a relayed direction waits with a zero-byte
// receive, so an idle connection holds no buffer. POSIX: one epoll instance per thread, all waiting
// on the one listening socket with EPOLLEXCLUSIVE (a connection wakes one idle loop, which accepts
// it alone), and the bytes move with splice() through a pipe, never through our memory.
//
// A connection's callbacks run one at a time on a loop thread. It stays open while one of its
// operations is pending or it relays; a callback that returns without starting another operation
// (or the relay) closes it. Both sockets of a relayed connection send at once (no delay); the
// accepted one also keeps TCP keepalive, the loopback upstream needs none.
// Buffers and pipes return to their loop's pool as soon as a direction is drained.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kivo/platform/net.hpp"
#include "kivo/platform/sockets.hpp"

namespace kivo::platform {

class RelayConnection {
 public:
  // `ok` false: the operation failed (refused, reset, ended early, out of resources).
  using Done = std::move_only_function<void(RelayConnection&, bool ok)>;
  // The bytes received, or none when the operation failed.
  using Received =
      std::move_only_function<void(RelayConnection&, std::optional<std::span<const std::uint8_t>>)>;

  virtual ~RelayConnection() = default;
  // The accepted socket, for questions such as its redirect context; never read or written.
  virtual const Socket& accepted() const = 0;
  // Opens the connection to the upstream (the system's own connect time-out, none of ours). `done`
  // may come while the connect is still under way; a refused connect then fails the operation
  // that follows it.
  virtual void connect_upstream(const SocketAddress& upstream, Done done) = 0;
  // Sends the bytes (at most 512) whole to the upstream.
  virtual void send_upstream(std::span<const std::uint8_t> bytes, Done done) = 0;
  // Receives exactly `count` bytes (at most 512) from the upstream, nothing beyond them.
  virtual void receive_upstream(std::size_t count, Received done) = 0;
  // Copies both ways until both directions have ended, then closes both sockets. The end of one
  // direction's stream is passed on as a half-close; an error ends both directions.
  virtual void relay() = 0;
};

struct RelayOptions {
  int backlog = 128;
};

// A listener whose connections the loops serve. Destroying it stops accepting (and closes the
// listening socket) without waiting for connections already relayed: they run on until their
// peers close them.
class RelayListener {
 public:
  virtual ~RelayListener() = default;
  virtual std::uint16_t port() const = 0;
};

// Binds `address` (port 0: one of the system's choosing) and hands every accepted connection to
// `on_accepted` on a loop thread. Running out of descriptors or memory never ends the listener:
// it pauses accepting for a moment and the waiting connection is served once resources return.
// Error: the system's text.
std::expected<std::unique_ptr<RelayListener>, std::string> start_relay_listener(
    const SocketAddress& address, const RelayOptions& options,
    std::function<void(RelayConnection&)> on_accepted);

// How many threads the loops of this process run (0 before the first listener starts them).
std::size_t relay_loop_threads();

}  // namespace kivo::platform
