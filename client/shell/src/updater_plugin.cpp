/*
 * Lets the page find, download and install an update through four commands. setup must run first,
 * as it builds the Updater; until then handle declines every call. handle checks the arguments,
 * then run does the slow work on a spawned task. "check" stores what it found under a numeric
 * handle, by which the other commands look it up. The table of held updates is shared by the tasks
 * and guarded by mutex_, which is not held during downloads and installs.
 */
#include <map>
#include <mutex>

#include "kivo/shell/app_context.hpp"
#include "kivo/shell/plugins.hpp"
#include "kivo/shell/update/updater.hpp"

namespace kivo::shell {
namespace {

// An update the page holds by its handle, with the verified file once it has been downloaded.
struct PendingUpdate {
  FoundUpdate found;
  std::optional<std::string> verified;
};

std::string metadata_json(std::uint64_t rid, const Updater& updater, const FoundUpdate& found) {
  nlohmann::ordered_json meta;
  meta["rid"] = rid;
  meta["currentVersion"] = updater.current_version().text();
  meta["version"] = found.manifest.version.text();
  meta["date"] =
      found.manifest.pub_date ? nlohmann::ordered_json(*found.manifest.pub_date) : nullptr;
  meta["body"] = found.manifest.notes ? nlohmann::ordered_json(*found.manifest.notes) : nullptr;
  // Goes through text to turn the raw manifest into an ordered_json value.
  meta["rawJson"] = nlohmann::ordered_json::parse(json::dump_compact(found.manifest.raw));
  // Replaces invalid UTF-8, where the default handler would throw, so a stray byte in the notes
  // does not cost the page its answer.
  return meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

class UpdaterPlugin final : public Plugin, public std::enable_shared_from_this<UpdaterPlugin> {
 public:
  explicit UpdaterPlugin(UpdaterDeps deps) : deps_(std::move(deps)) {}

  std::string_view name() const override { return "updater"; }

  std::expected<void, std::string> setup(const AppContext& context) override {
    fetcher_ = deps_.make_fetcher("kivo-vpn-updater/" + context.package.version.text());
    UpdateEnvironment env;
    // A plain pointer to the object fetcher_ owns. That member is declared before updater_ and so
    // destroyed after it; the order of the two fields matters.
    env.http = fetcher_.get();
    // The installer relaunches the program when it is done: the window's web view is closed
    // before it starts, so the new version does not meet this one's browser still running.
    env.launch = [launch = deps_.launch, process = deps_.process](const LaunchCommand& command) {
      if (!process) return launch(command);
      return process->start_successor([&] { return launch(command); });
    };
    env.exit_process = [process = deps_.process](int code) { process->exit(code); };
    env.temp_root = deps_.temp_root;
    env.own_args = deps_.own_args;
    env.system_root = deps_.system_root;
    updater_ = std::make_unique<Updater>(context.updater, context.package.version,
                                         context.installer_kind, std::move(env));
    return {};
  }

  bool handle(PluginCall& call) override {
    if (!updater_) return false;
    const std::string& c = call.command;
    if (c != "check" && c != "download" && c != "install" && c != "download_and_install")
      return false;
    // A missing or malformed rid or channel is answered here, before the task starts, so run and
    // download can read both without checking again.
    if (c != "check" && !rid_of(call)) return true;
    // self keeps the plug-in alive until the task ends, which requires that a shared_ptr owns it,
    // as make_updater_plugin ensures. c refers into call and must not be read after this move.
    deps_.spawn([self = shared_from_this(), call = std::move(call)]() mutable { self->run(call); });
    return true;
  }

 private:
  // Reads `rid` (and `onEvent` where the command takes one); answers the refusal itself.
  bool rid_of(PluginCall& call) {
    auto rid = call.args.is_object() ? call.args.find("rid") : call.args.end();
    if (!call.args.is_object() || rid == call.args.end() || !rid->is_number_unsigned()) {
      call.respond(Answer::reject_text(invalid_args_text(
          call.key, "rid",
          rid == call.args.end() ? "missing required key rid" : "expected a handle")));
      return false;
    }
    // "install" reports no progress and so needs no channel.
    if (call.command != "install") {
      auto channel = call.args.find("onEvent");
      if (channel == call.args.end() || !channel_argument(*channel)) {
        call.respond(Answer::reject_text(invalid_args_text(
            call.key, "onEvent",
            channel == call.args.end() ? "missing required key onEvent" : "expected a channel")));
        return false;
      }
    }
    return true;
  }

  void run(PluginCall& call) {
    if (call.command == "check") {
      auto found = updater_->check();
      if (!found) return call.respond(Answer::reject_text(found.error()));
      if (!*found) return call.respond(Answer::resolve("null"));
      std::lock_guard lock(mutex_);
      const std::uint64_t rid = next_rid_++;
      // Has to be written before the next statement moves the found update away.
      const std::string answer = metadata_json(rid, *updater_, **found);
      pending_.emplace(rid, PendingUpdate{std::move(**found), std::nullopt});
      return call.respond(Answer::resolve(answer));
    }
    const std::uint64_t rid = call.args["rid"].get<std::uint64_t>();
    std::optional<PendingUpdate> update;
    {
      std::lock_guard lock(mutex_);
      // Copies the entry, with its file if there is one, so that the lock can be released before
      // the download or install.
      if (auto it = pending_.find(rid); it != pending_.end()) update = it->second;
    }
    if (!update) return call.respond(Answer::reject_text("no update is held under that handle"));

    if (call.command != "install") {
      auto bytes = download(call, update->found.entry);
      if (!bytes) return call.respond(Answer::reject_text(bytes.error()));
      if (call.command == "download") {
        std::lock_guard lock(mutex_);
        // Entries are not erased, so the one found above is still there and is filled in place. A
        // later "install" with the same rid finds the file; a repeated "download" overwrites it.
        pending_[rid].verified = std::move(*bytes);
        return call.respond(Answer::resolve("null"));
      }
      // Goes into the local copy only. After a failed "download_and_install", an "install" of the
      // same rid works only if a separate "download" has succeeded.
      update->verified = std::move(*bytes);
    }
    if (!update->verified)
      return call.respond(Answer::reject_text("the update has not been downloaded"));
    // On success the program ends here; it answers only when nothing was started.
    auto installed = updater_->install(std::move(*update->verified));
    call.respond(installed ? Answer::resolve("null") : Answer::reject_text(installed.error()));
  }

  std::expected<std::string, std::string> download(const PluginCall& call,
                                                   const PlatformEntry& entry) {
    const std::uint64_t channel = *channel_argument(call.args["onEvent"]);
    auto post = [&](const nlohmann::ordered_json& message) {
      if (call.post_to_channel) call.post_to_channel(channel, message.dump());
    };
    BodyProgress progress;
    progress.started = [&](std::optional<std::uint64_t> length) {
      nlohmann::ordered_json m;
      m["event"] = "Started";
      // contentLength is null when the length is not known.
      m["data"]["contentLength"] = length ? nlohmann::ordered_json(*length) : nullptr;
      post(m);
    };
    // A chunk of 4096 is posted as {"event":"Progress","data":{"chunkLength":4096}}.
    progress.chunk = [&](std::size_t n) {
      nlohmann::ordered_json m;
      m["event"] = "Progress";
      m["data"]["chunkLength"] = n;
      post(m);
    };
    auto bytes = updater_->download(entry, &progress);
    // Sent after a successful download only; a failure reaches the page as the rejected answer of
    // the command itself.
    if (bytes) post(nlohmann::ordered_json{{"event", "Finished"}});
    return bytes;
  }

  UpdaterDeps deps_;
  std::unique_ptr<HttpFetcher> fetcher_;
  std::unique_ptr<Updater> updater_;
  std::mutex mutex_;
  std::map<std::uint64_t, PendingUpdate> pending_;
  // Counts up under mutex_, so each successful check gets a handle of its own, even when it finds
  // the same version again.
  std::uint64_t next_rid_ = 1;
};

}  // namespace

std::shared_ptr<Plugin> make_updater_plugin(UpdaterDeps deps) {
  return std::make_shared<UpdaterPlugin>(std::move(deps));
}

}  // namespace kivo::shell
