#include <string>

#include "engines/engines.hpp"
#include "kivo/platform/files.hpp"

namespace kivo::service {

std::expected<std::unique_ptr<platform::ChildProcess>, std::string> start_engine(
    const ServiceContext& ctx, const std::filesystem::path& program,
    const std::vector<std::string>& args, std::string_view stdout_log, std::string_view stderr_log,
    std::string_view label) {
  auto out_path = ctx.runtime / stdout_log;
  auto err_path = ctx.runtime / stderr_log;
  if (auto made = platform::write_file_atomic(out_path, ""); !made) {
    return std::unexpected("could not create " + std::string(label) +
                           " stdout log: " + made.error());
  }
  if (auto made = platform::write_file_atomic(err_path, ""); !made) {
    return std::unexpected("could not create " + std::string(label) +
                           " stderr log: " + made.error());
  }
  platform::RunOptions options;
  options.stdin_mode = platform::StdinMode::Null;
  options.output = platform::OutputMode::Files;
  options.stdout_file = out_path;
  options.stderr_file = err_path;
  options.hidden = true;
  auto child = ctx.runner.spawn(program, args, options);
  if (!child) {
    return std::unexpected("could not start " + std::string(label) + " engine: " + child.error());
  }
  return std::move(*child);
}

std::expected<void, std::string> write_engine_pid_file(const ServiceContext& ctx,
                                                       const EngineSpec& engine,
                                                       platform::ChildProcess& process,
                                                       std::string_view label) {
  auto written =
      platform::write_file_atomic(ctx.runtime / engine.pid_file, std::to_string(process.pid()));
  if (!written) {
    // Without its pid file no later stop could find the engine; end it now rather than leave it
    // running unseen.
    (void)process.kill_tree();
    return std::unexpected("could not write " + std::string(label) + " pid: " + written.error());
  }
  return {};
}

}  // namespace kivo::service
