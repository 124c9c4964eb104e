// The client core that the program starts with. The state, the dispatcher of the 21 commands and
// the built-in root set are not part of this build yet: the program starts without a state, every
// own command is answered as not found, and the updater trusts no root (so it never updates).
#include "wiring.hpp"

namespace kivo::shell {

std::expected<LoadedState, client::AppError> load_product_state() {
  return LoadedState{[](AppBuilder&) {}};
}

CommandHandler product_dispatcher() {
  return [](Invocation&) { return false; };
}

std::string update_root_certificates() {
  return {};
}

}  // namespace kivo::shell
