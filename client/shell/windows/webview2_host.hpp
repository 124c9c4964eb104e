#pragma once
// The Windows window host on WebView2: one Win32 window with the runtime's web view, the shell's
// own scheme answered from the asset table, and the page bridge over web messages.
#include <memory>

#include "kivo/shell/app.hpp"

namespace kivo::shell {

std::unique_ptr<WindowHost> make_webview2_host();

}  // namespace kivo::shell
