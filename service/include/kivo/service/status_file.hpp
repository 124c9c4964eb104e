#pragma once
// The status file product-tunnel-status.json, the command line's status line and the
// reconnect-path file product-tunnel-reconnect-request-path.txt, all in the runtime folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kivo/service/records.hpp"

namespace kivo::service {

inline constexpr std::string_view kStatusFileName = "product-tunnel-status.json";
inline constexpr std::string_view kReconnectPathFileName =
    "product-tunnel-reconnect-request-path.txt";

// None when the file is missing, unreadable, not UTF-8 or not a valid TunnelStatus.
std::optional<TunnelStatus> read_status_file(const std::filesystem::path& runtime);

// Creates the runtime folder, then replaces the file with the pretty form.
std::expected<void, std::string> write_status_file(const std::filesystem::path& runtime,
                                                   const TunnelStatus& status);

// The compact form and one line feed on standard output.
std::expected<void, std::string> print_status_line(const TunnelStatus& status);
// The compact form, as the pipe reply and the status line carry it.
std::string status_line(const TunnelStatus& status);

// Writes the path (lossy UTF-8, no line break) as the whole reconnect-path file; does not create
// the folder.
std::expected<void, std::string> persist_reconnect_request_path(
    const std::filesystem::path& runtime, const std::filesystem::path& request_path);

// The saved request path when the file names an existing regular file (white space trimmed).
std::optional<std::filesystem::path> read_reconnect_request_path(
    const std::filesystem::path& runtime);

}  // namespace kivo::service
