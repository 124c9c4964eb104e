#pragma once
// Helpers shared by the tunnel control's sources.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/model/app_error.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::client::detail {

inline AppError error(std::string_view code, std::string_view message) {
  return app_error_new(code, message);
}

// Bytes decoded as UTF-8 (invalid sequences replaced) and trimmed of white space.
inline std::string lossy_trimmed(std::string_view bytes) {
  return std::string(platform::trim(platform::utf8_lossy(bytes)));
}

inline std::string to_backslashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Separators in the system's own form: on Windows every "/" becomes "\\"; POSIX paths keep theirs.
inline std::string native_separators(std::string_view text) {
#ifdef _WIN32
  return to_backslashes(text);
#else
  return std::string(text);
#endif
}

// A path's text when it is valid Unicode (it survives the way back unchanged); none otherwise.
inline std::optional<std::string> strict_path_text(const std::filesystem::path& path) {
  std::string text = platform::path_to_utf8(path);
  if (platform::path_from_utf8(text) != path) return std::nullopt;
  return text;
}

// How long one run of a system tool (reg, RUNDLL32.EXE, tasklist, taskkill, sc.exe, curl.exe) may
// take before it is ended and counts as failed to run. Several of them run while the state lock is
// held (the state poll's proxy restore and legacy status, the service start), and no tool may hold
// every other state operation for ever; the slowest, curl.exe, limits itself to 8 seconds.
inline constexpr std::chrono::seconds kToolRunTimeout{20};

// Hidden, standard input closed, both streams captured, within kToolRunTimeout.
inline platform::RunOptions hidden_capture() {
  platform::RunOptions options;
  options.timeout = kToolRunTimeout;
  return options;
}
// Hidden, every standard handle on the null device, within kToolRunTimeout.
inline platform::RunOptions hidden_discard() {
  platform::RunOptions options = hidden_capture();
  options.output = platform::OutputMode::Discard;
  return options;
}

}  // namespace kivo::client::detail
