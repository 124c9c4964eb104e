// kivo-screenshot <out.png> [<window title>]: saves what the X display shows (the whole screen, or
// the window with that title) as a PNG file. Exit code 0 when saved, 1 otherwise.
#include <cstdio>
#include <string>

#include "x11_screenshot.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: kivo-screenshot <out.png> [<window title>]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "kivo-screenshot: the display cannot be opened\n");
    return 1;
  }
  Window window = DefaultRootWindow(display);
  if (argc == 3) {
    auto found = kivo::testing::find_window_by_title(display, window, argv[2]);
    if (!found) {
      std::fprintf(stderr, "kivo-screenshot: no window titled \"%s\"\n", argv[2]);
      XCloseDisplay(display);
      return 1;
    }
    window = *found;
  }
  XWindowAttributes attributes{};
  int rc = 1;
  if (XGetWindowAttributes(display, window, &attributes)) {
    auto error = kivo::testing::save_window_png(display, window, attributes.width,
                                                attributes.height, argv[1]);
    if (error) {
      std::fprintf(stderr, "kivo-screenshot: %s\n", error->c_str());
    } else {
      rc = 0;
    }
  }
  XCloseDisplay(display);
  return rc;
}
