/*
 * Passes each embedded resource lookup by name straight to the common resource registry.
 */
#include "kivo/platform/resources.hpp"
#include "../common/resource_registry.hpp"

namespace kivo::platform {

std::optional<std::string_view> embedded_resource(std::string_view name) {
  return detail::registered_resource(name);
}

}  // namespace kivo::platform
