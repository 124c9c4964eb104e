/*
 * Judges elevation by the exit status of a child process whose output is discarded; a failed
 * launch counts as not elevated.
 */
#include "program/program.hpp"

namespace kivo::service {

bool is_elevated(const ServiceContext& ctx) {
  platform::RunOptions options;
  options.stdin_mode = platform::StdinMode::Inherit;
  options.output = platform::OutputMode::Discard;
  auto ran = ctx.runner.run(ctx.tools.locate("net"), {"session"}, options);
  return ran && ran->status.success();
}

}  // namespace kivo::service
