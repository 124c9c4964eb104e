// The client core that the program starts with: the state loaded from state.json and the
// dispatcher of the 21 commands, whose tasks run on the program's task runtime.
#include "wiring.hpp"

#include <memory>
#include <utility>

#include "dispatcher.hpp"
#include "kivo/api/http_client.hpp"
#include "kivo/tunnel/load_state.hpp"
#include "task_runtime.hpp"

namespace kivo::shell {
namespace {

// The runtime of the command tasks lives as long as the process: closing the window ends the
// program at once, without waiting for a task in progress (a connect may wait on the tunnel
// service for 30 s), and a task may drop the last reference to the host without joining itself.
client::TaskRuntime& program_task_runtime() {
  static auto* runtime = new client::TaskRuntime();
  return *runtime;
}

}  // namespace

std::expected<LoadedState, client::AppError> load_product_state() {
  client::TunnelContext tunnel = client::system_tunnel_context();
  auto state = client::load_state(tunnel);
  if (!state) return std::unexpected(state.error());
  auto host = std::make_shared<client::CommandHost>(std::move(*state), std::move(tunnel),
                                                    client::HttpClientSettings{},
                                                    program_task_runtime());
  return LoadedState{[host](AppBuilder& builder) {
    builder.manage(host);
    builder.manage(std::make_shared<client::AppState>(host->state));
  }};
}

CommandHandler product_dispatcher() {
  return &client::invoke_command_handler;
}

// The updater trusts the same built-in root set as the back-end client, never the system's store.
std::string update_root_certificates() {
  return std::string(client::builtin_root_certificates());
}

}  // namespace kivo::shell
