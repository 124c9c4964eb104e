/*
 * Builds the process's single service context from the platform's real runner, clock, network and
 * driver calls. The first request gathers the paths and opens the split driver device; later
 * requests get the same object, with the paths as they were then. Host names are resolved only
 * when a caller invokes the stored function.
 */
#include <system_error>

#include "common/common.hpp"
#include "common/runtime_folder.hpp"
#include "kivo/platform/net.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/port_listeners.hpp"
#include "program/program.hpp"

namespace kivo::service {
namespace {

// A failed lookup gives an empty list, so callers cannot tell it from an answer without addresses.
std::vector<std::string> system_resolve(std::string_view host) {
  std::vector<std::string> out;
  if (auto answer = platform::resolve_host(host, 0)) {
    for (const auto& address : *answer) out.push_back(address.ip);
  }
  return out;
}

ServiceContext make_system_context() {
  // Neither lookup stops the build: an unreadable working directory becomes an empty path, an
  // unknown executable leaves program_dir unset.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  std::optional<std::filesystem::path> program_dir;
  if (auto exe = platform::current_executable_path()) program_dir = exe->parent_path();
  const std::filesystem::path runtime = runtime_dir();
  // The POSIX build's stand-in driver keeps its policy beside the service's files.
  static const auto device =
      platform::open_system_split_driver_device(runtime / "split-driver-standin.policy");
  return ServiceContext{
      .runner = platform::system_process_runner(),
      .tools = platform::system_tools(),
      .sleeper = platform::system_sleeper(),
      .clock = platform::system_clock(),
      .runtime = runtime,
      .port_listeners = platform::loopback_port_listeners,
      .image_name = platform::process_image_name,
      .process_started = platform::process_creation_time,
      .program_dir = std::move(program_dir),
      .current_dir = ec ? std::filesystem::path() : cwd,
      .resolve_host = system_resolve,
      .ipv4_routes = platform::ipv4_routes,
      .split_device = *device,
      .services = platform::system_service_manager(),
      .redirects = platform::system_redirect_context_source(),
      .open_filter_engine = platform::open_filter_engine,
      .service_pid = platform::current_process_id(),
  };
}

}  // namespace

const ServiceContext& system_service_context() {
  // Concurrent first callers wait here for one build, since a local static is initialized once.
  static const ServiceContext context = make_system_context();
  return context;
}

}  // namespace kivo::service
