#include "wiring.hpp"

namespace kivo::shell {

// The Windows window host sits on the WebView2 runtime and SDK, which this build does not have.
std::expected<int, std::string> run_product_window(App&) {
  return std::unexpected(std::string(
      "this build has no window host (the WebView2 runtime and SDK are not part of it)"));
}

}  // namespace kivo::shell
