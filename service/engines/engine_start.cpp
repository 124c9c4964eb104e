#include <string>

#include "engines/engines.hpp"
#include "kivo/platform/files.hpp"

namespace kivo::service {

std::expected<std::unique_ptr<platform::ChildProcess>, std::string> start_engine(
    const ServiceContext& ctx, const platform::Directory& runtime,
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::string_view stdout_log, std::string_view stderr_log, std::string_view label,
    std::string_view log_label, std::span<const std::string_view> own_logs) {
  const std::string logs(log_label.empty() ? label : log_label);
  auto out_path = runtime.path() / stdout_log;
  auto err_path = runtime.path() / stderr_log;
  // Made private before the engine writes a byte; the engine's own opens truncate or append and
  // keep that access.
  if (auto made = runtime.write_private_atomic(stdout_log, ""); !made) {
    return std::unexpected("could not create " + logs + " stdout log: " + made.error());
  }
  if (auto made = runtime.write_private_atomic(stderr_log, ""); !made) {
    return std::unexpected("could not create " + logs + " stderr log: " + made.error());
  }
  for (std::string_view name : own_logs) {
    if (auto made = runtime.write_private_atomic(name, ""); !made) {
      return std::unexpected("could not create " + logs + " log " + std::string(name) + ": " +
                             made.error());
    }
  }
  // The engine opens its logs and configuration by name: the names must still lead to the folder
  // the connect judged, which it holds (and on Windows cannot be renamed) until the engine runs.
  if (!runtime.still_at_path()) {
    return std::unexpected("could not start " + std::string(label) +
                           " engine: the runtime folder was replaced");
  }
  // An engine runs for as long as the tunnel does: no time-out.
  platform::RunOptions options = quiet_run();
  options.timeout.reset();
  options.output = platform::OutputMode::Files;
  options.stdout_file = out_path;
  options.stderr_file = err_path;
  auto child = ctx.runner.spawn(program, args, options);
  if (!child) {
    return std::unexpected("could not start " + std::string(label) + " engine: " + child.error());
  }
  return std::move(*child);
}

std::expected<void, std::string> write_engine_pid_file(const ServiceContext& ctx,
                                                       const platform::Directory& runtime,
                                                       const EngineSpec& engine,
                                                       platform::ChildProcess& process,
                                                       std::string_view label) {
  // The creation time first: a pid file is only ever read beside the time it was written with.
  const auto started = ctx.process_started(process.pid());
  std::expected<void, std::string> written =
      started ? runtime.write_atomic(engine.start_file, std::to_string(*started))
              : std::unexpected(std::string("the engine process's creation time cannot be read"));
  if (written) {
    written = runtime.write_atomic(engine.pid_file, std::to_string(process.pid()));
  }
  if (!written) {
    // Without its pid file no later stop could find the engine; end it now rather than leave it
    // running unseen.
    (void)process.kill_tree();
    return std::unexpected("could not write " + std::string(label) + " pid: " + written.error());
  }
  return {};
}

}  // namespace kivo::service
