// The client core that the program starts with. The state and the dispatcher of the 21 commands
// are not part of this build yet: the program starts without a state and every own command is
// answered as not found.
#include "wiring.hpp"

#include "kivo/api/http_client.hpp"

namespace kivo::shell {

std::expected<LoadedState, client::AppError> load_product_state() {
  return LoadedState{[](AppBuilder&) {}};
}

CommandHandler product_dispatcher() {
  return [](Invocation&) { return false; };
}

// The updater trusts the same built-in root set as the back-end client, never the system's store.
std::string update_root_certificates() {
  return std::string(client::builtin_root_certificates());
}

}  // namespace kivo::shell
