/*
 * Opens a shared library by file path and hands back an object that looks up its symbols and
 * closes it on destruction, with failures returned as error codes.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include "kivo/platform/dll.hpp"

namespace kivo::platform {
namespace {

class PosixLibrary final : public DynamicLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  // Addresses got from symbol() must not be used after this, since dlclose may unmap them.
  ~PosixLibrary() override { dlclose(handle_); }
  std::expected<void*, std::uint32_t> symbol(const char* name) const override {
    dlerror();
    void* address = dlsym(handle_, name);
    if (!address) return std::unexpected(kErrorProcNotFound);
    return address;
  }

 private:
  void* handle_;
};

}  // namespace

std::expected<std::unique_ptr<DynamicLibrary>, std::uint32_t> load_library(
    const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(kErrorModNotFound);
  struct stat st;
  if (::stat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(kErrorModNotFound);
  }
  // An absolute path: dlopen does no search of its own.
  void* handle = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves function references up front, so a missing dependency or symbol ends here
  // too, not at a later call.
  if (!handle) return std::unexpected(kErrorBadExeFormat);
  return std::unique_ptr<DynamicLibrary>(new PosixLibrary(handle));
}

}  // namespace kivo::platform
