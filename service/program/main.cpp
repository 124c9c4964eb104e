// kivo-tunnel-service: one command-line command, or the Windows service with "run-service".
#include <exception>
#include <string>

#include "kivo/platform/console.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/service_host.hpp"
#include "program/program.hpp"

namespace {

int run() {
  using namespace kivo;
  const std::vector<std::string> words = platform::command_line_words();
  // Declared before the operations, which keep using it and must be destroyed first.
  const service::ServiceContext ctx = service::system_service_context();
  auto ops = service::system_tunnel_operations(ctx);
  auto pipe = platform::system_pipe_server(platform::kTunnelServicePipeName);
  // Holds references to the operations and the pipe server, so both must outlive it; the instance
  // count keeps its default, kPipeInstances.
  service::ServiceRuntime runtime{platform::system_service_host(), *ops, *pipe, ctx.sleeper,
                                  ctx.runtime};
  // The dispatcher callback captures the runtime by reference and is valid only until this
  // function returns.
  service::CliContext cli{
      ctx,
      *ops,
      [&runtime] { return service::run_service_dispatcher(runtime); },
      []() -> std::expected<std::filesystem::path, std::string> {
        if (auto exe = platform::current_executable_path()) return *exe;
        // Taken straight after the failed call, before another system call can replace the last
        // error.
        return std::unexpected(platform::last_system_error_text());
      },
      [](std::string_view text) { platform::write_standard_error(text); },
  };
  return service::cli_main(cli, words);
}

}  // namespace

int main() {
  // A windowed program: its standard handles are the inherited ones or the parent's console.
  kivo::platform::attach_standard_streams();
  // Starts after the streams are attached, so that the handlers below have a standard error to
  // write to.
  try {
    return run();
  } catch (const std::exception& e) {
    kivo::platform::write_standard_error(std::string("kivo-tunnel-service panicked: ") + e.what() +
                                         "\n");
  } catch (...) {
    kivo::platform::write_standard_error("kivo-tunnel-service panicked\n");
  }
  // Reached only after an exception; cli_main returns 0 or 1, so 101 stands apart from a failed
  // command.
  return 101;
}
