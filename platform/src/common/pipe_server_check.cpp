// Which pipe servers a service's client may talk to.
#include <string>

#include "kivo/platform/message_pipe.hpp"

namespace kivo::platform {

std::expected<void, std::string> check_pipe_server(
    const PipeServerIdentity& server, std::optional<std::uint32_t> service_process_id) {
  // An id of 0 counts as no known service process, so a server that also reports 0 does not match
  // here.
  if (service_process_id && *service_process_id != 0 && server.process_id == *service_process_id) {
    return {};
  }
  // A system account is accepted even when the service's process id is absent or differs.
  if (server.system_account) return {};
  std::string holder = std::to_string(server.process_id);
  if (!server.image.empty()) holder += " (" + server.image + ")";
  return std::unexpected("the pipe is served by process " + holder +
                         ", which is neither the service nor a system process");
}

}  // namespace kivo::platform
