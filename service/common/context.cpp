#include "common/common.hpp"

#include <system_error>

#include "engines/engines.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

ServiceContext system_service_context() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  std::optional<std::filesystem::path> program_dir;
  if (auto exe = platform::current_executable_path()) program_dir = exe->parent_path();
  return ServiceContext{
      .runner = platform::system_process_runner(),
      .tools = platform::system_tools(),
      .sleeper = platform::system_sleeper(),
      .clock = platform::system_clock(),
      .runtime = runtime_dir(),
      .port_open = tcp_port_open,
      .image_name = platform::process_image_name,
      .program_dir = std::move(program_dir),
      .current_dir = ec ? std::filesystem::path() : cwd,
  };
}

}  // namespace kivo::service
