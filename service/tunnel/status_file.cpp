#include "tunnel/tunnel.hpp"

#include <cstdio>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::service {

std::optional<TunnelStatus> read_status_file(const platform::Directory& runtime) {
  auto bytes = runtime.read(kStatusFileName);
  if (!bytes) return std::nullopt;
  auto status = json::read_bytes<TunnelStatus>(*bytes);
  if (!status) return std::nullopt;
  return *status;
}

std::expected<void, std::string> write_status_file(const platform::Directory& runtime,
                                                   const TunnelStatus& status) {
  // The writer never fails for this record: its texts are written lossily.
  std::string text = json::write_pretty(fitted_status(status));
  if (auto written = runtime.write_atomic(kStatusFileName, text); !written) {
    // The status it was to replace may say "connected" of a session that is over, and later
    // replies and the next start would go by it: no status is better than that one.
    (void)runtime.remove(kStatusFileName);
    return std::unexpected("could not write status: " + written.error());
  }
  return {};
}

std::expected<void, std::string> write_status_file(const RuntimeFolder& runtime,
                                                   const TunnelStatus& status) {
  if (!runtime) return std::unexpected("could not create status directory: " + runtime.error());
  return write_status_file(*runtime, status);
}

std::expected<void, std::string> write_status_file(const std::filesystem::path& runtime,
                                                   const TunnelStatus& status) {
  return write_status_file(create_runtime_dir(runtime), status);
}

std::expected<void, std::string> write_status_file(const RuntimeFolder& opened,
                                                   const std::filesystem::path& runtime,
                                                   const TunnelStatus& status) {
  return opened ? write_status_file(*opened, status) : write_status_file(runtime, status);
}

std::string status_line(const TunnelStatus& status) {
  return json::write_compact(status);
}

TunnelStatus fitted_status(TunnelStatus status, std::size_t limit) {
  if (!status.message || status_line(status).size() <= limit) return status;
  const std::string message = std::move(*status.message);
  auto fits = [&](std::size_t chars) {
    status.message = cut_text(message, chars);
    return status_line(status).size() <= limit;
  };
  // Escapes make a character take up to six bytes of the line: the longest cut that fits is
  // searched for. `kept` fits (or is none at all), `more` does not.
  std::size_t kept = 0;
  std::size_t more = message.size();
  while (kept + 1 < more) {
    const std::size_t mid = kept + (more - kept) / 2;
    (fits(mid) ? kept : more) = mid;
  }
  status.message = cut_text(message, kept);
  return status;
}

std::expected<void, std::string> print_status_line(const TunnelStatus& status) {
  // A windowed program may have no standard output at all; the line then goes nowhere, which is
  // not a failure of the command.
  std::string line = status_line(status) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

std::expected<void, std::string> persist_reconnect_request_path(
    const RuntimeFolder& runtime, const std::filesystem::path& request_path) {
  if (!runtime) {
    return std::unexpected("could not persist reconnect request path: " + runtime.error());
  }
  auto written =
      runtime->write_atomic(kReconnectPathFileName, platform::path_to_utf8(request_path));
  if (!written) {
    return std::unexpected("could not persist reconnect request path: " + written.error());
  }
  return {};
}

std::optional<std::filesystem::path> read_reconnect_request_path(
    const platform::Directory& runtime) {
  auto bytes = runtime.read(kReconnectPathFileName);
  if (!bytes) return std::nullopt;
  std::string content = platform::utf8_lossy(*bytes);
  auto text = platform::trim(content);
  if (text.empty()) return std::nullopt;
  auto path = platform::path_from_utf8(text);
  if (!platform::is_regular_file(path)) return std::nullopt;
  return path;
}

}  // namespace kivo::service
