// Windows command-line quoting, shared by both builds so the rules are tested everywhere.
#include "kivo/platform/process.hpp"

namespace kivo::platform {

// The C runtime and CommandLineToArgvW read 2n backslashes before a quote as n backslashes and
// the quote as a delimiter, 2n+1 as n backslashes and a literal quote; backslashes elsewhere are
// literal. So backslashes are doubled only before a quote, including the closing one.
std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace kivo::platform
