#pragma once
// Standard Base64 (RFC 4648, with padding).
#include <optional>
#include <string>
#include <string_view>

namespace kivo::shell {

std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, padding to a multiple of four, nothing else (no line breaks).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kivo::shell
