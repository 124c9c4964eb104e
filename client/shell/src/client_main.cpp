/*
 * Runs the start-up in a fixed order: load the state, register it and the plug-ins, build the
 * context, build the app, run the window. The first step that fails writes one line and ends with
 * the start-up failure code; otherwise the window's own result is the exit code.
 */
#include "kivo/shell/client_main.hpp"

#include "kivo/shell/system.hpp"

namespace kivo::shell {

int client_main(const StartupParts& parts) {
  auto fail = [&](std::string line) {
    parts.write_error(line);
    return kStartupFailureExitCode;
  };

  auto state = parts.load_state();
  if (!state) return fail("failed to load app state: " + client::app_error_debug(state.error()));

  AppBuilder builder;
  state->register_in(builder);
  for (auto& plugin : parts.plugins()) builder.plugin(std::move(plugin));
  builder.invoke_handler(parts.dispatcher);

  // The outer optional stays empty if the builder never stored a result, which is reported apart
  // from an error it returned. The lambda fills this local by reference, so it is read only after
  // the call returns.
  std::optional<std::expected<AppContext, std::string>> context;
  auto started = run_on_thread_with_stack("create-context", kContextThreadStackBytes,
                                          [&] { context = parts.build_context(); });
  if (!started) return fail("unable to create thread with 8MiB stack: " + started.error());
  if (!context || !*context) {
    return fail("failed to create the generated context" +
                (context ? ": " + context->error() : std::string()));
  }

  auto app = builder.build(std::move(**context));
  if (!app) return fail("failed to run Kivo VPN client: " + app.error());
  auto ran = parts.run(**app);
  if (!ran) return fail("failed to run Kivo VPN client: " + ran.error());
  return *ran;
}

}  // namespace kivo::shell
