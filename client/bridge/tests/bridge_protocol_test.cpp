// The bridge's own behaviour: start-up, the line protocol, the answers' order, and the
// dispatcher's refusals of names and arguments.
#include <chrono>

#include "bridge_harness.hpp"
#include "kivo/tunnel/state_file.hpp"

namespace kivo::client::testing {
namespace {

using Protocol = BridgeTest;

// The expected answer is built from state.json as read after the process ended, so the test passes
// only if the record the bridge answered is the one it saved.
TEST_F(Protocol, FirstStartCreatesTheStateAndAnswersIt) {
  const BridgeResult result = run({call("a", "get_app_state")});
  ASSERT_EQ(result.lines.size(), 1u);
  const ClientCache stored = state();
  EXPECT_EQ(stored.deviceId.size(), 36u);
  EXPECT_TRUE(stored.catalogMigrated);
  EXPECT_EQ(result.lines[0], R"({"id":"a","ok":)" + client_cache_to_json(stored) + "}");
}

// The program is started directly because run_raw expects a successful exit, and this start must
// fail.
TEST_F(Protocol, AStateFileThatDoesNotParseStopsTheStartAndStaysAsItIs) {
  // No bridge has run in this test yet, so the folder that is to hold state.json has to be made
  // first.
  std::filesystem::create_directories(roaming());
  ASSERT_TRUE(platform::write_file_atomic(state_path(), "{ not json"));
  platform::RunOptions options;
  options.output = platform::OutputMode::Files;
  options.stdout_file = temp / "out.txt";
  options.stderr_file = temp / "err.txt";
  auto ran = platform::system_process_runner().run(bridge_program(), {}, options);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status.code, 101u);
  // The fallback "?" differs from the expected empty text, so an output file that cannot be read
  // fails the check instead of passing as empty.
  EXPECT_EQ(platform::read_file(options.stdout_file).value_or("?"), "");
  const std::string err = platform::read_file(options.stderr_file).value_or("");
  // Only the beginning is compared; the wording after the opening quote of the message is left
  // open.
  EXPECT_TRUE(err.starts_with(
      "failed to load app state: AppError { code: \"STATE_PARSE_FAILED\", message: \""))
      << err;
  EXPECT_EQ(state_bytes(), "{ not json");
}

// The input goes through run_raw because run would end the last line with a line feed, and here
// the last line must arrive without one.
TEST_F(Protocol, LinesThatAreNoInvocationAreAnsweredWithoutAnId) {
  started_state();
  const BridgeResult result = run_raw(
      "not json\n"
      "[1,2]\n"
      "{\"cmd\":\"get_tunnel_status\",\"args\":{}}\n"
      "{\"id\":1,\"cmd\":7,\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"get_tunnel_status\"}\n"
      "   \r\n"
      "\n"
      "{\"id\":{\"b\":1,\"a\":[null]},\"cmd\":\"get_tunnel_status\",\"args\":null}\r\n"
      "{\"id\":null,\"cmd\":\"get_tunnel_status\",\"args\":{}}");
  // Nine lines go in and the two blank ones, spaces with CR LF and a bare line feed, are skipped,
  // which leaves seven answers. The count is asserted first because the checks below index into
  // the lines.
  ASSERT_EQ(result.lines.size(), 7u) << result.err;
  // A JSON value starting with n can only be null, so "not json" fails at its second character,
  // hence column 2.
  EXPECT_EQ(result.lines[0],
            R"({"id":null,"err":"the line is not JSON: expected ident at line 1 column 2"})");
  EXPECT_EQ(result.lines[1], R"({"id":null,"err":"the line is not a JSON object"})");
  EXPECT_EQ(result.lines[2], R"({"id":null,"err":"the line has no key `id`"})");
  // This line did carry the id 1, yet the refusal has a null id: an id is echoed only once the
  // whole line is accepted as an invocation. The next refusal drops the id 2 in the same way.
  EXPECT_EQ(result.lines[3],
            R"({"id":null,"err":"the line has no key `cmd` holding a JSON string"})");
  EXPECT_EQ(result.lines[4], R"({"id":null,"err":"the line has no key `args`"})");
  // Blank lines get no answer; a call's id comes back as it was sent, even null; the last line
  // needs no line feed.
  const std::string status = R"({"status":"idle","message":"Tunnel backend is not installed"})";
  // outcome finds an answer by the compact text of its id, so the nested id must come back with
  // its keys in the order that dump_compact writes here.
  EXPECT_EQ(result.outcome(json::Value{{"b", 1}, {"a", json::Value::array({nullptr})}}), status);
  // The two calls run at once: either may answer first.
  const std::string null_id = R"({"id":null,"ok":)" + status + "}";
  // Looking up the null id with outcome would return the first refusal above, which also has a
  // null id, so the whole line is compared at both places it can take.
  EXPECT_TRUE(result.lines[5] == null_id || result.lines[6] == null_id) << result.lines[5];
}

TEST_F(Protocol, NamesAreMatchedByteForByteAndPluginCallsPassThePermissions) {
  started_state();
  // Taken after the first start, which itself writes the file, so a difference at the end can only
  // come from the calls below.
  const std::string before = state_bytes();
  const BridgeResult result = run({
      call(1, "Get_App_State"),
      call(2, "get_app_state "),
      call(3, "get_app"),
      call(4, ""),
      call(5, "plugin:opener|open_url", {{"url", "tg://proxy?server=a"}}),
      call(6, "plugin:window|set_title", {{"title", "x"}}),
      call(8, "plugin:process|exit", {{"code", 0}}),
      call(9, "plugin:opener|reveal_item_in_dir", {{"path", "C:\\"}}),
      call(7, "get_app_state", {{"unused", true}}),
  });
  EXPECT_EQ(result.outcome(1), R"(err:"command Get_App_State not found")");
  // The name is quoted back untrimmed: its trailing space and the one before "not found" make two.
  // The empty name below also leaves two spaces in a row.
  EXPECT_EQ(result.outcome(2), R"(err:"command get_app_state  not found")");
  EXPECT_EQ(result.outcome(3), R"(err:"command get_app not found")");
  EXPECT_EQ(result.outcome(4), R"(err:"command  not found")");
  // Allowed by the page permissions, but this host has no plug-ins; the rest are refused.
  EXPECT_EQ(result.outcome(5), R"(err:"command plugin:opener|open_url not found")");
  EXPECT_EQ(result.outcome(8), R"(err:"command plugin:process|exit not found")");
  EXPECT_EQ(result.outcome(6), R"(err:"Command plugin:window|set_title not allowed by ACL")");
  EXPECT_EQ(result.outcome(9),
            R"(err:"Command plugin:opener|reveal_item_in_dir not allowed by ACL")");
  // Keys a command does not take are ignored.
  EXPECT_EQ(result.outcome(7), client_cache_to_json(state()));
  EXPECT_EQ(state_bytes(), before);
}

TEST_F(Protocol, ArgumentsThatAreMissingOrDoNotReadAreRefusedBeforeTheBody) {
  started_state();
  const std::string before = state_bytes();
  // The rule has no `enabled` key, which is what its case below is refused for.
  const json::Value rule = {{"id", "telegram"},
                            {"appPath", "C:\\Telegram.exe"},
                            {"appName", "Telegram"},
                            {"mode", "direct"}};
  const json::Value report = {{"platform", "windows"},  {"appVersion", "0.1.2"},
                              {"transport", "OPENVPN"}, {"stage", "connect"},
                              {"message", "m"},         {"diagnostics", nullptr}};
  // The refusal is held as plain text; the comparison below turns it into a JSON string, which
  // adds the quotes and escapes inner ones, as in "yes".
  struct Case {
    std::string cmd;
    json::Value args;
    std::string refusal;
  };
  // An `args` array has no keys, so its argument counts as missing, while a key holding null is
  // present and refused for its type. The second select_connection case lacks `selectedNode` too,
  // but the unreadable `selectedTransport` is what gets reported.
  const std::vector<Case> cases = {
      {"set_tunnel_mode", json::Value::object(),
       "command set_tunnel_mode is missing the argument `tunnelMode`"},
      {"set_tunnel_mode",
       {{"tunnelMode", "tun"}},
       "invalid argument `tunnelMode` for command set_tunnel_mode: unknown variant `tun`, "
       "expected `full` or `split`"},
      {"set_tunnel_mode", json::Value::array({"split"}),
       "command set_tunnel_mode is missing the argument `tunnelMode`"},
      {"select_connection",
       {{"selectedTransport", {{"mode", "auto"}}}},
       "command select_connection is missing the argument `selectedNode`"},
      {"select_connection",
       {{"selectedTransport", {{"transport", "XRAY"}}}},
       "invalid argument `selectedTransport` for command select_connection: missing field "
       "`mode`"},
      {"list_connections",
       {{"filter", {{"transport", nullptr}}}},
       "invalid argument `filter` for command list_connections: missing field "
       "`includeUnhealthy`"},
      {"redeem_subscription_code",
       {{"code", 42}},
       "invalid argument `code` for command redeem_subscription_code: invalid type: integer "
       "`42`, expected a string"},
      {"add_split_tunnel_rule",
       {{"appPath", "C:\\a.exe"}, {"mode", "vpn"}},
       "invalid argument `mode` for command add_split_tunnel_rule: unknown variant `vpn`, "
       "expected `throughVpn` or `direct`"},
      {"update_split_tunnel_rule",
       {{"rule", rule}},
       "invalid argument `rule` for command update_split_tunnel_rule: missing field `enabled`"},
      {"remove_split_tunnel_rule",
       {{"ruleId", nullptr}},
       "invalid argument `ruleId` for command remove_split_tunnel_rule: invalid type: null, "
       "expected a string"},
      {"set_app_catalog_vpn",
       {{"enabled", true}},
       "command set_app_catalog_vpn is missing the argument `appPath`"},
      {"set_app_catalog_vpn",
       {{"appPath", "C:\\a.exe"}, {"enabled", "yes"}},
       "invalid argument `enabled` for command set_app_catalog_vpn: invalid type: string "
       "\"yes\", expected a boolean"},
      {"send_problem_report",
       {{"input", report}},
       "invalid argument `input` for command send_problem_report: unknown variant `OPENVPN`, "
       "expected one of `WG`, `XRAY`, `TUIC`, `HYSTERIA2`"},
  };
  std::vector<std::string> lines;
  // The case's index serves as the call's id, so each answer finds its case whatever order the
  // answers come in.
  for (std::size_t i = 0; i < cases.size(); ++i)
    lines.push_back(call(i, cases[i].cmd, cases[i].args));
  const BridgeResult result = run(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(result.outcome(i), "err:" + json::dump_compact(json::Value(cases[i].refusal)))
        << cases[i].cmd << " " << json::dump_compact(cases[i].args);
  }
  // No body ran: the state file is byte for byte as it was, and nothing went to the back end.
  EXPECT_EQ(state_bytes(), before);
  // requests() keeps only paths under this test's prefix, so other tests' traffic does not count,
  // but a request made by the first start above would.
  EXPECT_TRUE(requests().empty());
}

// The test's name is also the path prefix its back-end requests carry, so renaming the test
// changes the path the sandbox sees.
TEST_F(Protocol, AnswersComeInTheOrderTheCallsFinishAndAllBeforeTheEnd) {
  started_state();
  // The first call waits for a slow back end; the second does not wait behind it.
  const BridgeResult result = run({
      call("slow", "list_connections", {{"filter", {{"includeUnhealthy", false}}}}),
      call("fast", "get_tunnel_status"),
  });
  // The input ends right after the second line, so two answers also show that the end of input
  // does not drop a call still waiting.
  ASSERT_EQ(result.lines.size(), 2u);
  // The answers are checked by position, not through outcome, because their order is the point:
  // the call sent second must answer first.
  EXPECT_EQ(result.lines[0],
            R"({"id":"fast","ok":{"status":"idle","message":"Tunnel backend is not installed"}})");
  EXPECT_EQ(result.lines[1],
            R"({"id":"slow","ok":{"ok":true,"reason":null,"error":null,"items":[],"meta":null}})");
}

}  // namespace
}  // namespace kivo::client::testing
