#include "split/split.hpp"

#include <latch>
#include <memory>

namespace kivo::service {
namespace {

// A copy buffer starts small and doubles while reads fill it, so quiet connections stay cheap and
// bulk transfers move large blocks per system call.
constexpr std::size_t kRelayBufferStart = 16 * 1024;
constexpr std::size_t kRelayBufferLimit = 256 * 1024;
constexpr std::uint16_t kFamilyInet = 2;
constexpr std::uint16_t kFamilyInet6 = 23;

bool read_exact(const platform::Socket& s, std::span<std::uint8_t> buffer) {
  return platform::recv_exact(s, buffer).has_value();
}

bool send_bytes(const platform::Socket& s, std::span<const std::uint8_t> bytes) {
  return platform::send_all(s, bytes).has_value();
}

// The greeting and the CONNECT; true when the engine granted the connection.
bool socks5_handshake(const platform::Socket& upstream, const RedirectDestination& destination) {
  const std::uint8_t greeting[] = {0x05, 0x01, 0x00};
  if (!send_bytes(upstream, greeting)) return false;
  std::uint8_t method[2];
  if (!read_exact(upstream, method) || method[0] != 0x05 || method[1] != 0x00) return false;

  if (!send_bytes(upstream, socks5_connect_request(destination))) return false;
  std::uint8_t reply[4];
  if (!read_exact(upstream, reply) || reply[0] != 0x05 || reply[1] != 0x00) return false;
  std::size_t bound = 0;
  switch (reply[3]) {
    case 0x01:
      bound = 4 + 2;
      break;
    case 0x03: {
      std::uint8_t length;
      if (!read_exact(upstream, std::span(&length, 1))) return false;
      bound = std::size_t{length} + 2;
      break;
    }
    case 0x04:
      bound = 16 + 2;
      break;
    default:
      return false;
  }
  std::uint8_t discard[255 + 2];
  return read_exact(upstream, std::span(discard, bound));
}

}  // namespace

std::optional<RedirectDestination> read_redirect_destination(
    std::span<const std::uint8_t> context) {
  if (context.size() < 8) return std::nullopt;
  const std::uint16_t family = static_cast<std::uint16_t>(context[0] | context[1] << 8);
  RedirectDestination destination;
  destination.port = {context[2], context[3]};
  if (family == kFamilyInet) {
    for (int i = 0; i < 4; ++i) destination.address[i] = context[4 + i];
    return destination;
  }
  if (family == kFamilyInet6) {
    if (context.size() < 24) return std::nullopt;
    destination.v6 = true;
    for (int i = 0; i < 16; ++i) destination.address[i] = context[8 + i];
    return destination;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> socks5_connect_request(const RedirectDestination& destination) {
  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00,
                                       static_cast<std::uint8_t>(destination.v6 ? 0x04 : 0x01)};
  const std::size_t length = destination.v6 ? 16 : 4;
  request.insert(request.end(), destination.address.begin(), destination.address.begin() + length);
  request.insert(request.end(), destination.port.begin(), destination.port.end());
  return request;
}

void relay_stream(const platform::Socket& from, const platform::Socket& to) {
  std::size_t size = kRelayBufferStart;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
  for (;;) {
    auto n = platform::recv_some(from, std::span(buffer.get(), size));
    if (!n) break;
    if (*n == 0) {
      // The peer finished sending; the other side sees that too, and its answer still flows.
      platform::shutdown_send(to);
      return;
    }
    if (!platform::send_all(to, std::span<const std::uint8_t>(buffer.get(), *n))) break;
    if (*n == size && size < kRelayBufferLimit) {
      size *= 2;
      buffer.reset(new std::uint8_t[size]);
    }
  }
  platform::shutdown_both(from);
  platform::shutdown_both(to);
}

void handle_redirected_connection(platform::Socket accepted,
                                  const platform::SocketAddress& upstream,
                                  platform::RedirectContextSource& redirects) {
  auto context = redirects.query(accepted, kRedirectContextCapacity);
  if (!context || context->size() > kRedirectContextCapacity) return;
  auto destination = read_redirect_destination(*context);
  if (!destination) return;

  auto engine = platform::tcp_connect(upstream);
  if (!engine) return;
  if (!socks5_handshake(*engine, *destination)) return;

  platform::Socket& client = accepted;
  platform::Socket& server = *engine;
  platform::set_no_delay(client);
  platform::set_no_delay(server);
  std::latch upload_done(1);
  if (!SplitWorkers::instance().run([&] {
        relay_stream(client, server);
        upload_done.count_down();
      })) {
    return;  // no thread for the second direction: the connection is closed
  }
  relay_stream(server, client);
  upload_done.wait();
  // Both sockets close here, after both directions have ended.
}

}  // namespace kivo::service
