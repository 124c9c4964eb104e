/*
 * Carries calls from the page to native code. parse_page_message turns the page's JSON text into a
 * PageCall, and Bridge::call sends it either to a plug-in, after a permission check, or to the
 * application's dispatcher, which serves local pages only. Answers go back through the Responder,
 * possibly later and from another thread. The remaining helpers build the injected script and read
 * command arguments.
 */
#include "kivo/shell/bridge.hpp"

#include <charconv>
#include <thread>

#include "kivo/shell/app_context.hpp"

namespace kivo::shell {

// Starts a new thread for each piece of work and never joins it, so the work must own or share
// everything it uses.
TaskSpawner detached_thread_spawner() {
  return [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
}

Bridge::Bridge(const AppContext& context, std::vector<std::shared_ptr<Plugin>> plugins,
               CommandHandler dispatcher, std::shared_ptr<const ManagedState> managed)
    : context_(context),
      plugins_(std::move(plugins)),
      dispatcher_(std::move(dispatcher)),
      managed_(std::move(managed)) {}

// Each path that no handler takes ends in a rejection here; a handler that returns true has taken
// over the duty to answer.
void Bridge::call(PageCall call, Responder respond, ChannelPoster poster) const {
  if (is_plugin_command(call.name)) {
    auto scopes = check_permission(context_.permissions,
                                   {call.name, call.window_label, call.webview_label, call.origin});
    if (!scopes) {
      respond(Answer::reject_text(scopes.error()));
      return;
    }
    // For "plugin:opener|open_url" this is "opener|open_url", split at the bar into the plug-in
    // "opener" and the command "open_url". Without a bar the call ends as not found.
    const std::string_view rest = std::string_view(call.name).substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    if (bar != std::string_view::npos) {
      const std::string_view plugin_name = rest.substr(0, bar);
      for (const auto& plugin : plugins_) {
        if (plugin->name() != plugin_name) continue;
        // The name and the responder are copied because they are needed again if the plug-in
        // declines; rest and plugin_name are also views into call.name. The arguments, scopes and
        // poster are moved away, so no second plug-in could be tried after this one, hence the
        // break below.
        PluginCall pc{std::string(rest.substr(bar + 1)),
                      call.name,
                      std::move(call.args),
                      std::move(*scopes),
                      respond,
                      std::move(poster)};
        if (plugin->handle(pc)) return;
        break;
      }
    }
    respond(Answer::reject_text(command_not_found_text(call.name)));
    return;
  }
  // The application's own commands hand out the session and drive the tunnel: a page from any
  // other address gets none of them.
  if (call.origin != PageOrigin::Local) {
    respond(Answer::reject_text(permission_refused_text(call.name)));
    return;
  }
  // The responder is copied so that it can still reject the call when the dispatcher is empty or
  // returns false.
  Invocation invocation{call.name, std::move(call.args), respond, managed_};
  if (dispatcher_ && dispatcher_(invocation)) return;
  respond(Answer::reject_text(command_not_found_text(call.name)));
}

std::string Bridge::page_scripts() const {
  // A frame inside the page (were one ever to load) gets neither the bridge nor the link clicks.
  std::string out = "if (window.top === window.self) {\n";
  // The bridge comes first so that window.kivoBridge exists before a plug-in's script runs.
  out += bridge_page_script();
  for (const auto& plugin : plugins_) {
    const std::string script = plugin->page_script();
    if (script.empty()) continue;
    out += "\n";
    out += script;
  }
  out += "}\n";
  return out;
}

// Gives nothing for text that is no JSON object or has neither a usable id nor a page mark.
// {"page":3} yields a notice: page 3, no id, and an error in place of the call. The origin comes
// from the caller, so the message cannot state its own.
std::optional<PageMessage> parse_page_message(std::string_view text, PageOrigin origin) {
  auto message = json::parse_value(text);
  if (!message || !message->is_object()) return std::nullopt;
  // Starts as an error so that a message with an id but no text "cmd" still returns its id, and
  // the caller can reject that very call.
  PageMessage out{{}, {}, {}, std::unexpected(std::string("the call names no command"))};
  if (auto page = message->find("page"); page != message->end() && page->is_number_unsigned()) {
    out.page = page->get<std::uint64_t>();
  }
  auto id = message->find("id");
  // Only unsigned integers count as ids: -1, 1.5 and "1" are treated like a missing id.
  if (id == message->end() || !id->is_number_unsigned()) {
    if (!out.page) return std::nullopt;
    out.call = std::unexpected(std::string("a notice calls nothing"));
    return out;
  }
  out.id = id->get<std::uint64_t>();
  if (auto doc = message->find("doc"); doc != message->end() && doc->is_string()) {
    out.document = doc->get<std::string>();
  }
  auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string()) return out;
  PageCall call;
  call.name = cmd->get<std::string>();
  if (auto args = message->find("args"); args != message->end()) call.args = *args;
  call.origin = origin;
  out.call = std::move(call);
  return out;
}

// Reads the text form that the page script gives a channel: "__CHANNEL__:7" gives 7.
std::optional<std::uint64_t> channel_argument(const json::Value& value) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (!std::string_view(text).starts_with(kPrefix)) return std::nullopt;
  std::uint64_t id = 0;
  const char* first = text.data() + kPrefix.size();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, id);
  // The whole rest must be one number: "7x" stops before the end, an empty rest or "-1" has no
  // digits to read, and a value above 64 bits reports an error.
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return id;
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

}  // namespace kivo::shell
