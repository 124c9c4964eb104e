/*
 * Runs the app in a WebKitGTK host that lasts only until run returns.
 */
#include "webkit_host.hpp"
#include "wiring.hpp"

namespace kivo::shell {

std::expected<int, std::string> run_product_window(App& app) {
  return make_webkit_host()->run(app);
}

}  // namespace kivo::shell
