/*
 * Finds a window by walking the X window tree, and turns a window's pixels into a PNG through
 * gdk-pixbuf. The two public functions share no state: a window found by the first can be handed
 * to the second, with a size chosen by the caller. X errors are ignored only during the search.
 */
#include "x11_screenshot.hpp"

#include <cstddef>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <X11/Xutil.h>

namespace kivo::testing {

namespace {

// Windows come and go while the tree is walked (a toolkit makes and drops short-lived ones at
// start-up): a window gone between listing and asking its name is an error of no interest here.
// Xlib's default handler would end the whole process on it.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Tests a child's name before going down into it; the window passed in is not itself tested. The
// loop ends by its condition rather than a return, so the child list is freed on a match too.
std::optional<Window> find_in_tree(Display* display, Window root, const std::string& title) {
  Window parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_in_tree(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<Window> find_window_by_title(Display* display, Window root, const std::string& title) {
  // Delivers errors of earlier requests to the caller's handler before it is replaced. The second
  // XSync likewise brings in the search's own errors before that handler returns.
  XSync(display, False);
  auto* const previous = XSetErrorHandler(ignore_x_errors);
  auto found = find_in_tree(display, root, title);
  XSync(display, False);
  XSetErrorHandler(previous);
  return found;
}

std::optional<std::string> save_window_png(Display* display, Window window, int width, int height,
                                           const std::string& png_path) {
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return "the window's pixels cannot be read";
  std::vector<guchar> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      guchar* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // The shifts fit the masks 0xFF0000, 0xFF00 and 0xFF: pixel 0x336699 gives 0x33, 0x66 and
      // 0x99.
      out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
      out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
      out[2] = static_cast<guchar>(p & image->blue_mask);
    }
  }
  XDestroyImage(image);
  // The pixbuf uses the vector's memory without copying it, so the vector must outlive it.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                               height, width * 3, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, png_path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved) return std::nullopt;
  std::string why = error ? error->message : "the PNG file cannot be written";
  if (error) g_error_free(error);
  return why;
}

}  // namespace kivo::testing
