#pragma once
// The program's command line: install | uninstall | run-service | connect --request <path> |
// disconnect | status, one compact status line on standard output.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/service/context.hpp"
#include "kivo/service/records.hpp"
#include "kivo/service/tunnel_operations.hpp"

namespace kivo::service {

inline constexpr std::string_view kServiceName = "KivoTunnelService";
inline constexpr std::string_view kServiceDisplayName = "Kivo Tunnel Service";

enum class CliCommandKind { Install, Uninstall, RunService, Connect, Disconnect, Status };

struct CliCommand {
  CliCommandKind kind;
  std::filesystem::path request_path;  // connect only, as given (a relative path stays relative)
  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

// The words after the program name; none is a usage error. Words after those a command uses are
// ignored.
std::optional<CliCommand> parse_cli(const std::vector<std::string>& words);

std::string_view usage_error();

struct CliContext {
  const ServiceContext& service;
  TunnelOperations& ops;
  // Blocks in the service dispatcher until the service has stopped.
  std::function<std::expected<void, std::string>()> run_service_dispatcher;
  // Full path of the running program, or the system's error text.
  std::function<std::expected<std::filesystem::path, std::string>()> executable_path;
  // Writes to standard error.
  std::function<void(std::string_view)> write_error;
};

// The process exit code: 0 after a completed command, 1 after a failure (its text on standard
// error).
int cli_main(const CliContext& ctx, const std::vector<std::string>& words);

// net session exits with 0 only for an administrator.
bool is_elevated(const ServiceContext& ctx);

// Writes the status file (ignoring a failure), prints the status line; the text for standard
// error: the printing's failure, else the message, else "SERVICE_ERROR".
std::string report_error_status(const ServiceContext& ctx, const TunnelStatus& status);

// sc.exe create / delete with the program's own standard handles; the success status.
std::expected<TunnelStatus, std::string> install_service(const CliContext& ctx);
std::expected<TunnelStatus, std::string> uninstall_service(const CliContext& ctx);

}  // namespace kivo::service
