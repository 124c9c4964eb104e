/*
 * Collects plug-ins, the command handler and shared state, then turns them into an App with a
 * working bridge. The context is settled first, each plug-in is set up against it, and only then
 * is the bridge built from all of them.
 */
#include "kivo/shell/app.hpp"

namespace kivo::shell {

AppBuilder::AppBuilder() : managed_(std::make_shared<ManagedState>()) {}

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> AppBuilder::build(AppContext context) {
  auto app = std::make_unique<App>();
  // The context moves to the heap before any plug-in or the bridge sees it, so its address stays
  // the same when the App's pointer is handed on.
  app->context_ = std::make_unique<AppContext>(std::move(context));
  // Set-up runs in the order of registration, and the first failure drops the half-built App.
  for (const auto& plugin : plugins_) {
    if (auto ready = plugin->setup(*app->context_); !ready) {
      return std::unexpected("plug-in " + std::string(plugin->name()) +
                             " failed to set up: " + ready.error());
    }
  }
  app->managed_ = managed_;
  app->bridge_ = std::make_unique<Bridge>(*app->context_, plugins_, handler_, managed_);
  return app;
}

}  // namespace kivo::shell
