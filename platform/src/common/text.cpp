// UTF-8 and UTF-16 text, Unicode white space, ASCII case and Windows path text.
#include <charconv>
#include <cstdint>

#include "kivo/platform/paths.hpp"
#include "kivo/platform/utf8.hpp"

namespace kivo::platform {
namespace {

constexpr char32_t kReplacement = kReplacementCharacter;

// The White_Space property of the Unicode character database.
bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// Changes ASCII letters only and ignores the locale; bytes of multi-byte UTF-8 sequences pass
// through unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the root at the path's start; 0 when there is none.
std::size_t windows_root_length(std::string_view path) {
  // The next component from `at`, with the separators before it: its end.
  auto skip_component = [&](std::size_t at) {
    while (at < path.size() && is_separator(path[at])) ++at;
    while (at < path.size() && !is_separator(path[at])) ++at;
    return at;
  };
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3])) {
      // Verbatim or device form: "\\?\C:", "\\.\pipe", "\\?\UNC\server\share".
      const std::size_t first = skip_component(4);
      // In "\\?\UNC\server\share" the first component ends after "UNC", and the server and share
      // are still part of the root, so two more components are skipped.
      if (ascii_iequals(path.substr(4, first - 4), "UNC")) {
        return skip_component(skip_component(first));
      }
      return first;
    }
    return skip_component(skip_component(2));  // "\\server\share"
  }
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  // For "C:\dir" the root is just "C:"; the separator after it is left for the component split,
  // which drops empty parts.
  return drive ? 2 : 0;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Utf8Decoded d = decode_utf8(utf8, i);
    i += d.length;
    if (d.cp >= 0x10000) {
      // U+1F600 leaves v = 0xF600: the upper ten bits 0x3D give 0xD83D and the lower ten bits
      // 0x200 give 0xDE00.
      const char32_t v = d.cp - 0x10000;
      out += static_cast<char16_t>(0xD800 | (v >> 10));
      out += static_cast<char16_t>(0xDC00 | (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.cp);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        // The reverse of the split above: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        // The low half is consumed here, so the loop must step past it.
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
        ++i;
      } else {
        // Only the unpaired high half is replaced; the unit after it is decoded on its own in the
        // next round.
        cp = kReplacement;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      cp = kReplacement;
    }
    append_utf8(out, cp);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Decoded d = decode_utf8(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The replacement character takes three bytes and may stand for a single bad one, so the output
  // can outgrow the input; the 8 is only headroom.
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Decoded d = decode_utf8(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      append_utf8(out, kReplacement);
    }
    i += d.length;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  // begin == size means that no character to keep has been seen yet. The scan runs forward over
  // whole characters and moves end past each one that is not white space, so inner spaces survive:
  // " a b " ends with begin 1 and end 4. Invalid bytes count as text and are kept.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Decoded d = decode_utf8(text, i);
    if (!(d.valid && is_unicode_space(d.cp))) {
      if (begin == text.size()) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  // Text that is empty or all white space gives an empty view at the end of the input, still
  // pointing into the caller's buffer.
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit 64 bits: "12a" stops early, "+1" and "-1" do not parse,
  // and a larger number sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> windows_path_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The extra round at i == size closes the last component as a separator would. Empty parts are
  // dropped, so "a\\b/" gives "a" and "b".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) parts.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::optional<std::string> windows_path_file_name(std::string_view path) {
  // With the root cut off, "C:\" and "\\server\share" have no file name. Trailing "." parts are
  // ignored, so "C:\dir\a.exe\." still gives "a.exe".
  auto parts = windows_path_components(path.substr(windows_root_length(path)));
  while (!parts.empty() && parts.back() == ".") parts.pop_back();
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::move(parts.back());
}

// Purely textual, unlike windows_path_file_name: roots and dots get no special treatment, so "C:\"
// gives "C:" and "a\.." gives "..".
std::string windows_file_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !is_separator(path[start - 1])) --start;
  return std::string(path.substr(start, end - start));
}

// Either separator matches the other and ASCII case is ignored, so "C:/Dir" equals "c:\dir".
// Nothing is normalised: a doubled or trailing separator makes the paths differ.
bool windows_path_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (is_separator(a[i]) && is_separator(b[i])) continue;
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace kivo::platform
