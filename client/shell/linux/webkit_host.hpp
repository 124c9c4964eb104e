#pragma once
// The Linux window host on WebKitGTK: one GTK window with the web view, the shell's own scheme
// serving the asset table, and the page bridge over a script-message handler.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kivo/shell/app.hpp"

namespace kivo::shell {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The window "main" while the event loop runs. Every call must come from the loop's thread.
class HostWindow {
 public:
  virtual ~HostWindow() = default;
  // Runs a script in the page; `done` receives the script's value as JSON text, or the error.
  virtual void evaluate_script(
      std::string script, std::function<void(std::expected<std::string, std::string>)> done) = 0;
  virtual WindowSize size() const = 0;
  virtual WindowSize minimum_size() const = 0;
  virtual void resize(int width, int height) = 0;
  // Asks the window to load another address (which it refuses unless it is the shell's page).
  virtual void navigate(const std::string& address) = 0;
  // The window's contents as a PNG file.
  virtual std::expected<void, std::string> save_screenshot(const std::filesystem::path& png) = 0;
  // Closes the window, which ends the loop.
  virtual void close() = 0;
};

struct WebKitHostOptions {
  // Called on the loop's thread once the window's first page has loaded.
  std::function<void(HostWindow&)> on_page_loaded;
  // Called on the loop's thread with the address of each navigation or new window refused.
  std::function<void(const std::string& address)> on_navigation_refused;
};

std::unique_ptr<WindowHost> make_webkit_host(WebKitHostOptions options = {});

// Runs `work` on the event loop's thread (from any thread).
void post_to_event_loop(std::function<void()> work);

}  // namespace kivo::shell
