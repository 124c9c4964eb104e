#include "program/program.hpp"

namespace kivo::service {

bool is_elevated(const ServiceContext& ctx) {
  platform::RunOptions options = quiet_run();
  options.stdin_mode = platform::StdinMode::Inherit;
  auto ran = ctx.runner.run(ctx.tools.locate("net"), {"session"}, options);
  return ran && ran->status.success();
}

}  // namespace kivo::service
