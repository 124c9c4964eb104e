#pragma once
// Where the system tools (sc.exe, route, netsh, powershell, tasklist, taskkill, reg, curl.exe, net)
// are. Windows: always a full path under %SystemRoot%\System32, never a search of PATH. POSIX
// stand-in: the name looked up on PATH, so tests can put stand-ins first.
#include <filesystem>
#include <string_view>

namespace kivo::platform {

class ToolLocator {
 public:
  virtual ~ToolLocator() = default;
  // `name` as the Windows tool is called ("route", "sc.exe", "powershell"). Never fails: a tool
  // that cannot be found gives a path that will not start, and starting it reports the error.
  virtual std::filesystem::path locate(std::string_view name) const = 0;
};

ToolLocator& system_tools();

// Tools from one folder (tests): folder / name.
class DirectoryTools final : public ToolLocator {
 public:
  explicit DirectoryTools(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path locate(std::string_view name) const override { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

}  // namespace kivo::platform
