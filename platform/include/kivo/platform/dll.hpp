#pragma once
// Dynamic libraries, loaded only by absolute path. Windows: LoadLibraryExW with the search limited
// to the library's own folder and System32, so a planted DLL elsewhere is never picked up; POSIX
// stand-in: dlopen. Errors are Windows error numbers on both builds (the stand-in reports the
// number that the same failure gives on Windows: 126 for a missing or unloadable file, 193 for a
// file that is not a library, 127 for a missing export).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

namespace kivo::platform {

inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorProcNotFound = 127;
inline constexpr std::uint32_t kErrorBadExeFormat = 193;

// A loaded library; destroying it releases the module (FreeLibrary or dlclose).
class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;
  // The address of an export. Error: the Windows error number (the thread's last error).
  virtual std::expected<void*, std::uint32_t> symbol(const char* name) const = 0;
};

// A relative path is made absolute against the current folder first. Error: the Windows error
// number (the thread's last error on Windows).
std::expected<std::unique_ptr<DynamicLibrary>, std::uint32_t> load_library(
    const std::filesystem::path& path);

}  // namespace kivo::platform
