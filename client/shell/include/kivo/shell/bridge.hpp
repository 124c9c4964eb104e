#pragma once
// The page bridge's native end: a call from the page goes to a plug-in when its name begins with
// "plugin:" (after the permission check) and to the command dispatcher otherwise.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/shell/command_bridge.hpp"
#include "kivo/shell/permissions.hpp"

namespace kivo::shell {

struct AppContext;

// Posts one message (a compact JSON text) to a channel that the calling page passed as an argument.
using ChannelPoster = std::function<void(std::uint64_t channel, std::string json)>;

// Runs a piece of work off the caller's thread (plug-in calls that wait on the network or on a
// child process must not hold up the window's event loop).
using TaskSpawner = std::function<void(std::function<void()>)>;
TaskSpawner detached_thread_spawner();

struct PageCall {
  std::string name;
  json::Value args = json::Value::object();
  std::string window_label = "main";
  std::string webview_label = "main";
  PageOrigin origin = PageOrigin::Local;
};

struct PluginCall {
  std::string command;  // the part after "plugin:<plug-in>|"
  std::string key;      // the whole key
  json::Value args;
  std::vector<CommandScope> scopes;
  Responder respond;
  ChannelPoster post_to_channel;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs once when the application is built, in the order the plug-ins were registered.
  virtual std::expected<void, std::string> setup(const AppContext&) { return {}; }
  // A script that the shell runs in every page before the page's own scripts.
  virtual std::string page_script() const { return {}; }
  // Takes the call and answers it, maybe later; false when the plug-in has no such command.
  virtual bool handle(PluginCall& call) = 0;
};

class Bridge {
 public:
  Bridge(const AppContext& context, std::vector<std::shared_ptr<Plugin>> plugins,
         CommandHandler dispatcher, std::shared_ptr<const ManagedState> managed);

  // Exactly one answer reaches `respond`.
  void call(PageCall call, Responder respond, ChannelPoster poster = {}) const;

  // The bridge's own script (it installs `window.kivoBridge`) followed by the plug-ins' scripts,
  // all of them for the top frame only: a runtime may add them to every frame of the page.
  std::string page_scripts() const;

 private:
  const AppContext& context_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  CommandHandler dispatcher_;
  std::shared_ptr<const ManagedState> managed_;
};

// One message of the bridge's page script: a call
// {"id": <unsigned>, "doc": <the calling document's nonce>, "page": <the host's mark of the
// document, once the host gave it one>, "cmd": <name>, "args": <value>}, or the notice
// {"page": <mark>} of a document that had called before its mark came. `call` holds the rejection
// text when the message names no command; `document` is empty when the message names no document.
struct PageMessage {
  // None for a notice: there is no promise to answer.
  std::optional<std::uint64_t> id;
  std::string document;
  std::optional<std::uint64_t> page;
  std::expected<PageCall, std::string> call;
};
// Empty when the text is neither a call nor a notice (no object, no unsigned id, no mark).
std::optional<PageMessage> parse_page_message(std::string_view text, PageOrigin origin);

// Runs a piece of work on the window's UI thread.
using UiPoster = std::function<void(std::function<void()>)>;

// The answer and the channel messages of one page call.
struct PageReplies {
  Responder respond;
  ChannelPoster post;
};

// Replies that `to_ui` carries to the window's UI thread and hands there to `on_answer(window,
// answer)` and `on_channel(window, channel, json)`, unless the window is gone by then.
template <class Window, class OnAnswer, class OnChannel>
PageReplies ui_replies(Window& window, UiPoster to_ui, OnAnswer on_answer, OnChannel on_channel) {
  std::weak_ptr<Window> weak = window.weak_from_this();
  Responder respond([weak, to_ui, on_answer](Answer answer) {
    to_ui([weak, on_answer, answer = std::move(answer)] {
      if (auto self = weak.lock()) on_answer(*self, answer);
    });
  });
  ChannelPoster post = [weak, to_ui, on_channel](std::uint64_t channel, std::string json_text) {
    to_ui([weak, on_channel, channel, json_text = std::move(json_text)] {
      if (auto self = weak.lock()) on_channel(*self, channel, json_text);
    });
  };
  return {std::move(respond), std::move(post)};
}

// Replies for a window that shows one page at a time: handed to the window's
// `answer_call(call_id, answer)` and `post_to_channel(channel, json)` unless it shows another page
// by then (`window.page_generation()` moved on): answers for calls of an earlier page must not
// reach the next one.
template <class Window>
PageReplies page_replies(Window& window, std::uint64_t call_id, UiPoster to_ui) {
  const std::uint64_t generation = window.page_generation();
  return ui_replies(
      window, std::move(to_ui),
      [generation, call_id](Window& w, const Answer& answer) {
        if (w.page_generation() == generation) w.answer_call(call_id, answer);
      },
      [generation](Window& w, std::uint64_t channel, const std::string& json_text) {
        if (w.page_generation() == generation) w.post_to_channel(channel, json_text);
      });
}

// Replies addressed to the document that made the call: handed to the window's
// `answer_call(document, call_id, answer)` and `post_to_channel(document, channel, json)`. The
// bridge's page script takes only what names its own document, so an answer for the document
// that a reload replaces never settles a promise of the next one with the same id.
template <class Window>
PageReplies document_replies(Window& window, std::string document, std::uint64_t call_id,
                             UiPoster to_ui) {
  return ui_replies(
      window, std::move(to_ui),
      [document, call_id](Window& w, const Answer& answer) {
        w.answer_call(document, call_id, answer);
      },
      [document](Window& w, std::uint64_t channel, const std::string& json_text) {
        w.post_to_channel(document, channel, json_text);
      });
}

// Helpers for plug-in argument reading.
// The channel id of a "__CHANNEL__:<id>" argument.
std::optional<std::uint64_t> channel_argument(const json::Value& value);
// "invalid args `<key>` for command `<command>`: <why>"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why);

// The page scripts of the bridge and of the link opener's click handling.
std::string_view bridge_page_script();
std::string_view link_click_page_script();

}  // namespace kivo::shell
