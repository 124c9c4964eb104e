/*
 * Runs the app in a WebView2 host that lasts only until run returns.
 */
#include "webview2_host.hpp"
#include "wiring.hpp"

namespace kivo::shell {

std::expected<int, std::string> run_product_window(App& app) {
  return make_webview2_host()->run(app);
}

}  // namespace kivo::shell
