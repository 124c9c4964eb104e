// The demo scenario's stateful answers, through the scenario's routes as the sandbox serves them.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "demo_state.hpp"
#include "scenario.hpp"

namespace kivo::sandbox {
namespace {

using nlohmann::json;

// Reads the file named by the KIVO_DEMO_SCENARIO macro in one go. A file that cannot be opened
// gives an empty string here, with no failure of its own.
std::string demo_text() {
  std::ifstream in(KIVO_DEMO_SCENARIO, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Splits the target at the first '?': "/connections/available?transport=XRAY" becomes that path
// with the query "transport=XRAY", and without a '?' the query stays unset. Only the answer's body
// is returned, so the tests judge by "ok" and "reason", not by the status; a body that is not JSON
// throws and fails the test.
json ask(Scenario& scenario, const std::string& method, const std::string& target, Headers headers = {},
         const std::string& body = {}) {
  const auto question = target.find('?');
  Call call{method, target.substr(0, question), std::nullopt, std::move(headers), body};
  if (question != std::string::npos) call.query = target.substr(question + 1);
  return json::parse(scenario.respond(call).body);
}

// One row of the table below: the first two fields are what the device sends, the rest is what the
// answer must hold.
struct Preference {
  const char* prefer;       // nullptr: no Prefer header
  const char* prefer_node;  // nullptr: no Prefer-Node header
  const char* transport;
  const char* node;
  const char* host;
  int port;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Preference. The null checks matter because streaming a null char pointer is undefined.
void PrintTo(const Preference& p, std::ostream* os) {
  *os << (p.prefer ? p.prefer : "no Prefer") << ", " << (p.prefer_node ? p.prefer_node : "no Prefer-Node");
}

class DemoConfig : public testing::TestWithParam<Preference> {};

// The preference is sent only with the sign-in. The configuration request carries nothing but the
// token in its path, so the choice has to be remembered with that token.
TEST_P(DemoConfig, FollowsThePreferenceTheDeviceSignedInWith) {
  const Preference& p = GetParam();
  Scenario scenario(demo_text());
  Headers headers = {{"X-Device-Id", "device-1"}};
  if (p.prefer) headers.emplace_back("Prefer", p.prefer);
  // Written in lower case, unlike Prefer above: HTTP header names are compared without regard to
  // case.
  if (p.prefer_node) headers.emplace_back("prefer-node", p.prefer_node);
  const json auth = ask(scenario, "POST", "/auth/device", headers, "{}");
  // An ASSERT, because a refused sign-in would leave no token to ask the configuration with.
  ASSERT_EQ(auth["ok"], true) << auth;
  const json answer = ask(scenario, "GET", "/config/" + auth["token"].get<std::string>());
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["transport"], p.transport);
  const json& config = answer["config"];
  EXPECT_EQ(config["node"]["name"], p.node);
  EXPECT_EQ(config["server"]["host"], p.host);
  EXPECT_EQ(config["server"]["port"], p.port);
  EXPECT_TRUE(config["server"]["sni"].is_string());
  // What each engine's configuration is made from (the service defaults whatever is missing, so a
  // missing key would pass unnoticed until the engine ran).
  const std::string transport = p.transport;
  if (transport == "XRAY") {
    EXPECT_TRUE(config["user"]["uuid"].is_string());
    EXPECT_TRUE(config["server"]["realityPublicKey"].is_string());
    EXPECT_TRUE(config["server"]["shortId"].is_string());
    EXPECT_TRUE(config["flow"].is_string());
  } else if (transport == "TUIC") {
    EXPECT_TRUE(config["user"]["uuid"].is_string());
    EXPECT_TRUE(config["user"]["password"].is_string());
  } else {
    // HYSTERIA2 is what remains of the transports in the table. Its user has a password alone, so
    // a uuid here would be wrong.
    EXPECT_FALSE(config["user"].contains("uuid"));
    EXPECT_TRUE(config["user"]["password"].is_string());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Preferences, DemoConfig,
    testing::Values(
        // No preference: XRAY on the best-scored healthy node (Demo 3 scores higher but is down).
        Preference{nullptr, nullptr, "XRAY", "demo-1", "127.0.0.11", 443},
        Preference{"XRAY", "demo-2", "XRAY", "demo-2", "127.0.0.12", 443},
        // A node picked by hand is given even while it is reported unhealthy.
        Preference{"XRAY", "demo-3", "XRAY", "demo-3", "127.0.0.13", 443},
        Preference{"TUIC", nullptr, "TUIC", "demo-1", "127.0.0.11", 443},
        Preference{"HYSTERIA2", "demo-2", "HYSTERIA2", "demo-2", "127.0.0.12", 8443},
        // A node without the transport: the best node that has it.
        Preference{"HYSTERIA2", "demo-1", "HYSTERIA2", "demo-2", "127.0.0.12", 8443}),
    [](const testing::TestParamInfo<Preference>& info) {
      // Test names may hold only letters, digits and underscores and must differ from each other.
      // HYSTERIA2 with demo-1 becomes HYSTERIA2_demo_1, and the row with no preference becomes
      // None_none.
      std::string name = std::string(info.param.prefer ? info.param.prefer : "None") + "_" +
                         (info.param.prefer_node ? info.param.prefer_node : "none");
      for (char& c : name) {
        // The cast is needed because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(DemoScenario, RefusesWhatItCannotServe) {
  Scenario scenario(demo_text());
  // Signing in with WG succeeds and the answer repeats it; the refusal comes only when the
  // configuration is asked for.
  const json wg = ask(scenario, "POST", "/auth/device", {{"X-Device-Id", "d"}, {"Prefer", "WG"}}, "{}");
  EXPECT_EQ(wg["user"]["transport"], "WG");
  EXPECT_EQ(ask(scenario, "GET", "/config/" + wg["token"].get<std::string>())["reason"], "TRANSPORT_NOT_OFFERED");
  // A Prefer the client could not read back is not named in the answer.
  const json odd = ask(scenario, "POST", "/auth/device", {{"X-Device-Id", "d"}, {"Prefer", "xray"}}, "{}");
  EXPECT_FALSE(odd["user"].contains("transport")) << odd;
  EXPECT_EQ(ask(scenario, "GET", "/config/not-issued")["reason"], "INVALID_TOKEN");
  // The session request carries its token in the Authorization header, the configuration request
  // in its path; an unknown token gets the same reason either way.
  EXPECT_EQ(ask(scenario, "GET", "/auth/session", {{"Authorization", "Bearer not-issued"}})["reason"],
            "INVALID_TOKEN");
  EXPECT_EQ(ask(scenario, "POST", "/auth/device", {}, "{}")["reason"], "DEVICE_ID_REQUIRED");
}

TEST(DemoScenario, ListsEveryConnectionWithTheUnhealthyOneMarkedAndFiltersByQuery) {
  Scenario scenario(demo_text());
  const json all = ask(scenario, "GET", "/connections/available");
  ASSERT_EQ(all["ok"], true);
  int unhealthy = 0;
  for (const auto& item : all["items"]) {
    if (item["healthy"] == false) {
      ++unhealthy;
      EXPECT_EQ(item["node"]["name"], "demo-3");
      EXPECT_TRUE(item["failureReason"].is_string());
    }
  }
  // Exactly one, so the checks inside the loop cannot pass by never having run.
  EXPECT_EQ(unhealthy, 1);
  for (const char* transport : {"XRAY", "TUIC", "HYSTERIA2"}) {
    const json some = ask(scenario, "GET", std::string("/connections/available?transport=") + transport);
    // Without this an empty list would pass, as the loop below would have nothing to check.
    ASSERT_FALSE(some["items"].empty()) << transport;
    for (const auto& item : some["items"]) EXPECT_EQ(item["transport"], transport);
  }
  // The two fit the preference table, where demo-2 is given for both XRAY and HYSTERIA2.
  EXPECT_EQ(ask(scenario, "GET", "/connections/available?node=demo-2&all=1")["items"].size(), 2u);
  // %2D is an escaped hyphen, so this asks for demo-9, for which nothing is listed.
  EXPECT_EQ(ask(scenario, "GET", "/connections/available?node=demo%2D9")["items"].size(), 0u);
}

TEST(DemoScenario, KeepsProblemReportsAndListsThem) {
  Scenario scenario(demo_text());
  EXPECT_EQ(ask(scenario, "POST", "/vpn/problem", {}, R"({"stage":"connect","message":"m"})")["id"], 1);
  // A body that is not JSON is still accepted and takes the next id; it is listed below as a plain
  // string, while a JSON body is listed as parsed JSON.
  EXPECT_EQ(ask(scenario, "POST", "/vpn/problem", {}, "not json")["id"], 2);
  const json listed = ask(scenario, "GET", "/vpn/problem");
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(listed["items"][0]["report"], json::parse(R"({"stage":"connect","message":"m"})"));
  EXPECT_EQ(listed["items"][1]["report"], "not json");
}

// 2026-01-10T00:00:00Z
constexpr std::time_t kStart = 1767225600 + 9 * 86400;

// Drives DemoState directly instead of through a Scenario, because its constructor takes the
// clock. The lambda reads the local variable now, so assigning to that variable moves the time for
// later calls.
TEST(DemoState, ARedemptionExtendsTheSubscriptionThatLaterAnswersReport) {
  std::time_t now = kStart;
  DemoState demo(json::parse(R"({"subscription": "premium", "subscriptionDays": 12, "redeemDays": 31,
                                 "configs": {"XRAY": {}}})"),
                 [&] { return now; });
  const auto call = [](std::string method, std::string path, Headers headers, std::string body = {}) {
    return Call{std::move(method), std::move(path), std::nullopt, std::move(headers), std::move(body)};
  };
  const Headers device = {{"X-Device-Id", "device-1"}};
  const json auth = demo.handle("auth-device", call("POST", "/auth/device", device, "{}"));
  // 10 January plus the 12 subscriptionDays.
  EXPECT_EQ(auth["user"]["subscriptionEndsAt"], "2026-01-22T00:00:00Z");
  const Headers session = {{"Authorization", "Bearer " + auth["token"].get<std::string>()}};

  // Gets a fresh renewal token for each code. The sign-in at /auth/device is refused once the
  // subscription has ended, but a renewal is still granted, so this works in both halves of the
  // test.
  const auto redeem = [&](const std::string& code) {
    const json renewal = demo.handle("auth-renewal", call("POST", "/auth/renewal", device, "{}"));
    return demo.handle("redeem", call("POST", "/subscription/redeem-code",
                                      {{"Authorization", "Bearer " + renewal["token"].get<std::string>()}},
                                      json{{"code", code}}.dump()));
  };
  const json redeemed = redeem("KIVO-1234");
  EXPECT_EQ(redeemed["ok"], true);
  // The 31 days are added to the current end, 22 January, not to today, which would give 10
  // February.
  EXPECT_EQ(redeemed["subscriptionEndsAt"], "2026-02-22T00:00:00Z");
  EXPECT_EQ(redeemed["addedDays"], 31);
  EXPECT_EQ(redeemed["codeSuffix"], "1234");
  // This session was opened before the redemption and still reports the new end, so the date
  // belongs to the account and not to the token.
  EXPECT_EQ(demo.handle("auth-session", call("GET", "/auth/session", session))["user"]["subscriptionEndsAt"],
            "2026-02-22T00:00:00Z");
  EXPECT_EQ(demo.handle("auth-renewal", call("POST", "/auth/renewal", device, "{}"))["user"]["subscriptionEndsAt"],
            "2026-02-22T00:00:00Z");
  EXPECT_EQ(demo.handle("auth-device", call("POST", "/auth/device", device, "{}"))["user"]["subscriptionEndsAt"],
            "2026-02-22T00:00:00Z");
  // Another device has an account of its own.
  EXPECT_EQ(demo.handle("auth-device", call("POST", "/auth/device", {{"X-Device-Id", "device-2"}}, "{}"))["user"]
                ["subscriptionEndsAt"],
            "2026-01-22T00:00:00Z");

  // Blanks around a code and its letter case do not count, so this is KIVO-1234 again.
  EXPECT_EQ(redeem(" kivo-1234 ")["reason"], "CODE_ALREADY_USED");
  // Nothing is left of this code once the blanks are dropped, which makes it invalid rather than
  // used.
  EXPECT_EQ(redeem("  ")["reason"], "INVALID_CODE");
  EXPECT_EQ(demo.handle("redeem", call("POST", "/subscription/redeem-code", {{"Authorization", "Bearer nope"}},
                                       R"({"code":"X"})"))["reason"],
            "INVALID_TOKEN");

  // Once it has ended, sign-in and configuration are refused until a code adds days from now.
  now = kStart + 60 * 86400;
  // It is now 11 March, past the end on 22 February. The refusal still names the user's end date.
  const json refused = demo.handle("auth-device", call("POST", "/auth/device", device, "{}"));
  EXPECT_EQ(refused["reason"], "NO_ACTIVE_SUBSCRIPTION");
  EXPECT_EQ(refused["user"]["subscriptionEndsAt"], "2026-02-22T00:00:00Z");
  // The token was issued while the subscription ran, yet the end is checked again when the
  // configuration is asked for.
  EXPECT_EQ(demo.handle("config", call("GET", "/config/" + auth["token"].get<std::string>(), {}))["reason"],
            "NO_ACTIVE_SUBSCRIPTION");
  // With the old end in the past the 31 days count from now: 11 March becomes 11 April. Counting
  // from 22 February would give 25 March.
  EXPECT_EQ(redeem("KIVO-5678")["subscriptionEndsAt"], "2026-04-11T00:00:00Z");
  EXPECT_EQ(demo.handle("auth-device", call("POST", "/auth/device", device, "{}"))["ok"], true);
}

// The constructor must refuse four things: a handler without a demo object, an unknown handler, a
// handler beside a fixed response, and a connection that has only a transport.
TEST(Scenario, TakesHandlersOnlyWithADemoObjectAndKeepsFixedAnswers) {
  EXPECT_THROW(Scenario(R"({"routes": [{"path": "/a", "handler": "config"}]})"), std::runtime_error);
  EXPECT_THROW(Scenario(R"({"demo": {}, "routes": [{"path": "/a", "handler": "nothing"}]})"),
               std::runtime_error);
  EXPECT_THROW(Scenario(R"({"demo": {}, "routes": [{"path": "/a", "handler": "config",
                                                     "response": {}}]})"),
               std::runtime_error);
  EXPECT_THROW(Scenario(R"({"demo": {"connections": [{"transport": "XRAY"}]}, "routes": []})"),
               std::runtime_error);
  Scenario scenario(R"({"demo": {}, "routes": [
    {"path": "/config/*", "responses": [{"status": 500, "body": {"ok": false}}, {"body": {"ok": true}}]},
    {"path": "/vpn/problem", "handler": "problem-report"}]})");
  // The responses are used in turn and the last one repeats: 500 first, then the ok body for the
  // second and third requests.
  EXPECT_EQ(scenario.next("GET", "/config/x").status, 500);
  EXPECT_EQ(scenario.next("GET", "/config/x").body, R"({"ok":true})");
  EXPECT_EQ(scenario.next("GET", "/config/x").body, R"({"ok":true})");
  // Bodies are compared as text, which works because nlohmann's json writes object keys in sorted
  // order, without blanks.
  EXPECT_EQ(scenario.next("POST", "/vpn/problem").body, R"({"id":1,"ok":true})");
  EXPECT_EQ(scenario.next("GET", "/nothing").status, 404);
}

}  // namespace
}  // namespace kivo::sandbox
