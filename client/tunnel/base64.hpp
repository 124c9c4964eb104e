#pragma once
// Standard Base64 with padding, for the protected values of the state file.
#include <optional>
#include <string>
#include <string_view>

namespace kivo::client::detail {

std::string base64_encode(std::string_view bytes);
// None for anything but canonical padded Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kivo::client::detail
