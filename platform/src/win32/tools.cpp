// System tools by full path under System32, never by a search of PATH.
#include "kivo/platform/tools.hpp"

#include <windows.h>

#include <string>

#include "kivo/platform/paths.hpp"
#include "wide.hpp"

namespace kivo::platform {
namespace {

std::filesystem::path system_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return std::filesystem::path(std::wstring(buffer, n));
  // On success the call returns the length without the terminator, but for a buffer that is too
  // small the size needed including it. So n is the right size for the second try, and a result
  // below n means that it fitted.
  std::wstring big(n == 0 ? 0 : n, L'\0');
  if (n > 0) {
    const UINT again = GetSystemDirectoryW(big.data(), n);
    if (again > 0 && again < n) return std::filesystem::path(big.substr(0, again));
  }
  return std::filesystem::path(L"C:\\Windows\\System32");
}

class System32Tools final : public ToolLocator {
 public:
  std::filesystem::path locate(std::string_view name) const override {
    // Looked up on the first call and kept for later ones.
    static const std::filesystem::path folder = system_folder();
    if (ascii_iequals(name, "powershell") || ascii_iequals(name, "powershell.exe")) {
      return folder / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    }
    std::string file(name);
    // A name without a dot gets the extension, so "netsh" becomes "netsh.exe"; one with a dot
    // stays as given.
    if (file.find('.') == std::string::npos) file += ".exe";
    return folder / path_from_utf8(file);
  }
};

}  // namespace

ToolLocator& system_tools() {
  static System32Tools tools;
  return tools;
}

}  // namespace kivo::platform
