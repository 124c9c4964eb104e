#pragma once
// Registered byte arrays, shared by the resource look-up of both builds.
#include <optional>
#include <string_view>

namespace kivo::platform::detail {

std::optional<std::string_view> registered_resource(std::string_view name);

}  // namespace kivo::platform::detail
