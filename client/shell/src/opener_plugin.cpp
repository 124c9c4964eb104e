/*
 * Provides the "opener" plug-in, which opens links outside the page. Its script catches link
 * clicks and sends them as open_url calls; handle checks the arguments, then the scopes granted to
 * the call, and only then hands the link to a spawned task.
 */
#include "kivo/shell/plugins.hpp"

namespace kivo::shell {
namespace {

class OpenerPlugin final : public Plugin {
 public:
  OpenerPlugin(LinkOpener open, TaskSpawner spawn)
      : open_(std::move(open)), spawn_(std::move(spawn)) {}

  std::string_view name() const override { return "opener"; }
  std::string page_script() const override { return std::string(link_click_page_script()); }

  bool handle(PluginCall& call) override {
    // Returning false leaves the answer to the bridge, which reports the command as not found.
    if (call.command != "open_url") return false;
    const auto& args = call.args;
    // Arguments that are no object are never searched; they end up reported as a missing url.
    auto url = args.is_object() ? args.find("url") : args.end();
    if (!args.is_object() || url == args.end() || !url->is_string()) {
      call.respond(Answer::reject_text(invalid_args_text(
          call.key, "url", url == args.end() ? "missing required key url" : "expected a string")));
      return true;
    }
    const std::string link = url->get<std::string>();
    auto with = args.find("with");
    // A null "with" counts the same as an absent one.
    const bool named = with != args.end() && !with->is_null();
    if (!link_allowed(call.scopes, link, named)) {
      call.respond(Answer::reject_text(link_refused_text(link)));
      return true;
    }
    // The task takes copies because the call is gone once handle has returned, and opening the
    // link does not hold up the caller if the spawner uses another thread.
    spawn_([open = open_, link, respond = call.respond] {
      auto opened = open(link);
      respond(opened ? Answer::resolve("null") : Answer::reject_text(opened.error()));
    });
    return true;
  }

 private:
  LinkOpener open_;
  TaskSpawner spawn_;
};

}  // namespace

std::string link_refused_text(std::string_view link) {
  return "Not allowed to open url " + std::string(link);
}

std::shared_ptr<Plugin> make_opener_plugin(LinkOpener open, TaskSpawner spawn) {
  return std::make_shared<OpenerPlugin>(std::move(open), std::move(spawn));
}

}  // namespace kivo::shell
