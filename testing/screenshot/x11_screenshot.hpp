#pragma once
// Finding a top-level window by its title and saving what it shows as a PNG file (X11).
#include <optional>
#include <string>

#include <X11/Xlib.h>

namespace kivo::testing {

// The first window, depth first from `root`, whose name is exactly `title`.
std::optional<Window> find_window_by_title(Display* display, Window root, const std::string& title);

// Saves `width` x `height` pixels of the window, from its top-left corner, as a PNG file. Error:
// why it could not.
std::optional<std::string> save_window_png(Display* display, Window window, int width, int height,
                                           const std::string& png_path);

}  // namespace kivo::testing
