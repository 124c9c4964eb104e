#pragma once
// Small loopback servers for the relay tests: a SOCKS5 server with scripted misbehaviour and the
// destinations behind it (echo, sink, a server that speaks first and closes). Each serves every
// connection on a thread of its own and joins them all when destroyed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kivo/platform/sockets.hpp"

namespace kivo::service::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Everything the peer sends until it closes; none when `limit` passes first (a hung relay).
inline std::optional<std::string> read_to_end(
    const platform::Socket& s, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  std::uint8_t buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto ready = platform::wait_readable(s, left);
    if (!ready) return out;  // a reset counts as the end
    if (!*ready) continue;
    auto n = platform::recv_some(s, buffer);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// Reads exactly `count` bytes within `limit`; none on an early end or time-out.
inline std::optional<std::string> read_exactly(
    const platform::Socket& s, std::size_t count,
    std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  std::vector<std::uint8_t> buffer(65536);
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto ready = platform::wait_readable(s, left);
    if (!ready) return std::nullopt;
    if (!*ready) continue;
    auto n = platform::recv_some(
        s, std::span(buffer.data(), std::min(buffer.size(), count - out.size())));
    if (!n || *n == 0) return std::nullopt;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return out;
}

class LoopbackServer {
 public:
  using Handler = std::function<void(platform::Socket)>;

  LoopbackServer(Handler handler, bool v6 = false) : handler_(std::move(handler)) {
    auto listener = platform::tcp_listen({v6 ? "::1" : "127.0.0.1", 0, v6}, 1024);
    if (!listener) {
      error_ = listener.error();
      return;
    }
    port_ = *platform::local_port(*listener);
    listener_ = std::move(*listener);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  bool ok() const { return listener_.valid(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      auto ready = platform::wait_readable(listener_, std::chrono::milliseconds(20));
      if (!ready || !*ready) continue;
      auto c = platform::accept_connection(listener_);
      if (!c) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      try {
        threads_.emplace_back([this, s = std::move(*c)]() mutable { handler_(std::move(s)); });
      } catch (const std::system_error&) {
        // Out of threads: this connection is dropped.
      }
    }
  }

  Handler handler_;
  platform::Socket listener_;
  std::string error_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Copies one direction and passes the end of the stream on.
inline void pump(const platform::Socket& from, const platform::Socket& to) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto n = platform::recv_some(from, buffer);
    if (!n || *n == 0) break;
    if (!platform::send_all(to, std::span(buffer.data(), *n))) break;
  }
  platform::shutdown_send(to);
}

inline void echo(platform::Socket s) {
  pump(s, s);
}

// Reads to the end, then answers with the byte count as text and closes.
inline void sink(platform::Socket s) {
  std::vector<std::uint8_t> buffer(65536);
  std::size_t total = 0;
  for (;;) {
    auto n = platform::recv_some(s, buffer);
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)platform::send_all(s, as_bytes("received " + std::to_string(total)));
}

// Speaks first and closes without reading anything.
inline void banner_then_close(platform::Socket s) {
  (void)platform::send_all(s, as_bytes("hello from the server"));
}

// A SOCKS5 server that really connects to the (loopback) destination asked for.
class Socks5Server {
 public:
  enum class Mode {
    Normal,
    GreetingRefused,   // 05 FF
    GreetingVersion4,  // 04 00
    ConnectRefused,    // 05 05 ...
    BoundTypeUnknown,  // 05 00 00 09
    BoundDomain,       // bound address as a domain name
    BoundIpv6,         // bound address as IPv6
  };

  Socks5Server() : server_([this](platform::Socket s) { serve(std::move(s)); }) {}

  bool ok() const { return server_.ok(); }
  std::uint16_t port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }
  void set_mode(Mode mode) { mode_ = mode; }
  // Echo in place of the destination, after checking the request: one thread per connection
  // instead of three, for tests with very many connections.
  void echo_in_place(bool on) { echo_in_place_ = on; }
  std::vector<Bytes> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(platform::Socket client) {
    std::uint8_t greeting[3];
    if (!platform::recv_exact(client, greeting)) return;
    const Mode mode = mode_.load();
    if (greeting[0] != 5 || greeting[1] != 1 || greeting[2] != 0) return;
    if (mode == Mode::GreetingRefused) {
      (void)platform::send_all(client, Bytes{5, 0xFF});
      return;
    }
    if (mode == Mode::GreetingVersion4) {
      (void)platform::send_all(client, Bytes{4, 0});
      return;
    }
    if (!platform::send_all(client, Bytes{5, 0})) return;

    Bytes request(4);
    if (!platform::recv_exact(client, request)) return;
    const std::size_t rest = request[3] == 1 ? 6 : request[3] == 4 ? 18 : 0;
    if (rest == 0) return;
    request.resize(4 + rest);
    if (!platform::recv_exact(client, std::span(request.data() + 4, rest))) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (mode == Mode::ConnectRefused) {
      (void)platform::send_all(client, Bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
      return;
    }
    if (mode == Mode::BoundTypeUnknown) {
      (void)platform::send_all(client, Bytes{5, 0, 0, 9, 0, 0, 0, 0, 0, 0});
      return;
    }
    // Only loopback destinations, whatever a faulty relay might ask for.
    platform::SocketAddress destination;
    const std::uint16_t port =
        static_cast<std::uint16_t>(request[4 + rest - 2] << 8 | request[4 + rest - 1]);
    if (request[3] == 1) {
      if (Bytes(request.begin() + 4, request.begin() + 8) != Bytes{127, 0, 0, 1}) return;
      destination = {"127.0.0.1", port, false};
    } else {
      Bytes loopback6(16, 0);
      loopback6[15] = 1;
      if (Bytes(request.begin() + 4, request.begin() + 20) != loopback6) return;
      destination = {"::1", port, true};
    }
    if (echo_in_place_) {
      if (!platform::send_all(client, Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34})) return;
      pump(client, client);
      return;
    }
    auto upstream = platform::tcp_connect(destination);
    if (!upstream) {
      (void)platform::send_all(client, Bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
      return;
    }
    Bytes reply;
    if (mode == Mode::BoundDomain) {
      reply = {5, 0, 0, 3, 9};
      for (char c : std::string("localhost")) reply.push_back(static_cast<std::uint8_t>(c));
      reply.insert(reply.end(), {0x12, 0x34});
    } else if (mode == Mode::BoundIpv6) {
      reply = {5, 0, 0, 4};
      reply.resize(4 + 16, 0);
      reply.back() = 1;
      reply.insert(reply.end(), {0x12, 0x34});
    } else {
      reply = {5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34};
    }
    if (!platform::send_all(client, reply)) return;
    std::thread up([&] { pump(client, *upstream); });
    pump(*upstream, client);
    up.join();
  }

  std::atomic<Mode> mode_{Mode::Normal};
  std::atomic<bool> echo_in_place_{false};
  mutable std::mutex mutex_;
  std::vector<Bytes> requests_;
  LoopbackServer server_;  // last: it serves as soon as it exists
};

}  // namespace kivo::service::testing
