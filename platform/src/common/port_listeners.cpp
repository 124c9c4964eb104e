/*
 * Describes who holds a port and picks out the first listener that does not belong to a given
 * process.
 */
#include "kivo/platform/port_listeners.hpp"

namespace kivo::platform {

std::string port_holder_text(const PortListener& listener) {
  if (!listener.pid) return "another process";
  std::string text = "process " + std::to_string(*listener.pid);
  if (!listener.image.empty()) text += " (" + listener.image + ")";
  return text;
}

std::optional<PortListener> foreign_listener(std::span<const PortListener> listeners,
                                             std::uint32_t pid) {
  for (const auto& listener : listeners) {
    // An empty pid compares unequal to every number, so a listener of unknown owner counts as
    // foreign.
    if (listener.pid != pid) return listener;
  }
  return std::nullopt;
}

}  // namespace kivo::platform
