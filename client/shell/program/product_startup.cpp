// The real program's start-up parts.
#include "kivo/platform/console.hpp"
#include "kivo/shell/client_main.hpp"
#include "kivo/shell/plugins.hpp"
#include "wiring.hpp"

namespace kivo::shell {

// The load, plug-in, context and run steps are only stored here; client_main calls them later, in
// its own order.
StartupParts product_startup() {
  StartupParts parts;
  parts.load_state = &load_product_state;
  // Deferred, so the root certificates are read only when client_main asks for the plug-ins, after
  // the state has loaded.
  parts.plugins = [] { return system_plugins(update_root_certificates()); };
  parts.dispatcher = product_dispatcher();
  parts.build_context = &build_app_context;
  parts.run = &run_product_window;
  // The lines from client_main end without a newline, so it is added here.
  parts.write_error = [](std::string_view line) {
    platform::write_standard_error(std::string(line) + "\n");
  };
  return parts;
}

}  // namespace kivo::shell
