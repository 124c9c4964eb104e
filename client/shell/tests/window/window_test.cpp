// The Linux window host in a real window (run under Xvfb by with-xvfb.sh): the page calls commands
// (the client's own dispatcher on a real state in a temporary data folder, and test commands) and
// plug-ins through window.kivoBridge, clicks links, and the window keeps its size rules and shows
// nothing but the shell's own page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "dispatcher.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/platform/testing/temp_env_folders.hpp"
#include "kivo/shell/app.hpp"
#include "kivo/shell/plugins.hpp"
#include "kivo/shell/system.hpp"
#include "kivo/tunnel/load_state.hpp"
#include "loop_steps.hpp"
#include "task_runtime.hpp"
#include "webkit_host.hpp"

namespace kivo::shell {
namespace {

using platform::testing::TempDir;
using platform::testing::TempEnvFolders;

struct NoExit final : ProcessControl {
  std::vector<int> exits;
  void exit(int code) override { exits.push_back(code); }
  std::expected<void, std::string> restart() override { return {}; }
};

// Puts a stand-in xdg-open first on PATH that appends each link to a file.
class OpenerStandIn {
 public:
  OpenerStandIn() {
    const auto script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << log().string() << "\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    old_path_ = platform::get_env_utf8("PATH").value_or("");
    platform::set_env("PATH", dir_.path().string() + ":" + old_path_);
  }
  ~OpenerStandIn() { platform::set_env("PATH", old_path_); }
  std::filesystem::path log() const { return dir_ / "opened.txt"; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
  std::string old_path_;
};

// Release endpoints and downloads for the updater: a newer release whose download is ten bytes.
struct FakeReleases final : HttpFetcher {
  std::expected<HttpAnswer, std::string> get(const HttpGet& request,
                                             const BodyProgress* progress) override {
    if (request.url.ends_with("latest.json")) {
      return HttpAnswer{200,
                        R"({"version":"0.2.0","notes":"n","platforms":{"windows-x86_64-nsis":)"
                        R"({"url":"https://downloads.invalid/setup.exe","signature":"c2ln"}}})"};
    }
    if (progress) {
      progress->started(10);
      progress->chunk(10);
    }
    return HttpAnswer{200, "MZ12345678"};
  }
};

struct Observed {
  json::Value report;
  WindowSize opened_at;
  WindowSize after_shrink;
  WindowSize minimum;
  std::vector<std::string> refused;
  json::Value after_navigation;
  bool timed_out = false;
  std::optional<std::string> screenshot_error;
};

TEST(WindowHost, PageBridgeLinksAndSize) {
  OpenerStandIn opener;
  TempEnvFolders folders({"XDG_CONFIG_HOME", "XDG_DATA_HOME"});  // the client's data folders
  TempDir temp;
  NoExit process;
  Observed seen;
  HostWindow* window = nullptr;
  std::vector<Responder> held;

  // The remote page: any address other than the shell's own. Were it shown, it would try the
  // bridge.
  const auto remote_page = temp / "remote.html";
  std::ofstream(remote_page)
      << "<!doctype html><html><body><script>"
         "window.__remote = null;"
         "(async () => { const r = {}; const b = window.kivoBridge;"
         "try { await b.invoke('plugin:process|exit', {code: 9}); r.exit = 'ran'; } catch (e) { "
         "r.exit = e; }"
         "try { await b.invoke('echo', {}); r.echo = 'ran'; } catch (e) { r.echo = e; }"
         "window.__remote = r; })();"
         "</script></body></html>";

  // The client's own commands on a real state, loaded as the program's start-up loads it.
  client::TaskRuntime runtime;
  client::TunnelContext tunnel = client::system_tunnel_context();
  auto state = client::load_state(tunnel);
  ASSERT_TRUE(state) << client::app_error_debug(state.error());
  const std::string device_id =
      state
          ->locked([](client::ClientCache& c) -> std::expected<std::string, client::AppError> {
            return c.deviceId;
          })
          .value();
  auto commands = std::make_shared<client::CommandHost>(std::move(*state), std::move(tunnel),
                                                        client::HttpClientSettings{}, runtime);

  AppBuilder builder;
  builder.manage(commands);
  builder.plugin(make_opener_plugin(&open_with_system, detached_thread_spawner()));
  builder.plugin(make_process_plugin(process, [](std::function<void()> work) { work(); }));
  UpdaterDeps updater;
  updater.make_fetcher = [](const std::string&) { return std::make_unique<FakeReleases>(); };
  updater.launch = [](const LaunchCommand&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("never started here"));
  };
  updater.process = &process;
  updater.temp_root = temp.path();
  updater.spawn = detached_thread_spawner();
  builder.plugin(make_updater_plugin(std::move(updater)));
  builder.invoke_handler([&](Invocation& call) {
    if (call.name == "echo") {
      call.respond(Answer::resolve(json::dump_compact(call.args)));
    } else if (call.name == "fail") {
      call.respond(Answer::reject(R"({"code":"TEST_FAILED","message":"it failed"})"));
    } else if (call.name == "later") {
      // Answered from another thread, after the call that came later.
      std::thread([respond = call.respond] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        respond(Answer::resolve(R"({"late":true})"));
      }).detach();
    } else if (call.name == "hold") {
      held.push_back(call.respond);  // never answered
    } else if (call.name == "report") {
      seen.report = call.args;
      call.respond(Answer::resolve("null"));
      post_to_event_loop([&] {
        seen.opened_at = window->size();
        seen.minimum = window->minimum_size();
        // Give the page a moment to paint what it reported.
        after(300, [&] {
          if (auto shot = window->save_screenshot(KIVO_TEST_OUTPUT_DIR "/shell-window.png");
              !shot) {
            seen.screenshot_error = shot.error();
          }
          window->resize(400, 300);
          wait_until(
              [&] { return window->size() != seen.opened_at; }, 50,
              [&] {
                seen.after_shrink = window->size();
                // Away from the page, by the host and by the page: both refused.
                window->navigate("file://" + remote_page.string());
                window->evaluate_script("location.href = 'https://example.com/away'; 1",
                                        [](auto) {});
                const auto refused = [&](const std::string& address) {
                  return std::find(seen.refused.begin(), seen.refused.end(), address) !=
                         seen.refused.end();
                };
                wait_until(
                    [&, refused] {
                      return refused("file://" + remote_page.string()) &&
                             refused("https://example.com/away");
                    },
                    50,
                    [&] {
                      window->evaluate_script(
                          "JSON.stringify([location.href, window.__probeDocument === true])",
                          [&](std::expected<std::string, std::string> value) {
                            auto text =
                                value ? json::parse_value(*value) : std::unexpected(value.error());
                            if (text && text->is_string()) {
                              seen.after_navigation =
                                  json::parse_value(text->get<std::string>()).value_or(nullptr);
                            }
                            window->close();
                          });
                    });
              });
        });
      });
    } else {
      return client::invoke_command_handler(call);
    }
    return true;
  });
  AppContext context = *build_app_context();
  context.updater.pubkey = "a2V5";  // not a key: the download fails after its progress was sent
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error();

  WebKitHostOptions options;
  options.on_page_loaded = [&](HostWindow& w) { window = &w; };
  options.on_navigation_refused = [&](const std::string& address) {
    seen.refused.push_back(address);
  };
  after(60000, [&] {
    seen.timed_out = true;
    if (window) window->close();
  });
  auto host = make_webkit_host(options);
  auto ran = host->run(**app);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0);
  ASSERT_FALSE(seen.timed_out);
  const json::Value& r = seen.report;
  ASSERT_TRUE(r.is_object()) << r.dump();
  ASSERT_FALSE(r.contains("crashed")) << r.dump();

  // The bridge exists before the page's first script.
  EXPECT_EQ(r["bridgeBeforePageScripts"], true);
  // The document is under the page's policy: its own script and style sheet load, an inline
  // script in its markup or added later does not run, and the foreign frame is never loaded.
  EXPECT_EQ(r["policy"],
            (json::Value{{"inlineRan", false}, {"addedRan", false}, {"styled", "24px"}}));
  ASSERT_TRUE(r["violations"].is_array()) << r.dump();
  std::vector<std::string> violations;
  for (const auto& v : r["violations"]) {
    violations.push_back(v["directive"].get<std::string>() + " " + v["blocked"].get<std::string>());
    EXPECT_EQ(v["policy"], std::string(kPageContentSecurityPolicy));
  }
  std::sort(violations.begin(), violations.end());
  EXPECT_EQ(violations,
            (std::vector<std::string>{"frame-src https://example.com", "script-src-elem inline",
                                      "script-src-elem inline"}));
  // Own commands: results, rejections and the shell's not-found text.
  EXPECT_EQ(r["echo"],
            (json::Value{{"ok", {{"n", 1}, {"text", "ü \"quoted\" \u2028 </script>"}}}}));
  EXPECT_EQ(r["noArgs"], (json::Value{{"ok", json::Value::object()}}));
  EXPECT_EQ(r["fail"], (json::Value{{"err", {{"code", "TEST_FAILED"}, {"message", "it failed"}}}}));
  EXPECT_EQ(r["notFound"], (json::Value{{"err", "command no_such_command not found"}}));
  // The client's own dispatcher: the state as loaded, and the bridge's text for a missing key.
  ASSERT_TRUE(r["appState"].contains("ok")) << r["appState"].dump();
  EXPECT_EQ(r["appState"]["ok"]["deviceId"], device_id);
  EXPECT_EQ(r["appState"]["ok"]["connectionStatus"], "idle");
  EXPECT_EQ(r["appState"]["ok"]["tunnelMode"], "full");
  ASSERT_TRUE(r["noMode"].contains("err")) << r["noMode"].dump();
  const std::string no_mode = r["noMode"]["err"].get<std::string>();
  EXPECT_NE(no_mode.find("tunnelMode"), std::string::npos) << no_mode;
  EXPECT_NE(no_mode.find("set_tunnel_mode"), std::string::npos) << no_mode;
  EXPECT_EQ(r["concurrent"], json::parse_value(R"([{"ok":{"late":true}},{"ok":{"n":2}}])").value());
  // A message from another realm than the local page's is refused by its own source.
  EXPECT_EQ(r["foreign"], (json::Value{{"err", "Command echo not allowed by ACL"}}));
  // Plug-ins: a refused command and an allowed one, a link outside the patterns.
  EXPECT_EQ(r["refused"],
            (json::Value{{"err", "Command plugin:window|set_title not allowed by ACL"}}));
  EXPECT_EQ(r["allowed"], (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(r["linkRefused"],
            (json::Value{{"err", "Not allowed to open url https://example.com/"}}));
  // Link clicks: intercepted with Ctrl or a new-window target, left to the page otherwise.
  EXPECT_EQ(r["clicks"], json::parse_value(R"([{"id":"plain","prevented":false},
      {"id":"plain","prevented":true},{"id":"blank","prevented":true},
      {"id":"plain","prevented":false},{"id":"plain","prevented":false},
      {"id":"mail","prevented":true}])")
                             .value());
  // The clicks' links are opened side by side, in either order.
  auto opened = opener.lines();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://t.me/KivoConnectBot", "https://t.me/blank",
                                              "tg://proxy?server=127.0.0.1&port=443&secret=ab"}));
  // The updater's check and its progress channel.
  EXPECT_EQ(
      r["update"],
      json::parse_value(R"({"currentVersion":"0.1.2","version":"0.2.0","rid":true})").value());
  EXPECT_TRUE(
      r["download"]["err"].get<std::string>().starts_with("the update key cannot be decoded"))
      << r["download"].dump();
  EXPECT_EQ(r["events"], json::parse_value(R"([{"event":"Started","data":{"contentLength":10}},
      {"event":"Progress","data":{"chunkLength":10}}])")
                             .value());
  // The window: opened at its size, never smaller than its minimum.
  EXPECT_EQ(r["inner"], json::parse_value("[1180,760]").value());
  EXPECT_EQ(seen.opened_at, (WindowSize{1180, 760}));
  EXPECT_EQ(seen.minimum, (WindowSize{960, 640}));
  EXPECT_EQ(seen.after_shrink, (WindowSize{960, 640}));
  EXPECT_FALSE(seen.screenshot_error) << *seen.screenshot_error;
  // The window shows only the shell's page: a new window from script or from a link, a navigation
  // by the host and one by the page, even a frame's empty page, are all refused, and the same
  // document stays.
  EXPECT_EQ(r["windowOpen"], "null");
  std::sort(seen.refused.begin(), seen.refused.end());
  EXPECT_EQ(seen.refused,
            (std::vector<std::string>{"about:blank", "file://" + remote_page.string(),
                                      "ftp://example.com/file", "https://example.com/away",
                                      "https://example.com/popup"}));
  ASSERT_TRUE(seen.after_navigation.is_array()) << seen.after_navigation.dump();
  EXPECT_TRUE(seen.after_navigation[0].get<std::string>().starts_with("kivo://localhost/"))
      << seen.after_navigation.dump();
  EXPECT_EQ(seen.after_navigation[1], true);
  EXPECT_TRUE(process.exits.empty());
}

}  // namespace
}  // namespace kivo::shell
