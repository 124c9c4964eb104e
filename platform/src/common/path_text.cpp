// Paths to and from UTF-8. On Windows a path is UTF-16 underneath and is only ever built from
// UTF-16: its narrow constructor would read the ANSI code page.
#include "kivo/platform/paths.hpp"

namespace kivo::platform {

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::filesystem::path path_from_utf8(std::string_view utf8) {
  const std::u16string wide = utf8_to_utf16(utf8);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  return utf16_to_utf8(std::u16string(native.begin(), native.end()));
}
#else
std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}
#endif

}  // namespace kivo::platform
