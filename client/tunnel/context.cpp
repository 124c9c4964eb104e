/*
 * Assembles the TunnelContext that connects the tunnel code to the real system. Functions such as
 * windows_os_version and plan_connect receive the context as a parameter and reach the registry,
 * the id generator and other services through its members, so a caller can hand them a context
 * built from other implementations.
 */
#include "kivo/tunnel/context.hpp"

#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/port_listeners.hpp"
#include "kivo/platform/service_manager.hpp"
#include "kivo/tunnel/tunnel_service.hpp"

namespace kivo::client {

TunnelContext system_tunnel_context() {
  return TunnelContext{
      .runner = platform::system_process_runner(),
      .tools = platform::system_tools(),
      .clock = platform::system_clock(),
      .sleeper = platform::system_sleeper(),
      .env = platform::system_environment(),
      .folders = platform::system_known_folders(),
      .registry = platform::system_registry(),
      .windows = platform::system_window_list(),
      .processes = platform::system_process_list(),
      .protector = platform::user_data_protector(),
      .uuids = platform::system_uuids(),
      .open_pipe =
          [](std::string_view name) {
            // Fixes the waiting time for a free pipe here, so callers supply just the name.
            return platform::open_pipe_client_when_free(name, kPipeWaitForFree);
          },
      .service_process_id = platform::service_process_id,
      .port_listeners = platform::loopback_port_listeners,
      .process_started = platform::process_creation_time,
      .program_path = platform::current_executable_path(),
  };
}

}  // namespace kivo::client
