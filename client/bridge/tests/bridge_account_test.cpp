// The account commands through the bridge: subscription codes, the partner attribution claim,
// the Telegram proxy list and problem reports.
#include "bridge_harness.hpp"

namespace kivo::client::testing {
namespace {

using Account = BridgeTest;

// Takes the cache by value, so the caller's own copy keeps its old token unless the result is
// assigned back.
ClientCache with_token(ClientCache cache, std::string token) {
  cache.token = std::move(token);
  return cache;
}

TEST_F(Account, RedeemingACodeMakesTheThreeCallsAndStoresTheNewAuthentication) {
  ClientCache seeded = started_state();
  // A transport chosen by hand, which has to come back as the "Prefer: TUIC" header of the device
  // authentication below.
  seeded.selectedTransport = {SelectionMode::Manual, Transport::Tuic};
  seeded.subscription = "TRIAL";
  seed(seeded);
  // White space of several kinds around the code goes, the blank inside stays; "ß" becomes "SS".
  EXPECT_EQ(run_one("redeem_subscription_code", {{"code", "\t\u00a0 gro\u00dfe-42 x\u3000\n"}}),
            R"({"ok":true,"kind":"days","subscription":"PRO","subscriptionEndsAt":"2031-01-01",)"
            R"("addedDays":30,"duration":null,"codeSuffix":"X","reason":null,"error":null})");
  const auto sent = requests();
  ASSERT_EQ(request_lines(),
            (std::vector<std::string>{"POST /auth/renewal {}",
                                      R"(POST /subscription/redeem-code {"code":"GROSSE-42 X"})",
                                      "POST /auth/device {}"}));
  // The first and the last call identify themselves by device id, while the redemption between
  // them carries the account token.
  EXPECT_EQ(sent[0].header("X-Device-Id"), seeded.deviceId);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer acct-9");
  EXPECT_EQ(sent[2].header("X-Device-Id"), seeded.deviceId);
  EXPECT_EQ(sent[2].header("Prefer"), "TUIC");

  const ClientCache stored = state();
  EXPECT_EQ(stored.token, "sess-9");
  EXPECT_EQ(stored.subscription, "PRO");
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::FetchingConfig);
  // The account token is used for its one call and kept nowhere.
  EXPECT_EQ(state_bytes().find("acct-9"), std::string::npos);
}

TEST_F(Account, RedemptionFailuresStopAtTheirStep) {
  // The sandbox answers each step of this test's runs in turn; the code is sent as typed
  // otherwise (an empty code included).
  const ClientCache seeded = started_state();
  // Compared as raw bytes after each step, so even a rewrite that changed just the formatting of
  // the file would be noticed.
  const std::string before = state_bytes();
  struct Step {
    std::string code;
    std::string answer;
    std::vector<std::string> calls;  // the requests this redemption made
  };
  const std::string renewal = "POST /auth/renewal {}";
  // The order matters, since the answers are handed out in sequence: a step added in the middle
  // shifts the answer of each later one. The first four fail at the renewal and send nothing more;
  // the last two get as far as the redemption. A blank code is trimmed to "" and still sent, as
  // the empty one is, so refusing it is left to the back end.
  const std::vector<Step> steps = {
      {"a",
       R"(err:{"code":"ACCOUNT_SESSION_UNAVAILABLE","message":"The account session response did not contain a token"})",
       {renewal}},
      {"a", R"(err:{"code":"ACCOUNT_SESSION_UNAVAILABLE","message":""})", {renewal}},
      {"a", R"(err:{"code":"ACCOUNT_SESSION_UNAVAILABLE","message":"no account"})", {renewal}},
      {"a",
       R"(err:{"code":"RENEWAL_PARSE_FAILED","message":"error decoding response body"})",
       {renewal}},
      {"",
       R"(err:{"code":"REDEEM_REJECTED","message":"The code could not be redeemed"})",
       {renewal, R"(POST /subscription/redeem-code {"code":""})"}},
      {" ",
       R"(err:{"code":"REDEEM_REJECTED","message":"CODE_USED"})",
       {renewal, R"(POST /subscription/redeem-code {"code":""})"}},
  };
  // The log runs through the whole test, so the calls are added up: four steps with one request
  // and two steps with two give eight lines.
  std::vector<std::string> expected_calls;
  for (const auto& step : steps) {
    EXPECT_EQ(run_one("redeem_subscription_code", {{"code", step.code}}), step.answer);
    expected_calls.insert(expected_calls.end(), step.calls.begin(), step.calls.end());
    EXPECT_EQ(state_bytes(), before) << step.answer;
  }
  EXPECT_EQ(request_lines(), expected_calls);

  // Redeemed, but the device authentication that follows is refused: stored all the same, and
  // the command fails.
  EXPECT_EQ(run_one("redeem_subscription_code", {{"code", "ok"}}),
            R"(err:{"code":"POST_REDEMPTION_AUTH_FAILED","message":"NO_ACTIVE_SUBSCRIPTION"})");
  const ClientCache stored = state();
  // A refusal is a definite answer about the subscription, so it is recorded as Expired together
  // with its reason, unlike the missing answer further down.
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Expired);
  EXPECT_EQ(stored.lastError, "NO_ACTIVE_SUBSCRIPTION");
  EXPECT_EQ(stored.deviceId, seeded.deviceId);

  // Redeemed, and the device authentication gets no answer: nothing is stored.
  const std::string now = state_bytes();
  // Compared by its start because the rest of the message depends on the URL of this run.
  EXPECT_TRUE(run_one("redeem_subscription_code", {{"code", "ok"}})
                  .starts_with(R"(err:{"code":"AUTH_DEVICE_FAILED","message":"error sending )"));
  EXPECT_EQ(state_bytes(), now);
}

TEST_F(Account, AClaimIsSentOnceAndTheManifestDeletedOnlyWhenAccepted) {
  started_state();
  EXPECT_EQ(run_one("claim_pending_partner_attribution"), "false");  // no manifest
  EXPECT_TRUE(requests().empty());

  // The longest token accepted after trimming: 4,096 bytes.
  const std::string token(4096, 't');
  // The JSON escapes decode to CR and LF, and with a blank on each side the raw value is 4,100
  // characters long. It is accepted because the limit applies after trimming, and the claim
  // carries the trimmed token.
  const std::string manifest = "{\"token\":\"\\r\\n " + token + " \"}";
  write_manifest(manifest);
  // Refused with a reason, then with an `ok` that is only a text: the manifest stays.
  EXPECT_EQ(run_one("claim_pending_partner_attribution"),
            R"(err:{"code":"ATTRIBUTION_CLAIM_REJECTED","message":"ALREADY_CLAIMED"})");
  EXPECT_EQ(
      run_one("claim_pending_partner_attribution"),
      R"(err:{"code":"ATTRIBUTION_CLAIM_REJECTED","message":"Partner attribution was rejected"})");
  EXPECT_EQ(platform::read_file(manifest_path()).value_or(""), manifest);
  // Accepted: deleted, and the next claim has nothing to send.
  EXPECT_EQ(run_one("claim_pending_partner_attribution"), "true");
  EXPECT_FALSE(platform::path_exists(manifest_path()));
  EXPECT_EQ(run_one("claim_pending_partner_attribution"), "false");

  const std::string claim =
      R"(POST /api/attribution/claim {"platform":"WINDOWS","token":")" + token + "\"}";
  // Each of the three claims made with a manifest present renews the account session first, which
  // makes six requests. The calls answered "false" add none.
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"POST /auth/renewal {}", claim, "POST /auth/renewal {}",
                                      claim, "POST /auth/renewal {}", claim}));
  for (const auto& r : requests()) {
    if (r.target == "/api/attribution/claim") {
      EXPECT_EQ(r.header("Authorization"), "Bearer acct-3");
    }
  }
}

TEST_F(Account, ManifestsThatCannotBeUsedAreRefusedAndLeftOnDisk) {
  started_state();
  struct Case {
    std::string bytes;
    std::string answer;
  };
  // The parse errors give the place of the fault. In "token=abc" the "t" is read as the start of
  // "true", so the "o" in column 2 does not fit. In the third case the object fills 13 columns and
  // the blank one more, so the second object starts at column 15. The last token is one byte past
  // the limit of 4,096.
  const std::vector<Case> cases = {
      {"{\"token\":\"caf\xe9\"}",
       R"(err:{"code":"ATTRIBUTION_READ_FAILED","message":"stream did not contain valid UTF-8"})"},
      {"token=abc",
       R"(err:{"code":"ATTRIBUTION_PARSE_FAILED","message":"expected ident at line 1 column 2"})"},
      {R"({"token":"a"} {})",
       R"(err:{"code":"ATTRIBUTION_PARSE_FAILED","message":"trailing characters at line 1 column 15"})"},
      {R"({"token":" \n\t "})",
       R"(err:{"code":"ATTRIBUTION_INVALID","message":"Partner attribution manifest has no valid token"})"},
      {"{\"token\":\"" + std::string(4097, 't') + "\"}",
       R"(err:{"code":"ATTRIBUTION_INVALID","message":"Partner attribution manifest has no valid token"})"},
  };
  for (const auto& c : cases) {
    write_manifest(c.bytes);
    EXPECT_EQ(run_one("claim_pending_partner_attribution"), c.answer);
    EXPECT_EQ(platform::read_file(manifest_path()).value_or(""), c.bytes);
  }
  // Each manifest is judged before the account session is renewed, so an unusable one costs no
  // request.
  EXPECT_TRUE(requests().empty());
}

TEST_F(Account, TelegramProxiesNeedASessionAndComeBackAsTheRecord) {
  ClientCache seeded = started_state();
  // Without a token the command refuses by itself, and nothing reaches the back end.
  EXPECT_EQ(run_one("list_telegram_proxies"),
            R"(err:{"code":"MISSING_TOKEN","message":"No session token is available"})");
  EXPECT_TRUE(requests().empty());

  seeded = with_token(seeded, "sess-5");
  // A node chosen by hand goes out as "Prefer-Node"; no transport is chosen here, and "Prefer" is
  // left out.
  seeded.selectedNode = {SelectionMode::Manual, "fi-1"};
  seed(seeded);
  const std::string before = state_bytes();
  EXPECT_EQ(
      run_one("list_telegram_proxies"),
      R"({"ok":true,"reason":null,"error":null,"items":[{"node":{"name":"fi-1",)"
      R"("displayName":"Helsinki","countryCode":"FI","city":"Helsinki"},"server":"p.example",)"
      R"("port":443,"checkedAt":null,"link":"tg://proxy?server=p.example&port=443"}],)"
      R"("meta":{"a":{"x":1,"y":2},"b":true}})");
  // A refusal is an answer like any other.
  EXPECT_EQ(
      run_one("list_telegram_proxies"),
      R"({"ok":false,"reason":"NO_ACTIVE_SUBSCRIPTION","error":null,"items":[],"meta":null})");
  // Neither answer touches the stored state. The same NO_ACTIVE_SUBSCRIPTION that a redemption
  // records as Expired is here just passed on.
  EXPECT_EQ(state_bytes(), before);
  for (const auto& r : requests()) {
    EXPECT_EQ(r.line(), "GET /api/telegram-proxy?limit=12");
    EXPECT_EQ(r.header("Authorization"), "Bearer sess-5");
    EXPECT_EQ(r.header("Prefer-Node"), "fi-1");
    EXPECT_EQ(r.header("Prefer"), "<none>");
  }
  // The loop above would also pass on an empty log, so the count has to be checked too.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Account, ProblemReportsGoOutRedactedWithTheSessionWhenThereIsOne) {
  started_state();
  const std::string before = state_bytes();
  // Redaction inside the diagnostics goes by key, whatever the value is: the object under
  // "vpnConfig" and the null under "refreshToken", which sits in a list, both become "[redacted]".
  // Texts that merely mention a token, such as the message and the list entry "a token", go out
  // unchanged.
  const json::Value input = {
      {"platform", "windows"},
      {"appVersion", "0.1.2"},
      {"stage", "connect"},
      {"message", "token=abc stays"},
      {"diagnostics",
       {{"vpnConfig", {{"server", "h"}}},
        {"steps", json::Value::array({{{"refreshToken", nullptr}, {"pwd", "p"}}, "a token"})},
        {"os", "windows"}}}};
  // Without a session: no Authorization; a status 500 with a JSON body is an answer.
  EXPECT_EQ(run_one("send_problem_report", {{"input", input}}), R"({"accepted":true,"id":"r-1"})");
  EXPECT_EQ(state_bytes(), before);
  json::Value with_node = input;
  with_node["transport"] = "TUIC";
  with_node["node"] = "n-1";
  with_node["diagnostics"] = nullptr;
  seed(with_token(state(), "sess-6"));
  EXPECT_EQ(
      run_one("send_problem_report", {{"input", with_node}}),
      R"(err:{"code":"PROBLEM_REPORT_PARSE_FAILED","message":"error decoding response body"})");

  const auto sent = requests();
  // The first input names no node or transport, and both go out as null instead of being left out.
  // The keys stand in alphabetical order, whatever order the input had.
  ASSERT_EQ(request_lines(),
            (std::vector<std::string>{
                R"(POST /vpn/problem {"appVersion":"0.1.2","diagnostics":{"os":"windows",)"
                R"("steps":[{"pwd":"p","refreshToken":"[redacted]"},"a token"],"vpnConfig":)"
                R"("[redacted]"},"message":"token=abc stays","node":null,"platform":"windows",)"
                R"("stage":"connect","transport":null})",
                R"(POST /vpn/problem {"appVersion":"0.1.2","diagnostics":null,"message":)"
                R"("token=abc stays","node":"n-1","platform":"windows","stage":"connect",)"
                R"("transport":"TUIC"})"}));
  EXPECT_EQ(sent[0].header("Authorization"), "<none>");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer sess-6");
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
}

TEST_F(Account, AReportOfAFailedDownloadCarriesNoToken) {
  // The page reports what it was shown: the text of a failed configuration download.
  seed(with_token(started_state(), "s3cr3t-session"));
  // The sandbox origin is kept because the download has to fail at an unreachable one, while the
  // report that follows must reach the sandbox to be read back.
  const std::string report_origin = Sandbox::get().http_origin(prefix_);
  use_origin(unreachable_origin());
  const std::string failure = run_one("fetch_config");
  const std::string shown = parse(failure.substr(4)).at("message");
  use_origin(report_origin);
  run_one("send_problem_report", {{"input",
                                   {{"platform", "windows"},
                                    {"appVersion", "0.1.2"},
                                    {"stage", "fetch_config"},
                                    {"message", shown},
                                    {"diagnostics", {{"os", "windows"}}}}}});
  // The failed download did not get to the sandbox, so the report is the one request, and the
  // ASSERT keeps the index 0 below in range.
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].body.find("/config/[redacted]"), std::string::npos);
  // Searches for the first part of the token, so a shortened copy would be found as well.
  EXPECT_EQ(requests()[0].body.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace kivo::client::testing
