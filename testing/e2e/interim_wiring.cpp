// Until the program's own wiring carries the state and the dispatcher, this test program wires
// them the way kivo-client-bridge does: the state loaded at start-up and the 21 commands.
#include <memory>
#include <utility>

#include "dispatcher.hpp"
#include "kivo/api/http_client.hpp"
#include "kivo/tunnel/load_state.hpp"
#include "task_runtime.hpp"
#include "wiring.hpp"

namespace kivo::shell {
namespace {

std::shared_ptr<const client::CommandHost>& host() {
  static std::shared_ptr<const client::CommandHost> host;
  return host;
}

}  // namespace

std::expected<LoadedState, client::AppError> load_product_state() {
  client::TunnelContext tunnel = client::system_tunnel_context();
  auto state = client::load_state(tunnel);
  if (!state) return std::unexpected(state.error());
  static auto* runtime = new client::TaskRuntime();
  host() = std::make_shared<const client::CommandHost>(std::move(*state), std::move(tunnel),
                                                       client::HttpClientSettings{}, *runtime);
  return LoadedState{[](AppBuilder&) {}};
}

CommandHandler product_dispatcher() {
  return [](Invocation& call) {
    client::CommandInvocation own{call.name, client::CommandPayload(call.args),
                                  [respond = call.respond](client::CommandAnswer answer) {
                                    respond(answer.ok ? Answer::resolve(std::move(answer.json))
                                                      : Answer::reject(std::move(answer.json)));
                                  }};
    return client::invoke_command_handler(host(), own);
  };
}

std::string update_root_certificates() {
  return std::string(client::builtin_root_certificates());
}

}  // namespace kivo::shell
