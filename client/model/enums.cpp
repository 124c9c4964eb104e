/*
 * Finds a transport by its name and turns a transport into a JSON value.
 */
#include "kivo/model/enums.hpp"

namespace kivo::client {

// An unknown name gives an error text made from it and the known names, not a default transport.
std::expected<Transport, std::string> transport_from_name(std::string_view name) {
  if (auto transport = json::enum_from_name<Transport>(name)) return *transport;
  const auto& names = json::EnumTraits<Transport>::names;
  return std::unexpected(json::detail::format_failure(
      json::detail::unknown_variant(name, names.data(), names.size())));
}

json::Value transport_to_json(Transport transport) {
  return json::to_value(transport);
}

}  // namespace kivo::client
