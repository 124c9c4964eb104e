/*
 * Loads a library by path and hands its module handle to an object that looks up symbols and
 * unloads the library when destroyed. Pointers obtained from that object must therefore not be
 * used after it is gone. Failures to load or to find a symbol come back as Win32 error codes.
 */
#include <windows.h>

#include "kivo/platform/dll.hpp"

namespace kivo::platform {
namespace {

class Win32Library final : public DynamicLibrary {
 public:
  explicit Win32Library(HMODULE module) : module_(module) {}
  ~Win32Library() override { FreeLibrary(module_); }
  std::expected<void*, std::uint32_t> symbol(const char* name) const override {
    FARPROC proc = GetProcAddress(module_, name);
    if (!proc) return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
    return reinterpret_cast<void*>(proc);
  }

 private:
  HMODULE module_;
};

}  // namespace

std::expected<std::unique_ptr<DynamicLibrary>, std::uint32_t> load_library(
    const std::filesystem::path& path) {
  std::error_code ec;
  // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR requires a fully qualified path, so a relative one is
  // resolved first.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(static_cast<std::uint32_t>(ERROR_INVALID_NAME));
  // Dependencies come only from the library's own folder and System32, never from the current
  // folder or PATH.
  HMODULE module = LoadLibraryExW(absolute.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
  return std::unique_ptr<DynamicLibrary>(new Win32Library(module));
}

}  // namespace kivo::platform
