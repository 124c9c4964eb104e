#include <memory>

#include "split/split.hpp"

namespace kivo::service {
namespace {

constexpr std::uint16_t kFamilyInet = 2;
constexpr std::uint16_t kFamilyInet6 = 23;

// The engine's answer to the CONNECT, then the bound address it names (discarded); a granted
// connection starts the relay.
void read_bound_address(platform::RelayConnection& c) {
  c.receive_upstream(4, [](platform::RelayConnection& c, auto reply) {
    if (!reply || (*reply)[0] != 0x05 || (*reply)[1] != 0x00) return;
    auto relay = [](platform::RelayConnection& c, auto bound) {
      if (bound) c.relay();
    };
    switch ((*reply)[3]) {
      case 0x01:
        return c.receive_upstream(4 + 2, relay);
      case 0x03:
        return c.receive_upstream(1, [relay](platform::RelayConnection& c, auto length) {
          if (length) c.receive_upstream(std::size_t{(*length)[0]} + 2, relay);
        });
      case 0x04:
        return c.receive_upstream(16 + 2, relay);
      default:
        return;  // an address type we cannot skip: the connection closes
    }
  });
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

void handle_redirected_connection(platform::RelayConnection& connection,
                                  const platform::SocketAddress& upstream,
                                  platform::RedirectContextSource& redirects,
                                  const UpstreamCheck& engine_runs) {
  auto context = redirects.query(connection.accepted(), kRedirectContextCapacity);
  if (!context || context->size() > kRedirectContextCapacity) return;
  auto destination = read_redirect_destination(*context);
  if (!destination) return;
  const std::vector<std::uint8_t> request = socks5_connect_request(*destination);

  // Greeting: version 5, one method, no authentication; the engine must choose it.
  // An answered greeting means the connection was made, to whatever listened then; an engine that
  // runs after that moment held its port all along, so the destination goes to the engine alone.
  connection.connect_upstream(upstream, [request, engine_runs](platform::RelayConnection& c,
                                                               bool connected) {
    if (!connected) return;
    static constexpr std::uint8_t kGreeting[] = {0x05, 0x01, 0x00};
    c.send_upstream(kGreeting, [request, engine_runs](platform::RelayConnection& c, bool sent) {
      if (!sent) return;
      c.receive_upstream(2, [request, engine_runs](platform::RelayConnection& c, auto method) {
        if (!method || (*method)[0] != 0x05 || (*method)[1] != 0x00) return;
        if (engine_runs && !engine_runs()) return;
        c.send_upstream(request, [](platform::RelayConnection& c, bool sent) {
          if (sent) read_bound_address(c);
        });
      });
    });
  });
}

}  // namespace kivo::service
