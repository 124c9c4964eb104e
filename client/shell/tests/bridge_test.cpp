/*
 * Follows page calls from the message text to the answer. parse_page_message turns text into a
 * call, the bridge checks permissions and hands the call to a plug-in or to the program's own
 * handler, and a Responder carries one answer back, which page_replies delivers on the UI thread
 * if the calling page is still there. The fixture runs plug-in work inline, so its answers are
 * ready when the call returns. The last test runs the page scripts themselves in node and is
 * skipped where node is not found.
 */
#include "kivo/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/platform/tools.hpp"
#include "kivo/shell/app.hpp"
#include "kivo/shell/plugins.hpp"

namespace kivo::shell {
namespace {

// The answer a call received.
struct Captured {
  std::mutex mutex;
  std::optional<Answer> answer;
  // The responder keeps a pointer to this object, so the object has to outlive the call and every
  // copy of the responder.
  Responder responder() {
    return Responder([this](Answer a) {
      std::lock_guard lock(mutex);
      answer = std::move(a);
    });
  }
};

// Stands in for control over the real process: it records the requests and returns, so a test can
// go on after an exit and count what got through.
struct FakeControl final : ProcessControl {
  std::vector<int> exits;
  int restarts = 0;
  std::optional<std::string> restart_error;
  void exit(int code) override { exits.push_back(code); }
  std::expected<void, std::string> restart() override {
    // Counted before the error is looked at, so a refused restart still shows up in the count.
    ++restarts;
    if (restart_error) return std::unexpected(*restart_error);
    return {};
  }
};

struct State {
  int value = 7;
};

// Builds an app with one managed state, the opener and process plug-ins and a handler for a single
// own command. No updater plug-in is registered, which one of the tests relies on.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppBuilder builder;
    builder.manage(std::make_shared<State>());
    // The link is recorded before the outcome is decided, so opened lists what passed the scope
    // check, including links the pretend system then refuses. A link containing "fail" triggers
    // that refusal.
    builder.plugin(make_opener_plugin(
        [this](std::string_view link) -> std::expected<void, std::string> {
          opened.emplace_back(link);
          if (link.find("fail") != std::string_view::npos) {
            return std::unexpected(std::string("no application for it"));
          }
          return {};
        },
        [](std::function<void()> work) { work(); }));
    // Running the work at once on the caller's thread, instead of on a new one, lets the tests
    // look at control right after the call.
    builder.plugin(make_process_plugin(control, [](std::function<void()> work) { work(); }));
    builder.invoke_handler([this](Invocation& call) {
      // Returning false means the name is not ours and leaves the call unanswered, and the bridge
      // then rejects it as not found.
      if (call.name != "get_app_state") return false;
      seen_args = call.args;
      auto state = call.state<State>();
      // A missing state would show as -1 in the answer, which tells it apart from the default of
      // 7.
      call.respond(
          Answer::resolve("{\"value\":" + std::to_string(state ? state->value : -1) + "}"));
      return true;
    });
    app = *builder.build(*build_app_context());
  }

  // Sends one call through the bridge and returns its answer. The defaults describe the permitted
  // caller, the local page in window main, so a test names just what it changes. If no answer
  // came, the expectation fails and a default Answer is returned in place of reading an empty
  // optional.
  Answer call(std::string name, json::Value args = json::Value::object(),
              PageOrigin origin = PageOrigin::Local, std::string window = "main") {
    Captured captured;
    PageCall page;
    page.name = std::move(name);
    page.args = std::move(args);
    page.origin = origin;
    page.window_label = std::move(window);
    app->bridge().call(std::move(page), captured.responder());
    EXPECT_TRUE(captured.answer);
    return captured.answer.value_or(Answer{});
  }

  // These members are declared before app and so are destroyed after it. The callbacks and
  // plug-ins inside app use them, so app has to stay last.
  FakeControl control;
  std::vector<std::string> opened;
  json::Value seen_args;
  std::unique_ptr<App> app;
};

TEST_F(BridgeTest, OwnCommandsGoToTheDispatcherWithTheManagedState) {
  EXPECT_EQ(call("get_app_state", json::Value{{"extra", 1}}), Answer::resolve(R"({"value":7})"));
  EXPECT_EQ(seen_args, (json::Value{{"extra", 1}}));
  // Command names are compared exactly: another case or a trailing space makes a different,
  // unknown command, and the error repeats the name as it was sent.
  EXPECT_EQ(call("GET_APP_STATE"), Answer::reject(R"("command GET_APP_STATE not found")"));
  EXPECT_EQ(call("get_app_state "), Answer::reject(R"("command get_app_state  not found")"));
  // The own commands need no permission entry, but a page from another address gets none.
  EXPECT_EQ(call("get_app_state", json::Value::object(), PageOrigin::Remote),
            Answer::reject(R"("Command get_app_state not allowed by ACL")"));
}

TEST_F(BridgeTest, PluginCallsPassThePermissionCheckFirst) {
  // No window plug-in is registered either, yet the error speaks of the ACL and not of a missing
  // command. That shows the permission check comes before the lookup.
  EXPECT_EQ(call("plugin:window|set_title", json::Value{{"title", "x"}}),
            Answer::reject(R"("Command plugin:window|set_title not allowed by ACL")"));
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", json::Value{{"path", "/"}}),
            Answer::reject(R"("Command plugin:opener|reveal_item_in_dir not allowed by ACL")"));
  EXPECT_EQ(call("plugin:process|exit", json::Value{{"code", 3}}, PageOrigin::Remote),
            Answer::reject(R"("Command plugin:process|exit not allowed by ACL")"));
  EXPECT_EQ(call("plugin:process|exit", json::Value{{"code", 3}}, PageOrigin::Local, "popup"),
            Answer::reject(R"("Command plugin:process|exit not allowed by ACL")"));
  // Both refused exits carried a valid code, so an empty list proves that the check stopped them
  // before the plug-in ran.
  EXPECT_TRUE(control.exits.empty());
  // Allowed, but this shell has no updater registered here: not found.
  EXPECT_EQ(call("plugin:updater|check"),
            Answer::reject(R"("command plugin:updater|check not found")"));
}

TEST_F(BridgeTest, OpenUrlOpensOnlyLinksOfItsScope) {
  EXPECT_EQ(call("plugin:opener|open_url", json::Value{{"url", "tg://proxy?server=a&port=1"}}),
            Answer::resolve("null"));
  EXPECT_EQ(call("plugin:opener|open_url", json::Value{{"url", "https://example.com/"}}),
            Answer::reject(R"("Not allowed to open url https://example.com/")"));
  EXPECT_EQ(call("plugin:opener|open_url", json::Value{{"url", "mailto:a@b.c"}}),
            Answer::reject(R"("Not allowed to open url mailto:a@b.c")"));
  // The link by itself is inside the scope; naming a program to open it with is what gets it
  // refused, with the same text as a link outside the scope.
  EXPECT_EQ(call("plugin:opener|open_url",
                 json::Value{{"url", "https://t.me/KivoConnectBot"}, {"with", "firefox"}}),
            Answer::reject(R"("Not allowed to open url https://t.me/KivoConnectBot")"));
  // The system's refusal is the call's error.
  EXPECT_EQ(call("plugin:opener|open_url", json::Value{{"url", "https://t.me/fail"}}),
            Answer::reject(R"("no application for it")"));
  // Two of the five links reached the system. The last one is listed although its call failed,
  // because that refusal came from the opener callback and not from the scope.
  EXPECT_EQ(opened, (std::vector<std::string>{"tg://proxy?server=a&port=1", "https://t.me/fail"}));
  // A missing url and one that is not a string are errors of the call; neither is treated as an
  // empty link.
  EXPECT_FALSE(call("plugin:opener|open_url", json::Value::object()).ok);
  EXPECT_FALSE(call("plugin:opener|open_url", json::Value{{"url", 5}}).ok);
}

TEST_F(BridgeTest, ProcessExitAndRestart) {
  EXPECT_TRUE(call("plugin:process|exit", json::Value{{"code", 4}}).ok);
  EXPECT_EQ(control.exits, std::vector<int>{4});
  EXPECT_FALSE(call("plugin:process|exit", json::Value::object()).ok);
  EXPECT_FALSE(call("plugin:process|exit", json::Value{{"code", "4"}}).ok);
  // 5000000000 is above 2147483647, the largest 32-bit int, so the code is refused rather than cut
  // down to some other exit code.
  EXPECT_FALSE(call("plugin:process|exit", json::Value{{"code", 5000000000LL}}).ok);
  // Still the one exit with code 4, so none of the three malformed calls reached the control.
  EXPECT_EQ(control.exits.size(), 1u);

  EXPECT_EQ(call("plugin:process|restart"), Answer::resolve("null"));
  control.restart_error = "could not start the program again";
  // The control's error text becomes the rejection as a JSON string, hence the inner quotes.
  EXPECT_EQ(call("plugin:process|restart"),
            Answer::reject(R"("could not start the program again")"));
  EXPECT_EQ(control.restarts, 2);
}

// Copies of a Responder share one answer slot. The first answer wins and later ones are dropped
// without an error; if the last copy goes away unanswered, the callback gets a rejection so that
// the page is not left waiting.
TEST(Responder, OneAnswerAndNeverNone) {
  std::vector<Answer> got;
  {
    Responder r([&](Answer a) { got.push_back(std::move(a)); });
    Responder copy = r;
    copy(Answer::resolve("1"));
    r(Answer::resolve("2"));
    // The answer was given through the copy, yet the original reports it as well.
    EXPECT_TRUE(r.answered());
  }
  {
    Responder dropped([&](Answer a) { got.push_back(std::move(a)); });
  }
  // One answer from each block: the second answer to the first responder was dropped, and
  // destroying its two copies added nothing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Answer::resolve("1"));
  EXPECT_EQ(got[1], Answer::reject(R"("the command ended without an answer")"));
}

TEST(Bridge, ChannelArguments) {
  // A channel arrives as a string with a fixed prefix and a decimal id. The id must be present and
  // run to the end of the text, so "1x" is refused, and so is a bare number.
  EXPECT_EQ(channel_argument(json::Value("__CHANNEL__:17")), 17u);
  for (const json::Value& bad : {json::Value("__CHANNEL__:"), json::Value("__CHANNEL__:1x"),
                                 json::Value("CHANNEL:1"), json::Value(17), json::Value()}) {
    EXPECT_FALSE(channel_argument(bad)) << bad.dump();
  }
}

TEST(Bridge, PageMessages) {
  // The origin is passed in by the caller and not read from the message, so a page cannot claim
  // one for itself.
  auto call = parse_page_message(R"({"id":3,"cmd":"greet","args":{"a":1}})", PageOrigin::Remote);
  ASSERT_TRUE(call && call->call);
  EXPECT_EQ(call->id, 3u);
  EXPECT_EQ(call->call->name, "greet");
  EXPECT_EQ(call->call->args, json::parse_value(R"({"a":1})").value());
  EXPECT_EQ(call->call->origin, PageOrigin::Remote);

  auto no_args = parse_page_message(R"({"id":4,"cmd":"greet"})", PageOrigin::Local);
  ASSERT_TRUE(no_args && no_args->call);
  // Missing arguments become an empty object, so handlers get an object and not null.
  EXPECT_EQ(no_args->call->args, json::Value::object());
  EXPECT_EQ(no_args->call->origin, PageOrigin::Local);

  // The calling document's nonce, when the message names one as a string.
  for (const auto& [text, document] : std::vector<std::pair<const char*, const char*>>{
           {R"({"id":4,"doc":"3f9a","cmd":"greet"})", "3f9a"},
           {R"({"id":4,"cmd":"greet"})", ""},
           {R"({"id":4,"doc":7,"cmd":"greet"})", ""}}) {
    auto m = parse_page_message(text, PageOrigin::Local);
    ASSERT_TRUE(m) << text;
    // A nonce that is absent or not a string reads as empty text; the message as a whole is still
    // accepted.
    EXPECT_EQ(m->document, document) << text;
  }

  // The host's mark of the calling document, when the message carries one as an unsigned number.
  for (const auto& [text, page] : std::vector<std::pair<const char*, std::optional<std::uint64_t>>>{
           {R"({"id":4,"doc":"3f9a","page":7,"cmd":"greet"})", 7},
           {R"({"id":4,"doc":"3f9a","cmd":"greet"})", std::nullopt},
           {R"({"id":4,"page":"7","cmd":"greet"})", std::nullopt},
           {R"({"id":4,"page":-7,"cmd":"greet"})", std::nullopt}}) {
    auto m = parse_page_message(text, PageOrigin::Local);
    ASSERT_TRUE(m && m->call) << text;
    EXPECT_EQ(m->id, 4u) << text;
    // A string or a negative number in this field counts as no mark at all, while the call and its
    // id still go through.
    EXPECT_EQ(m->page, page) << text;
  }
  // A notice: a mark and no call, so nothing to answer.
  auto notice = parse_page_message(R"({"page":7})", PageOrigin::Local);
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->id);
  EXPECT_EQ(notice->page, 7u);
  EXPECT_FALSE(notice->call);

  // Answerable, but names no command.
  for (const char* text : {R"({"id":5})", R"({"id":5,"cmd":7})"}) {
    auto m = parse_page_message(text, PageOrigin::Local);
    ASSERT_TRUE(m) << text;
    // The id survives although the call is unusable, so the error can be sent back to the promise
    // that waits for it.
    EXPECT_EQ(m->id, 5u);
    ASSERT_FALSE(m->call) << text;
    EXPECT_EQ(m->call.error(), "the call names no command");
  }
  // No call at all: nothing to answer.
  for (const char* text :
       {"not json", "[1]", R"({"cmd":"greet"})", R"({"id":-1,"cmd":"greet"})",
        R"({"id":1.5,"cmd":"greet"})", R"({"id":"1","cmd":"greet"})", R"({"page":"7"})"}) {
    // Without a usable id there is nowhere to send an answer, so the whole message is dropped.
    // Negative, fractional and textual ids count as unusable, and a mark in text form does not
    // make a notice.
    EXPECT_FALSE(parse_page_message(text, PageOrigin::Local)) << text;
  }
}

// A window as page_replies sees it.
struct ReplyWindow : std::enable_shared_from_this<ReplyWindow> {
  // Stands for the page now loaded in the window. The test raises it by hand to act out a move to
  // another page.
  std::uint64_t generation = 1;
  std::vector<std::string> got;
  std::uint64_t page_generation() const { return generation; }
  void answer_call(std::uint64_t id, const Answer& a) {
    got.push_back("reply " + std::to_string(id) + " " + a.json);
  }
  void post_to_channel(std::uint64_t channel, const std::string& json_text) {
    got.push_back("channel " + std::to_string(channel) + " " + json_text);
  }
};

TEST(Bridge, PageRepliesReachOnlyTheWindowAndPageOfTheCall) {
  std::vector<std::function<void()>> ui;
  // A plain queue plays the UI thread: work waits here until run_ui, which lets the test change or
  // destroy the window in between.
  auto to_ui = [&ui](std::function<void()> work) { ui.push_back(std::move(work)); };
  auto run_ui = [&ui] {
    // The queue is emptied before the work runs, so work that queues more would not disturb the
    // loop and would wait for the next round.
    for (auto& work : std::exchange(ui, {})) work();
  };
  auto window = std::make_shared<ReplyWindow>();

  // The second argument is the id of the call, which comes back in "reply 8 1". The window must be
  // owned by a shared_ptr, as it is here, because the replies may outlive it.
  auto [respond, post] = page_replies(*window, 8, to_ui);
  post(2, "\"a\"");
  respond(Answer::resolve("1"));
  EXPECT_TRUE(window->got.empty());  // only on the UI thread
  run_ui();
  // Delivery keeps the order of posting, so channel messages sent before the answer arrive before
  // it.
  EXPECT_EQ(window->got, (std::vector<std::string>{"channel 2 \"a\"", "reply 8 1"}));

  window->got.clear();
  // The replies belong to generation 1, the one current when they are made. By the time the work
  // runs the window is at 2, so both messages are dropped instead of reaching a page that did not
  // ask.
  auto earlier = page_replies(*window, 9, to_ui);
  window->generation = 2;  // the next page came before the answers
  earlier.post(2, "\"b\"");
  earlier.respond(Answer::resolve("2"));
  run_ui();
  EXPECT_TRUE(window->got.empty());

  // Made at the current generation, so the missing window is the only thing that can stop these
  // two.
  auto late = page_replies(*window, 10, to_ui);
  window.reset();
  late.respond(Answer::resolve("3"));
  late.post(2, "\"c\"");
  run_ui();  // the window is gone: nothing to reach, nothing to crash on
  EXPECT_TRUE(ui.empty());
}

// The order is a requirement: plug-in scripts may call the bridge, so it has to be installed by
// the time they run.
TEST(Bridge, PageScriptsInstallTheBridgeThenThePluginScripts) {
  AppBuilder builder;
  builder.plugin(
      make_opener_plugin([](std::string_view) -> std::expected<void, std::string> { return {}; },
                         detached_thread_spawner()));
  auto app = *builder.build(*build_app_context());
  const std::string scripts = app->bridge().page_scripts();
  const auto bridge_at = scripts.find("window, 'kivoBridge'");
  const auto click_at = scripts.find("plugin:opener|open_url");
  ASSERT_NE(bridge_at, std::string::npos);
  ASSERT_NE(click_at, std::string::npos);
  // Both searches find the first occurrence, so this compares where the two scripts begin to
  // matter, not some later mention.
  EXPECT_LT(bridge_at, click_at);
}

#ifndef _WIN32
// The page scripts in a JavaScript engine (node), in documents made of the WebView2 host's web
// message channel: a reload's old document and the new one with the same call id, and a frame.
TEST(BridgeScript, AnAnswerSettlesOnlyTheDocumentThatAskedAndFramesGetNothing) {
  const auto node = platform::system_tools().locate("node");
  if (!node.is_absolute()) GTEST_SKIP() << "no node on PATH";
  AppBuilder builder;
  builder.plugin(
      make_opener_plugin([](std::string_view) -> std::expected<void, std::string> { return {}; },
                         detached_thread_spawner()));
  auto app = *builder.build(*build_app_context());
  platform::testing::TempDir dir;
  const auto scripts = dir.path() / "scripts.js";
  const auto harness = dir.path() / "harness.js";
  ASSERT_TRUE(platform::write_file_atomic(scripts, app->bridge().page_scripts()));
  // The harness builds a bare window per document. A top document has window.top equal to itself,
  // while a frame gets some other object there. Messages the script posts are collected in sent,
  // and deliver plays the host by calling the registered listeners. It prints one JSON object
  // whose fields are checked below.
  ASSERT_TRUE(platform::write_file_atomic(harness, R"JS(
const vm = require('vm');
const script = require('fs').readFileSync(process.argv[2], 'utf8');
function page(top) {
  const listeners = [], sent = [], clicks = [];
  const w = {
    chrome: { webview: {
      postMessage(text) { sent.push(JSON.parse(text)); },
      addEventListener(type, fn) { if (type === 'message') listeners.push(fn); },
    } },
    crypto: require('crypto').webcrypto,
    addEventListener(type) { clicks.push(type); },
    setTimeout,
  };
  w.window = w;
  w.self = w;
  w.top = top ? w : {};
  vm.createContext(w);
  vm.runInContext(script, w);
  return { w, sent, clicks, deliver(data) { for (const fn of listeners) fn({ data }); } };
}
const tick = () => new Promise((r) => setTimeout(r, 0));
(async () => {
  const out = {};
  const frame = page(false);
  out.frame = typeof frame.w.kivoBridge + ' ' + frame.clicks.length + ' ' + frame.sent.length;
  const old = page(true), now = page(true);
  out.top = typeof now.w.kivoBridge + ' ' + now.clicks.join(',');
  old.w.kivoBridge.invoke('get_app_state', {});
  let settled = 'pending';
  now.w.kivoBridge.invoke('get_app_state', {}).then((v) => { settled = 'resolved ' + v; });
  const [a, b] = [old.sent[0], now.sent[0]];
  out.ids = a.id + ' ' + b.id;
  out.nonces = typeof a.doc === 'string' && a.doc.length === 32 && a.doc !== b.doc;
  now.deliver({ doc: a.doc, reply: a.id, ok: true, json: '"for the old page"' });
  now.deliver({ reply: a.id, ok: true, json: '"for no page"' });
  await tick();
  out.foreign = settled;
  now.deliver({ doc: b.doc, reply: b.id, ok: true, json: '"for this page"' });
  await tick();
  out.own = settled;
  const got = [];
  const channel = now.w.kivoBridge.createChannel((m) => got.push(m));
  now.deliver({ doc: a.doc, channel: channel.id, json: '1' });
  now.deliver({ doc: b.doc, channel: channel.id, json: '2' });
  out.channel = got.join(',');
  // The host's mark: a document that has called says so at once, and every later call carries it;
  // one that has not called yet says nothing until its first call.
  const said = (p) => p.sent.map((m) => ('id' in m ? 'call ' : 'notice ') + m.page).join(', ');
  const early = page(true), late = page(true);
  early.w.kivoBridge.invoke('get_app_state', {});
  early.deliver({ page: 5 });
  early.w.kivoBridge.invoke('get_app_state', {});
  late.deliver({ page: 6 });
  late.w.kivoBridge.invoke('get_app_state', {});
  out.early = said(early);
  out.late = said(late);
  console.log(JSON.stringify(out));
})();
)JS"));
  platform::RunOptions options;
  // Bounds the run, so a harness that hangs fails the test instead of blocking the whole suite.
  options.timeout = std::chrono::seconds(60);
  // node puts its own path and the harness at argv[0] and argv[1], so the scripts file, passed
  // second, is the argv[2] that the harness reads.
  auto run = platform::system_process_runner().run(
      node, {platform::path_to_utf8(harness), platform::path_to_utf8(scripts)}, options);
  ASSERT_TRUE(run) << run.error();
  // An exception in the harness ends node with a failure status, and its error output then becomes
  // the message of this assertion.
  ASSERT_TRUE(run->status.success()) << run->err;
  auto out = json::parse_value(run->out);
  ASSERT_TRUE(out) << run->out;
  // A frame gets neither the bridge nor the link clicks; the top document gets both.
  EXPECT_EQ((*out)["frame"], "undefined 0 0");
  EXPECT_EQ((*out)["top"], "object click");
  // Both documents' first call has id 1; each carries a nonce of its own.
  EXPECT_EQ((*out)["ids"], "1 1");
  EXPECT_EQ((*out)["nonces"], true);
  // The old document's answer (or one naming no document) leaves the new page's call waiting.
  EXPECT_EQ((*out)["foreign"], "pending");
  // The json field is parsed before the promise resolves, so the quotes around the text are gone.
  EXPECT_EQ((*out)["own"], "resolved for this page");
  // Channel messages are filtered by nonce just as answers are: "1" carried the old document's
  // nonce and was ignored.
  EXPECT_EQ((*out)["channel"], "2");
  // The first call went out before the mark was known and has none. The mark 5 then triggers a
  // notice at once, since this document had already called, and the next call carries it.
  EXPECT_EQ((*out)["early"], "call undefined, notice 5, call 5");
  // Here the mark came before any call, so no notice was sent and the first call already carries
  // 6.
  EXPECT_EQ((*out)["late"], "call 6");
}
#endif

}  // namespace
}  // namespace kivo::shell
