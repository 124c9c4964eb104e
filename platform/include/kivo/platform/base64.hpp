#pragma once
// Standard Base64 (RFC 4648: the standard alphabet, with padding), the one codec of both programs.
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, padding to a multiple of four, nothing else (no line breaks,
// no white space); the bits under the padding are not looked at.
std::optional<std::string> base64_decode(std::string_view text);
// As strict, and canonical besides: the bits under the padding are zero, so that every byte
// string has exactly one text.
std::optional<std::string> base64_decode_canonical(std::string_view text);

}  // namespace kivo::platform
