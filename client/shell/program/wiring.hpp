#pragma once
// The program's links to the client core and to this build's window host.
#include <expected>
#include <string>

#include "kivo/model/app_error.hpp"
#include "kivo/shell/client_main.hpp"

namespace kivo::shell {

// Loads the persisted client state into the application's shared state.
std::expected<LoadedState, client::AppError> load_product_state();
// The command dispatcher of the client's own commands.
CommandHandler product_dispatcher();
// The roots that the updater's HTTPS trusts (PEM).
std::string update_root_certificates();
// Runs this build's window host.
std::expected<int, std::string> run_product_window(App& app);

}  // namespace kivo::shell
