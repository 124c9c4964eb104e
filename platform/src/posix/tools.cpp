// Tools on POSIX: the exact name on PATH, so tests can put stand-ins first.
#include "kivo/platform/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kivo/platform/env.hpp"

namespace kivo::platform {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class PathTools final : public ToolLocator {
 public:
  std::filesystem::path locate(std::string_view name) const override {
    const std::string file(name);
    if (file.empty() || file.find('/') != std::string::npos) return file;
    // Looked up on every call: tests change PATH between cases.
    const std::string path = get_env_utf8("PATH").value_or("");
    if (path.empty()) return file;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
      candidate += '/';
      candidate += file;
      if (is_executable_file(candidate)) return candidate;
      start = end + 1;
    }
    return file;
  }
};

}  // namespace

ToolLocator& system_tools() {
  static PathTools tools;
  return tools;
}

}  // namespace kivo::platform
