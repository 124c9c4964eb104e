// Every back-end call against the sandbox: the exact request on the wire, the answer records and
// the failure codes and texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivo/api/backend_api.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/sockets.hpp"
#include "sandbox.hpp"

namespace kivo::client {
namespace {

using testing::RecordedRequest;
using testing::Sandbox;

// Sets KIVO_API_BASE_URL for one scope.
class ApiOrigin {
 public:
  // api_base_url reads the variable at every call, so the new origin takes effect at once for the
  // whole process. Construct it before the call under test and keep it alive until that call
  // returns.
  explicit ApiOrigin(const std::string& origin) { platform::set_env("KIVO_API_BASE_URL", origin); }
  // Removes the variable instead of putting an earlier value back, so scopes must follow one
  // another: the end of a nested one would leave the outer scope on the built-in origin.
  ~ApiOrigin() { platform::unset_env("KIVO_API_BASE_URL"); }
};

// Only the device ID and the token are filled in; the transport and node selections keep their
// defaults until a test sets them. Without an argument the token stays absent, which is what the
// MISSING_TOKEN cases rely on.
ClientCache cache_with(std::optional<std::string> token = std::nullopt) {
  ClientCache cache;
  cache.deviceId = "7d1c1a4e-0c55-4a53-9f5e-2f3f1b6a9e01";
  cache.token = std::move(token);
  return cache;
}

// The order counts: the wire test expects these four in this sequence, between X-Device-Id and
// Prefer.
const HeaderList kIdentification{{"X-Client-Platform", "windows"},
                                 {"X-Client-App-Version", "0.1.2"},
                                 {"X-Client-Distribution-Channel", "direct"},
                                 {"X-Client-OS-Version", "10.0.19045"}};

// A port with nobody listening.
int closed_port() {
  // Port 0 lets the system pick a free port. Its number is read while the listener still exists,
  // and the listener goes out of scope on return, so a later connection finds nobody there. Port 1
  // is the fallback when listening fails.
  auto listener = platform::tcp_listen({"127.0.0.1", 0, false}, 1);
  return listener ? *platform::local_port(*listener) : 1;
}

TEST(ApiBaseUrl, IsTheVariableVerbatimElseTheBuiltInOrigin) {
  // Clears whatever the environment of the test run brought along, so that the built-in origin is
  // really the fallback being checked.
  platform::unset_env("KIVO_API_BASE_URL");
  EXPECT_EQ(api_base_url(), kBuiltinApiOrigin);
  {
    // The blanks at both ends and the trailing slash must survive: nothing is trimmed or
    // normalised.
    ApiOrigin origin(" http://example.test/api/ ");
    EXPECT_EQ(api_base_url(), " http://example.test/api/ ");
  }
  {
    // An empty value still counts as set and does not bring the built-in origin back. The failure
    // table builds on this: its row with an empty origin expects "builder error".
    ApiOrigin origin("");
    EXPECT_EQ(api_base_url(), "");
  }
#ifndef _WIN32
  // The byte 0xFF occurs in no valid UTF-8 text, so the variable is set but unusable and the
  // built-in origin applies. No ApiOrigin guards this value, hence the explicit unset afterwards.
  platform::set_env("KIVO_API_BASE_URL", "http://\xff/");
  EXPECT_EQ(api_base_url(), kBuiltinApiOrigin);
  platform::unset_env("KIVO_API_BASE_URL");
#endif
}

TEST(TransportPreferenceHeaders, FollowTheSelections) {
  // The node's name: "-" stands for none.
  struct Case {
    SelectionMode transport_mode;
    std::optional<Transport> transport;
    SelectionMode node_mode;
    const char* node;
    HeaderList expected;
  };
  // The first row stores Tuic and "de-1" but both modes are automatic, so the stored choices are
  // ignored: Prefer falls back to XRAY and no node is sent. In the third row both modes are manual
  // with nothing chosen, which yields no header at all, not even XRAY. The last row has an empty
  // node name, which is still a name and gives Prefer-Node with an empty value.
  const std::vector<Case> cases = {
      {SelectionMode::Auto, Transport::Tuic, SelectionMode::Auto, "de-1", {{"Prefer", "XRAY"}}},
      {SelectionMode::Manual,
       Transport::Hysteria2,
       SelectionMode::Manual,
       "de-1",
       {{"Prefer", "HYSTERIA2"}, {"Prefer-Node", "de-1"}}},
      {SelectionMode::Manual, std::nullopt, SelectionMode::Manual, "-", {}},
      {SelectionMode::Manual,
       Transport::Wg,
       SelectionMode::Manual,
       "",
       {{"Prefer", "WG"}, {"Prefer-Node", ""}}},
  };
  for (const auto& c : cases) {
    ClientCache cache = cache_with();
    cache.selectedTransport = {c.transport_mode, c.transport};
    cache.selectedNode.mode = c.node_mode;
    // Compares the characters, not the pointers. For "-" the name stays unset, which keeps "no
    // node chosen" apart from the empty name of the last row.
    if (std::string_view(c.node) != "-") cache.selectedNode.nodeName = c.node;
    EXPECT_EQ(transport_preference_headers(cache), c.expected);
  }
}

TEST(SessionAuthHeaders, NeedATokenAndNeverPreferATransport) {
  ClientCache cache = cache_with();
  EXPECT_EQ(session_auth_headers(cache).error(),
            app_error_new("MISSING_TOKEN", "No session token is available"));
  cache.token = "s3cr3t";
  // A manual transport is chosen on purpose: the expected list below holds no Prefer header, which
  // proves that the selection is left out here although transport_preference_headers would send
  // it.
  cache.selectedTransport = {SelectionMode::Manual, Transport::Tuic};
  cache.selectedNode = {SelectionMode::Manual, "nl-2"};
  EXPECT_EQ(*session_auth_headers(cache),
            (HeaderList{{"Authorization", "Bearer s3cr3t"}, {"Prefer-Node", "nl-2"}}));
}

// One call and the request it must put on the wire: the request line, our headers in order (the
// client's own Host, Accept and Content-Length aside) and the body.
struct WireCase {
  std::string name;
  // Wraps calls with different answer types in one signature. It runs in the test's loop, long
  // after the table is built, so what it captures by reference must live as long as the table.
  std::function<bool()> call;  // true when the call succeeded
  std::string method;
  // Path and query as sent, including the "/calls" prefix that comes from the origin.
  std::string target;
  HeaderList headers;
  // Absent means a request without a body, for which the test also demands that Content-Type and
  // Content-Length are missing.
  std::optional<std::string> body;
};

// Reports the error's code and text without ending the test, then returns false; the ASSERT_TRUE
// around the call is what stops the loop.
template <class T>
bool succeeded(const std::expected<T, AppError>& result) {
  if (!result) ADD_FAILURE() << result.error().code << ": " << result.error().message;
  return result.has_value();
}

TEST(BackendCalls, PutTheirExactRequestsOnTheWire) {
  const auto& sandbox = Sandbox::get();
  // Must outlive the loop below, since each call looks the origin up again when it runs.
  ApiOrigin origin(sandbox.http_origin("/calls"));
  const HttpClientSettings http;
  ClientCache manual = cache_with("session-token");
  manual.selectedTransport = {SelectionMode::Manual, Transport::Tuic};
  // A tab and non-ASCII UTF-8 are allowed in header values.
  manual.selectedNode = {SelectionMode::Manual, "fi\t1 \xc3\xa5"};
  // The keys are given as stage, message, platform, but the expected body lists them as message,
  // platform, stage: the JSON text comes out sorted by key, not in the order of insertion.
  const json::Value report = {
      {"stage", "connect"}, {"message", "it failed"}, {"platform", "windows"}};

  const std::vector<WireCase> cases = {
      {"post_auth_device",
       [&] { return succeeded(post_auth_device(http, manual, kIdentification)); },
       "POST",
       "/calls/auth/device",
       {{"Content-Type", "application/json"},
        {"X-Device-Id", manual.deviceId},
        kIdentification[0],
        kIdentification[1],
        kIdentification[2],
        kIdentification[3],
        {"Prefer", "TUIC"},
        {"Prefer-Node", "fi\t1 \xc3\xa5"}},
       "{}"},
      {"request_account_token",
       [&] { return succeeded(request_account_token(http, "dev-1")); },
       "POST",
       "/calls/auth/renewal",
       {{"X-Device-Id", "dev-1"}, {"Content-Type", "application/json"}},
       "{}"},
      {"renew_account_session",
       [&] { return succeeded(renew_account_session(http, "dev-1")); },
       "POST",
       "/calls/auth/renewal",
       {{"X-Device-Id", "dev-1"}, {"Content-Type", "application/json"}},
       "{}"},
      {"claim_attribution",
       [&] { return succeeded(claim_attribution(http, "acct", "m\"t")); },
       "POST",
       "/calls/api/attribution/claim",
       {{"Authorization", "Bearer acct"}, {"Content-Type", "application/json"}},
       R"({"platform":"WINDOWS","token":"m\"t"})"},
      {"get_auth_session",
       [&] { return succeeded(get_auth_session(http, "session-token")); },
       "GET",
       "/calls/auth/session",
       {{"Authorization", "Bearer session-token"}},
       std::nullopt},
      {"get_available_connections (no filter)",
       [&] { return succeeded(get_available_connections(http, ConnectionFilter{})); },
       "GET",
       "/calls/connections/available",
       {},
       std::nullopt},
      {"get_available_connections (every pair)",
       [&] {
         // In the query "de 1&x" becomes "de+1%26x": the blank turns into "+" and the "&" is
         // escaped so that it cannot start a new pair. The token "a/b c+d" of get_vpn_config is a
         // path segment instead, where the blank is %20 and the "/" is %2F, giving
         // "a%2Fb%20c%2Bd".
         return succeeded(get_available_connections(
             http, ConnectionFilter{Transport::Hysteria2, "de 1&x", true}));
       },
       "GET",
       "/calls/connections/available?transport=HYSTERIA2&node=de+1%26x&all=1",
       {},
       std::nullopt},
      {"get_available_connections (empty node)",
       [&] {
         // An empty node still sends "node=", while an absent transport and a false last field add
         // no pair.
         return succeeded(
             get_available_connections(http, ConnectionFilter{std::nullopt, "", false}));
       },
       "GET",
       "/calls/connections/available?node=",
       {},
       std::nullopt},
      {"get_vpn_config",
       [&] { return succeeded(get_vpn_config(http, "a/b c+d")); },
       "GET",
       "/calls/config/a%2Fb%20c%2Bd",
       {},
       std::nullopt},
      {"get_telegram_proxies",
       [&] { return succeeded(get_telegram_proxies(http, manual)); },
       "GET",
       "/calls/api/telegram-proxy?limit=12",
       {{"Authorization", "Bearer session-token"}, {"Prefer-Node", "fi\t1 \xc3\xa5"}},
       std::nullopt},
      {"post_redeem_code",
       [&] { return succeeded(post_redeem_code(http, "acct", "KIVO-1234")); },
       "POST",
       "/calls/subscription/redeem-code",
       {{"Authorization", "Bearer acct"}, {"Content-Type", "application/json"}},
       R"({"code":"KIVO-1234"})"},
      {"post_problem_report (token)",
       [&] { return succeeded(post_problem_report(http, std::string("session-token"), report)); },
       "POST",
       "/calls/vpn/problem",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer session-token"}},
       R"({"message":"it failed","platform":"windows","stage":"connect"})"},
      {"post_problem_report (no token)",
       [&] { return succeeded(post_problem_report(http, std::nullopt, report)); },
       "POST",
       "/calls/vpn/problem",
       {{"Content-Type", "application/json"}},
       R"({"message":"it failed","platform":"windows","stage":"connect"})"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sandbox.request_count();
    ASSERT_TRUE(c.call());
    const auto requests = sandbox.requests();
    // Exactly one more request than before: a retry or a followed redirect would show up here. It
    // also guarantees that back() below has an element.
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body.value_or(""));

    HeaderList ours;
    for (const auto& [name, value] : r.headers) {
      // Only these three are set aside, and each is checked on its own further down. Any other
      // header the client added by itself would stay in the list and break the comparison.
      if (name != "Host" && name != "Accept" && name != "Content-Length")
        ours.emplace_back(name, value);
    }
    EXPECT_EQ(ours, c.headers);
    EXPECT_EQ(r.header("Host").size(), 1u);
    EXPECT_EQ(r.header("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_TRUE(r.header("User-Agent").empty());
    // The length is counted in bytes of the compact JSON, so "{}" must announce "2".
    if (c.body) {
      EXPECT_EQ(r.header("Content-Type"), std::vector<std::string>{"application/json"});
      EXPECT_EQ(r.header("Content-Length"),
                std::vector<std::string>{std::to_string(c.body->size())});
    } else {
      EXPECT_TRUE(r.header("Content-Type").empty());
      EXPECT_TRUE(r.header("Content-Length").empty());
    }
  }
}

TEST(BackendCalls, DecodeTheAnswerRecords) {
  const auto& sandbox = Sandbox::get();
  const HttpClientSettings http;
  {
    ApiOrigin origin(sandbox.http_origin("/calls"));
    auto auth = post_auth_device(http, cache_with(), {});
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->ok);
    EXPECT_EQ(auth->token, "tok-1");
    auto claim = claim_attribution(http, "a", "m");
    ASSERT_TRUE(claim);
    // A field outside any fixed record is still there, because the claim's answer is handed back
    // as plain JSON.
    EXPECT_EQ(claim->at("extra"), (json::Value{{"ignored", true}}));
  }
  {
    // A refusal with status 500 is an answer like any other.
    ApiOrigin origin(sandbox.http_origin("/refused"));
    auto auth = post_auth_device(http, cache_with(), {});
    ASSERT_TRUE(auth);
    EXPECT_FALSE(auth->ok);
    EXPECT_EQ(auth->reason, "NO_ACTIVE_SUBSCRIPTION");
  }
  {
    ApiOrigin origin(sandbox.http_origin("/null"));
    auto report = post_problem_report(http, std::nullopt, json::Value::object());
    ASSERT_TRUE(report);
    // A body of JSON null is a successful answer holding null, unlike an empty body, which fails
    // with PROBLEM_REPORT_PARSE_FAILED.
    EXPECT_TRUE(report->is_null());
  }
  {
    ApiOrigin origin(sandbox.http_origin("/sequence"));
    // The sandbox answers two successive requests differently, so the order of these two lines
    // matters. A call that retried by itself would use up the second answer and hide TRY_AGAIN.
    EXPECT_EQ(post_auth_device(http, cache_with(), {})->reason, "TRY_AGAIN");
    EXPECT_EQ(post_auth_device(http, cache_with(), {})->token, "tok-2");
  }
}

struct FailureCase {
  std::string origin;
  // Empty when the call succeeded, which the loop treats as a test failure.
  std::function<std::optional<AppError>()> call;
  AppError expected;
};

template <class T>
std::optional<AppError> failure(const std::expected<T, AppError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(BackendCalls, FailWithTheirCodesAndTheClientsTexts) {
  const auto& sandbox = Sandbox::get();
  const HttpClientSettings http;
  // The port is picked once and kept in a string, so the origin in use and the expected error text
  // name the same one.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  const auto sending = [](std::string url) {
    return "error sending request for url (" + url + ")";
  };
  // The token is present so that the missing-token check passes and the line feed in the node name
  // is what fails. A tab in the same header is accepted by the wire test.
  ClientCache line_feed = cache_with("t");
  line_feed.selectedNode = {SelectionMode::Manual, "a\nb"};
  // These shared calls carry no origin of their own; they go to whichever one the loop has set at
  // that moment.
  const auto device = [&] {
    return failure(post_auth_device(http, cache_with(), kIdentification));
  };
  const auto session = [&] { return failure(get_auth_session(http, "t")); };
  const auto report = [&] {
    return failure(post_problem_report(http, std::nullopt, json::Value::object()));
  };

  // The codes fall into two groups. Failing to build or send the request, or to get an answer,
  // gives the call's *_FAILED code; an answer that arrived but cannot be read or decoded gives
  // *_PARSE_FAILED, as with the truncated body. A builder error names the URL for the ftp origin,
  // but not for the empty origin or a bad header value. Redirect errors name the URL first asked
  // for, not the target.
  const std::vector<FailureCase> cases = {
      {dead, device, {"AUTH_DEVICE_FAILED", sending(dead + "/auth/device")}},
      {dead,
       [&] {
         return failure(get_available_connections(http, {Transport::Xray, std::nullopt, true}));
       },
       {"CONNECTIONS_FAILED", sending(dead + "/connections/available?transport=XRAY&all=1")}},
      // The session token never shows in an error text.
      {dead,
       [&] { return failure(get_vpn_config(http, "s3cr3t-token")); },
       {"CONFIG_FAILED", sending(dead + "/config/[redacted]")}},
      {"", device, {"AUTH_DEVICE_FAILED", "builder error"}},
      {"ftp://127.0.0.1",
       session,
       {"SESSION_FAILED", "builder error for url (ftp://127.0.0.1/auth/session)"}},
      {sandbox.http_origin("/calls"),
       [&] { return failure(post_auth_device(http, line_feed, {})); },
       {"AUTH_DEVICE_FAILED", "builder error"}},
      {sandbox.http_origin("/calls"),
       [&] { return failure(get_telegram_proxies(http, line_feed)); },
       {"TELEGRAM_PROXY_REQUEST_FAILED", "builder error"}},
      {sandbox.http_origin("/calls"),
       [&] { return failure(get_auth_session(http, "t\x7f")); },
       {"SESSION_FAILED", "builder error"}},
      {sandbox.http_origin("/closed"),
       session,
       {"SESSION_FAILED", sending(sandbox.http_origin("/closed") + "/auth/session")}},
      {sandbox.http_origin("/loop"),
       [&] { return failure(post_redeem_code(http, "a", "c")); },
       {"REDEEM_FAILED", "error following redirect for url (" + sandbox.http_origin("/loop") +
                             "/subscription/redeem-code)"}},
      // An answer past the cap is one that never came.
      {sandbox.http_origin("/past-cap"),
       session,
       {"SESSION_FAILED", sending(sandbox.http_origin("/past-cap") + "/auth/session")}},
      {sandbox.https_origin("/to-http"),
       [&] { return failure(get_auth_session(HttpClientSettings{sandbox.ca_pem()}, "t")); },
       {"SESSION_FAILED", "error following redirect for url (" + sandbox.https_origin("/to-http") +
                              "/auth/session)"}},
      {sandbox.http_origin("/html"),
       session,
       {"SESSION_PARSE_FAILED", "error decoding response body"}},
      {sandbox.http_origin("/no-ok"),
       [&] { return failure(renew_account_session(http, "d")); },
       {"RENEWAL_PARSE_FAILED", "error decoding response body"}},
      {sandbox.http_origin("/trailing"),
       [&] { return failure(get_available_connections(http, {})); },
       {"CONNECTIONS_PARSE_FAILED", "error decoding response body"}},
      {sandbox.http_origin("/empty"),
       report,
       {"PROBLEM_REPORT_PARSE_FAILED", "error decoding response body"}},
      {sandbox.http_origin("/truncated"),
       [&] { return failure(request_account_token(http, "d")); },
       {"ACCOUNT_TOKEN_PARSE_FAILED", "request or response body error"}},
      {sandbox.http_origin("/no-ok"),
       [&] { return failure(get_vpn_config(http, "t")); },
       {"CONFIG_PARSE_FAILED", "error decoding response body"}},
      {sandbox.http_origin("/calls"),
       [&] { return failure(get_telegram_proxies(http, cache_with())); },
       {"MISSING_TOKEN", "No session token is available"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.expected.code);
    // Set anew for each row and removed at the end of the pass, so the scopes do not overlap.
    ApiOrigin origin(c.origin);
    const std::size_t before = sandbox.request_count();
    const auto error = c.call();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.expected);
    // These failures arise before anything is sent, so the sandbox's count must stand still.
    if (c.expected.message.starts_with("builder error") || c.expected.code == "MISSING_TOKEN") {
      EXPECT_EQ(sandbox.request_count(), before) << "nothing may reach the wire";
    }
  }
}

TEST(BackendCalls, AnOriginEndingInASlashGivesADoubleSlash) {
  const auto& sandbox = Sandbox::get();
  ApiOrigin origin(sandbox.http_origin("/calls/"));
  // The origin "/calls/" and the path "/auth/session" are simply joined, and the sandbox still
  // answers the result.
  ASSERT_TRUE(get_auth_session(HttpClientSettings{}, "t"));
  EXPECT_EQ(sandbox.requests().back().target, "/calls//auth/session");
}

TEST(BackendCalls, MissingTokenComesBeforeTheClient) {
  // A root set without certificates: no client can be built.
  const HttpClientSettings broken{"none"};
  ApiOrigin origin(Sandbox::get().http_origin("/calls"));
  // Both things are wrong here, the token and the root set, so the code reveals which check runs
  // first. With a token, the next call gets as far as building the client and fails there.
  EXPECT_EQ(get_telegram_proxies(broken, cache_with()).error().code, "MISSING_TOKEN");
  EXPECT_EQ(get_telegram_proxies(broken, cache_with("t")).error(),
            app_error_new("HTTP_CLIENT_FAILED", "builder error"));
  EXPECT_EQ(get_vpn_config(broken, "t").error().code, "HTTP_CLIENT_FAILED");
}

TEST(BackendCalls, AreCheckedAgainstTheRootSetOverHttps) {
  const auto& sandbox = Sandbox::get();
  ApiOrigin origin(sandbox.https_origin("/calls"));
  // The settings hold only a view of the PEM text, so the text has to last until the call returns.
  auto accepted = get_vpn_config(HttpClientSettings{sandbox.ca_pem()}, "t");
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_TRUE(accepted->ok);
  // The built-in roots do not vouch for the sandbox's certificate. The refusal is reported as an
  // ordinary sending error, with no separate code for certificates, and the token stays redacted
  // in the URL.
  EXPECT_EQ(
      get_vpn_config(HttpClientSettings{}, "t").error(),
      app_error_new("CONFIG_FAILED", "error sending request for url (" +
                                         sandbox.https_origin("/calls") + "/config/[redacted])"));
}

}  // namespace
}  // namespace kivo::client
