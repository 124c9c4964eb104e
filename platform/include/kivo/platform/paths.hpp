#pragma once
// Paths and text. Core code holds paths as std::filesystem::path and converts to and from UTF-8
// only here (on Windows a path's narrow form is the ANSI code page, never UTF-8). Windows path
// rules on plain text (both separators, ASCII case folding) are our own: the POSIX std::filesystem
// does not know them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

std::filesystem::path path_from_utf8(std::string_view utf8);
// Invalid sequences (unpaired surrogates on Windows, bad bytes on POSIX) become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// UTF-8 <-> UTF-16 (Windows API text). Invalid input is replaced with U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences replaced with U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);
// The whole text as an unsigned decimal number: digits only, no sign and no blank; none when it
// is not one or does not fit.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Windows path text: components split at '\\' and '/', empty components dropped.
std::vector<std::string> windows_path_components(std::string_view path);
// The file name: the last component after the root (a drive "C:", a share "\\\\server\\share", a
// verbatim or device prefix "\\\\?\\C:", "\\\\.\\pipe", "\\\\?\\UNC\\server\\share"), with "."
// components and trailing separators passed over; none for an empty path, a bare root or drive,
// or a last component "..".
std::optional<std::string> windows_path_file_name(std::string_view path);
// The last component ("C:\\A\\b.exe" -> "b.exe").
std::string windows_file_name(std::string_view path);
// Equal as Windows paths: separators alike, ASCII letters without regard to case.
bool windows_path_equal(std::string_view a, std::string_view b);

}  // namespace kivo::platform
