/*
 * Turns the program's words into one command, runs it and reduces the outcome to an exit code.
 * cli_main parses, run_command checks for elevation and dispatches, and the helpers store or print
 * a status. A failure comes back as text, which cli_main writes to the error output before
 * returning 1. The work itself is done through the context's operations and the install and
 * uninstall functions.
 */
#include "program/program.hpp"

#include "kivo/platform/paths.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

std::string_view usage_error() {
  return "usage: kivo-tunnel-service.exe install | uninstall | run-service | connect --request "
         "<path> | disconnect | status";
}

// words[0] is the program's own name, so the command is words[1]. Matching is exact and
// case-sensitive, and words beyond those a command needs are ignored.
std::optional<CliCommand> parse_cli(const std::vector<std::string>& words) {
  if (words.size() < 2) return std::nullopt;
  const std::string& word = words[1];
  if (word == "status") return CliCommand{CliCommandKind::Status, {}};
  if (word == "install") return CliCommand{CliCommandKind::Install, {}};
  if (word == "uninstall") return CliCommand{CliCommandKind::Uninstall, {}};
  if (word == "disconnect") return CliCommand{CliCommandKind::Disconnect, {}};
  if (word == "run-service") return CliCommand{CliCommandKind::RunService, {}};
  if (word == "connect") {
    // Four words are needed: program, "connect", "--request" and the path. The size test comes
    // first, so words[2] and words[3] exist when they are read.
    if (words.size() < 4 || words[2] != "--request") return std::nullopt;
    return CliCommand{CliCommandKind::Connect, platform::path_from_utf8(words[3])};
  }
  return std::nullopt;
}

// Stores and prints the status, then returns the text for the error output. A failed store is
// ignored so that the caller still gets an answer; a failed print replaces the status's own
// message.
std::string report_error_status(const ServiceContext& ctx, const TunnelStatus& status) {
  (void)write_status_file(ctx.runtime, status);
  if (auto printed = print_status_line(status); !printed) return printed.error();
  return status.message.value_or("SERVICE_ERROR");
}

namespace {

std::expected<void, std::string> print(const TunnelStatus& status) {
  return print_status_line(status);
}

// Install and uninstall write their success status, then print it.
std::expected<void, std::string> record_and_print(const ServiceContext& ctx,
                                                  const TunnelStatus& status) {
  // When the status cannot be stored nothing is printed, and the command fails although the
  // install or uninstall itself succeeded.
  if (auto written = write_status_file(ctx.runtime, status); !written) return written;
  return print(status);
}

std::expected<void, std::string> run_connect(const CliContext& ctx,
                                             const std::filesystem::path& request_path) {
  // The command line ends when the request is answered, so it cannot hold a split redirect. The
  // connect recorded its own result (a failed one's text says so when it could not).
  ConnectOutcome outcome = connect_guarded(ctx.ops, request_path, own_rights_caller(false));
  // Refers into outcome, which must therefore outlive it.
  const auto& connected = outcome.result;
  if (!connected) {
    // A connect that touched the running session has ended it whole, its split redirect with it;
    // one refused before (a request that cannot be read) leaves the service's split running, and
    // the status stored for it.
    ctx.ops.remove_wfp_objects();
    // Printed without being stored. If printing fails, that error is returned in place of the
    // connect's.
    if (auto printed = print(make_status(TunnelState::Error, connected.error())); !printed) {
      return printed;
    }
    return std::unexpected(connected.error());
  }
  // A tunnel that connected but whose status could not be recorded still ends the command with an
  // error, and no status line is printed.
  if (!outcome.recorded) return std::unexpected(outcome.recorded.error());
  return print(*connected);
}

std::expected<void, std::string> run_command(const CliContext& ctx, const CliCommand& command) {
  const ServiceContext& svc = ctx.service;
  // Null marks the commands that pass without elevation here: disconnect, status and run-service.
  const char* admin_word = command.kind == CliCommandKind::Install     ? "install"
                           : command.kind == CliCommandKind::Uninstall ? "uninstall"
                           : command.kind == CliCommandKind::Connect   ? "connect"
                                                                       : nullptr;
  // Tested before the dispatch, so a refused command has changed nothing but the stored status.
  // For install the message reads "ADMIN_REQUIRED: install requires elevated administrator
  // privileges".
  if (admin_word != nullptr && !is_elevated(svc)) {
    return std::unexpected(report_error_status(
        svc, make_status(TunnelState::Error, std::string("ADMIN_REQUIRED: ") + admin_word +
                                                 " requires elevated administrator privileges")));
  }
  switch (command.kind) {
    case CliCommandKind::Install:
    case CliCommandKind::Uninstall: {
      auto done =
          command.kind == CliCommandKind::Install ? install_service(ctx) : uninstall_service(ctx);
      // Only the failure text goes back from here; no status is stored or printed at this point.
      if (!done) return std::unexpected(done.error());
      return record_and_print(svc, *done);
    }
    case CliCommandKind::Connect:
      return run_connect(ctx, command.request_path);
    case CliCommandKind::Disconnect: {
      StatusAnswer done = ctx.ops.disconnect();
      if (!done.recorded) return std::unexpected(done.recorded.error());
      return print(done.status);
    }
    case CliCommandKind::Status:
      return print(ctx.ops.status().status);
    case CliCommandKind::RunService:
      return ctx.run_service_dispatcher();
  }
  // Each case above returns, so this serves a kind that the switch does not name.
  return {};
}

}  // namespace

// Returns 0 on success and 1 on failure. Words that do not parse produce the usage text alone,
// with no status stored or printed.
int cli_main(const CliContext& ctx, const std::vector<std::string>& words) {
  auto command = parse_cli(words);
  if (!command) {
    ctx.write_error(std::string(usage_error()) + "\n");
    return 1;
  }
  std::expected<void, std::string> done;
  try {
    done = run_command(ctx, *command);
  } catch (...) {
    // An exception from a command must not leave cli_main, so it becomes an error status that is
    // stored and printed, and takes the same exit path as a returned error.
    done = std::unexpected(report_error_status(
        ctx.service, make_status(TunnelState::Error, exception_text("complete the command"))));
  }
  if (!done) {
    ctx.write_error(done.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace kivo::service
