#pragma once
// The desktop client's start-up: load the state, assemble the application, build the fixed
// configuration on a thread of its own, then run the window.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/model/app_error.hpp"
#include "kivo/shell/app.hpp"

namespace kivo::shell {

inline constexpr int kStartupFailureExitCode = 101;
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// The loaded state, ready to be registered as the application's managed state.
struct LoadedState {
  std::function<void(AppBuilder&)> register_in;
};

// What the start-up calls. The program hands in the real parts; tests hand in fakes.
struct StartupParts {
  std::function<std::expected<LoadedState, client::AppError>()> load_state;
  // The plug-ins in the order they are registered: opener, process, updater.
  std::function<std::vector<std::shared_ptr<Plugin>>()> plugins;
  CommandHandler dispatcher;
  std::function<std::expected<AppContext, std::string>()> build_context;
  // Runs the event loop and its window; its result is the process's exit code.
  std::function<std::expected<int, std::string>(App&)> run;
  // One line on standard error.
  std::function<void(std::string_view)> write_error;
};

// Answers the process's exit code: the run's own when the window ran, 101 when start-up failed.
int client_main(const StartupParts& parts);

// The parts of the real program (the link opener, process and updater plug-ins on the system, the
// fixed configuration, this build's window host, the state and the dispatcher).
StartupParts product_startup();

}  // namespace kivo::shell
