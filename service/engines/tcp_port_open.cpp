/*
 * Tries the addresses a text resolves to until one accepts a connection; a text that does not
 * resolve counts as closed.
 */
#include "engines/engines.hpp"
#include "kivo/platform/net.hpp"

namespace kivo::service {

bool tcp_port_open(std::string_view address) {
  auto resolved = platform::resolve_address_text(address);
  if (!resolved) return false;
  for (const auto& candidate : *resolved) {
    if (platform::tcp_connect_once(candidate)) return true;
  }
  return false;
}

}  // namespace kivo::service
