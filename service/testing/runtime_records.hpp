#pragma once
// The runtime folder's records as a test reads them back: through the folder judged the way the
// service judges it, so a record the service would not read reads as none here too.
#include <filesystem>
#include <optional>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include "tunnel/tunnel.hpp"

namespace kivo::service::testing {

inline std::optional<TunnelStatus> stored_status(const std::filesystem::path& runtime) {
  auto folder = open_runtime_dir(runtime);
  if (!folder) return std::nullopt;
  return read_status_file(*folder);
}

inline std::optional<std::filesystem::path> stored_reconnect_path(
    const std::filesystem::path& runtime) {
  auto folder = open_runtime_dir(runtime);
  if (!folder) return std::nullopt;
  return read_reconnect_request_path(*folder);
}

inline std::optional<TunnelSession> stored_session(const std::filesystem::path& runtime) {
  auto folder = open_runtime_dir(runtime);
  if (!folder) return std::nullopt;
  return read_tunnel_session(*folder);
}

#ifndef _WIN32
// While it lives, no file of this process can grow (a write fails as on a full volume, with EFBIG
// rather than ENOSPC), whoever runs the test, root included; removing a file still works. Only
// for a test that starts no process meanwhile: a child would inherit the limit.
class FullVolume {
 public:
  FullVolume() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FullVolume() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FullVolume(const FullVolume&) = delete;
  FullVolume& operator=(const FullVolume&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};
#endif

}  // namespace kivo::service::testing
