#pragma once
// Quoted debug form of a text, as used in diagnostics and reading errors: between double quotes,
// with \" \\ \n \r \t \0 escapes and \u{hex} for other non-printable characters and combining
// marks. Invalid UTF-8 shows as U+FFFD.
#include <string>
#include <string_view>

namespace kivo::json {

std::string debug_quoted(std::string_view text);

}  // namespace kivo::json
