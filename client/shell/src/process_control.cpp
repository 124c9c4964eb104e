/*
 * Ends or replaces the running program, closing the web view first. set_webview_shutdown stores
 * the hooks under a mutex, and SystemProcessControl uses them around an exit, a restart or the
 * start of a successor. A failed start calls the reopen hook, so that the program can go on.
 */
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "kivo/platform/console.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/shell/plugins.hpp"
#include "kivo/shell/system.hpp"

namespace kivo::shell {
namespace {

std::mutex g_shutdown_mutex;
std::optional<WebViewShutdown> g_shutdown;

// Returns a copy, so the hooks run without the mutex held: a hook may call set_webview_shutdown
// without a deadlock, and a replacement meanwhile does not destroy the function being run.
std::optional<WebViewShutdown> shutdown_hooks() {
  std::lock_guard lock(g_shutdown_mutex);
  return g_shutdown;
}

void close_webview() {
  if (auto hooks = shutdown_hooks(); hooks && hooks->close) hooks->close();
}

void reopen_webview() {
  if (auto hooks = shutdown_hooks(); hooks && hooks->reopen) hooks->reopen();
}

class SystemProcessControl final : public ProcessControl {
 public:
  void exit(int code) override {
    close_webview();
    exit_process_now(code);
  }

  std::expected<void, std::string> restart() override {
    const auto program = platform::current_executable_path();
    if (!program) return std::unexpected(std::string("the program's own path is unknown"));
    auto words = platform::command_line_words();
    // The first word is the program itself, which spawn is given separately.
    if (!words.empty()) words.erase(words.begin());
    auto started = start_successor([&]() -> std::expected<void, std::string> {
      platform::RunOptions options;
      options.output = platform::OutputMode::Inherit;
      options.hidden = false;
      auto child = platform::system_process_runner().spawn(*program, words, options);
      if (!child) return std::unexpected("could not start the program again: " + child.error());
      return {};
    });
    if (!started) return started;
    // start_successor has already closed the web view, so the process ends directly. restart
    // returns to its caller only on failure.
    exit_process_now(0);
  }

  std::expected<void, std::string> start_successor(
      const std::function<std::expected<void, std::string>()>& start) override {
    close_webview();
    auto started = start();
    if (!started) reopen_webview();
    return started;
  }
};

}  // namespace

void set_webview_shutdown(std::optional<WebViewShutdown> hooks) {
  std::lock_guard lock(g_shutdown_mutex);
  g_shutdown = std::move(hooks);
}

void exit_process_now(int code) {
  // _Exit runs no static destructors or atexit handlers, so buffered output has to be written out
  // before it.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

ProcessControl& system_process_control() {
  static SystemProcessControl control;
  return control;
}

}  // namespace kivo::shell
