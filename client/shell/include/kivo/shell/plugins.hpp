#pragma once
// The three plug-ins the program registers: the link opener, the process plug-in (exit and
// restart) and the self-update plug-in (over the updater of update/).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/shell/bridge.hpp"
#include "kivo/shell/update/http_fetch.hpp"
#include "kivo/shell/update/installer.hpp"

namespace kivo::shell {

// Hands a link to the system's "open" action. Error: the system reports that it cannot be opened.
using LinkOpener = std::function<std::expected<void, std::string>(std::string_view link)>;

// "Not allowed to open url <link>"
std::string link_refused_text(std::string_view link);

// `open_url` {url, with}: opens the link when it passes the link check of its scope.
std::shared_ptr<Plugin> make_opener_plugin(LinkOpener open, TaskSpawner spawn);

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Ends the program at once with this exit code.
  virtual void exit(int code) = 0;
  // Starts the program anew with the words it was started with, then ends this one with exit
  // code 0. Error: the new program could not be started (this one runs on).
  virtual std::expected<void, std::string> restart() = 0;
  // Runs `start`, which starts a program that takes over from this one (the installer), with the
  // window's web view closed first. Error: start's; the web view is made again then.
  virtual std::expected<void, std::string> start_successor(
      const std::function<std::expected<void, std::string>()>& start) {
    return start();
  }
};

// The system's: before the process ends, and before a successor starts, the window's web view is
// closed, so that its browser processes are already ending when the successor asks for its own
// on the same data folder.
ProcessControl& system_process_control();

// The window host's part in that: `close` closes its web view on the window's thread and returns
// once it is closed, or after a bounded wait; `reopen` makes it again. The host sets them while its
// loop runs; unset, there is nothing to close.
struct WebViewShutdown {
  std::function<void()> close;
  std::function<void()> reopen;
};
void set_webview_shutdown(std::optional<WebViewShutdown> hooks);

// `exit` {code} and `restart`, each run through `spawn`, off the window's thread: ending the
// process waits for the window to close its web view.
std::shared_ptr<Plugin> make_process_plugin(ProcessControl& control, TaskSpawner spawn);

// What the updater needs beyond the fixed configuration.
struct UpdaterDeps {
  // Makes the HTTPS client with the updater's user-agent text.
  std::function<std::unique_ptr<HttpFetcher>(const std::string& user_agent)> make_fetcher;
  std::function<std::expected<void, std::string>(const LaunchCommand&)> launch;
  ProcessControl* process = nullptr;
  std::filesystem::path temp_root;
  std::vector<std::string> own_args;
  std::optional<std::string> system_root;
  TaskSpawner spawn;
};

// `check`, `download`, `install` and `download_and_install`, with the update settings of the fixed
// configuration (read at set-up).
std::shared_ptr<Plugin> make_updater_plugin(UpdaterDeps deps);

// The program's three plug-ins on the real system, in their order: opener, process, updater.
// `root_certificates` (PEM) are the only roots the updater's HTTPS trusts.
std::vector<std::shared_ptr<Plugin>> system_plugins(std::string root_certificates);

}  // namespace kivo::shell
