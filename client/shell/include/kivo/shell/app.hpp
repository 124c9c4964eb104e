#pragma once
// The application: the fixed configuration, the managed state, the plug-ins in the order they were
// registered and the command dispatcher, assembled by the builder and run by a window host.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "kivo/shell/app_context.hpp"
#include "kivo/shell/bridge.hpp"
#include "kivo/shell/command_bridge.hpp"

namespace kivo::shell {

class App {
 public:
  const AppContext& context() const { return *context_; }
  const Bridge& bridge() const { return *bridge_; }
  std::shared_ptr<const ManagedState> managed() const { return managed_; }

 private:
  friend class AppBuilder;
  std::unique_ptr<AppContext> context_;
  std::shared_ptr<const ManagedState> managed_;
  std::unique_ptr<Bridge> bridge_;
};

class AppBuilder {
 public:
  AppBuilder();

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    managed_->manage(std::move(value));
    return *this;
  }
  AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
  AppBuilder& invoke_handler(CommandHandler handler);
  ManagedState& managed_state() { return *managed_; }

  // Sets up every plug-in in the order registered. Error: a plug-in's set-up failed.
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context);

 private:
  std::shared_ptr<ManagedState> managed_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  CommandHandler handler_;
};

// Runs the event loop with the window "main" until the last window closes.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The process's exit code once the loop ended. Error: the shell's set-up failure text (the
  // loop or the window could not be created).
  virtual std::expected<int, std::string> run(App& app) = 0;
};

}  // namespace kivo::shell
