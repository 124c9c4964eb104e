// The HTTP client on its own: encodings, error texts, TLS against a test CA, the stall limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kivo/api/http_client.hpp"
#include "kivo/platform/sockets.hpp"
#include "sandbox.hpp"

namespace kivo::client {
namespace {

using testing::Sandbox;

TEST(FormUrlencode, KeepsOnlyTheUnreservedFormCharacters) {
  // A space becomes "+", so a literal plus has to go out as "%2B" or the two could not be told
  // apart. Other bytes are escaped one at a time: the two UTF-8 bytes C3 A9 of "é" give "%C3%A9".
  // "~" is escaped here, though a path segment keeps it.
  const std::pair<std::string, std::string> cases[] = {
      {"HYSTERIA2", "HYSTERIA2"},
      {"node a", "node+a"},
      {"*-._", "*-._"},
      {"~!'()", "%7E%21%27%28%29"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;
}

TEST(EncodePathSegment, EscapesEverythingButUnreservedCharacters) {
  // In a path a space is "%20", not "+". The slash in "a/b c" becomes "%2F", so a value holding
  // one still fills a single segment, and an escaped "?" or "#" cannot start a query or a
  // fragment.
  const std::pair<std::string, std::string> cases[] = {
      {"abc.DEF-_~19", "abc.DEF-_~19"},
      {"a/b c", "a%2Fb%20c"},
      {"t+k=?#%", "t%2Bk%3D%3F%23%25"},
      {"..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

TEST(HttpError, DescribesEachKindWithTheUrlWhenKnown) {
  using K = HttpError::Kind;
  // Without a URL the text ends after the words for the kind; with one, " for url (...)" follows.
  // Other tests here compare whole messages, so a change to this wording breaks them as well.
  EXPECT_EQ((HttpError{K::Builder, {}}).describe(), "builder error");
  EXPECT_EQ((HttpError{K::Request, "http://h/x?a=1"}).describe(),
            "error sending request for url (http://h/x?a=1)");
  EXPECT_EQ((HttpError{K::Redirect, "http://h/"}).describe(),
            "error following redirect for url (http://h/)");
  EXPECT_EQ((HttpError{K::Body, {}}).describe(), "request or response body error");
  EXPECT_EQ((HttpError{K::Decode, {}}).describe(), "error decoding response body");
}

TEST(BuiltinRootCertificates, HoldTheMozillaList) {
  const std::string_view pem = builtin_root_certificates();
  std::size_t count = 0;
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  // A lower bound and not an exact count, so that a refreshed list with a few roots more or fewer
  // still passes.
  EXPECT_GT(count, 100u);
}

TEST(BuildHttpClient, FailsWithoutAnyRootCertificate) {
  // The text holds no PEM block, so the failure comes while the client is built, before there is
  // any request.
  auto client = build_http_client(HttpClientSettings{"no certificates here"});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), app_error_new("HTTP_CLIENT_FAILED", "builder error"));
}

HttpRequest get(std::string origin, std::string path) {
  HttpRequest request;
  request.method = "GET";
  request.origin = std::move(origin);
  request.path = std::move(path);
  return request;
}

// Builds a fresh client for each request, so a test can change the settings from call to call. If
// building fails, that is recorded as a test failure here, so a test that expects an error cannot
// pass by accident on the default one returned.
std::expected<HttpResponse, HttpError> send(const HttpClientSettings& settings,
                                            const HttpRequest& request) {
  auto client = build_http_client(settings);
  if (!client) {
    ADD_FAILURE() << client.error().message;
    return std::unexpected(HttpError{});
  }
  return client->send(request);
}

TEST(HttpsTest, TrustsOnlyTheRootSetHandedIn) {
  const auto& sandbox = Sandbox::get();
  const HttpRequest request = get(sandbox.https_origin("/calls"), "/auth/session");

  auto accepted = send(HttpClientSettings{sandbox.ca_pem()}, request);
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(accepted->status, 200);
  EXPECT_NE(accepted->body.find("\"ok\":true"), std::string::npos);

  // The test CA is in no public list.
  auto refused = send(HttpClientSettings{}, request);
  ASSERT_FALSE(refused);
  // A certificate that is not trusted shows up as a plain sending error; the text does not name
  // the cause.
  EXPECT_EQ(refused.error().describe(),
            "error sending request for url (" + sandbox.https_origin("/calls") + "/auth/session)");
}

TEST(HttpTest, ReadsTheWholeAnswerWhateverItsStatus) {
  const auto& sandbox = Sandbox::get();
  // A 500 with an HTML body is still a response and not an error: judging the status is left to
  // the caller.
  auto response = send(HttpClientSettings{}, get(sandbox.http_origin("/html"), "/x"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, "<html><body>Internal Server Error</body></html>");
}

TEST(HttpTest, FollowsRedirectsAndGivesUpOnALoop) {
  const auto& sandbox = Sandbox::get();
  auto followed = send(HttpClientSettings{}, get(sandbox.http_origin("/redirect"), "/x"));
  ASSERT_TRUE(followed) << followed.error().describe();
  EXPECT_EQ(followed->status, 200);
  // The last entry of the log is the target of the redirect, which shows that the second request
  // was really sent.
  EXPECT_EQ(sandbox.requests().back().path, "/calls/after-redirect");

  auto loop = send(HttpClientSettings{}, get(sandbox.http_origin("/loop"), "/x"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().describe(),
            "error following redirect for url (" + sandbox.http_origin("/loop") + "/x)");
}

TEST(HttpTest, IgnoresProxySettingsOfTheEnvironment) {
  const auto& sandbox = Sandbox::get();
  const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                         "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
  // A proxy that would refuse every connection.
  for (const char* name : names) platform::set_env(name, "http://127.0.0.1:1");
  auto plain = send(HttpClientSettings{}, get(sandbox.http_origin("/calls"), "/x"));
  auto tls = send(HttpClientSettings{sandbox.ca_pem()}, get(sandbox.https_origin("/calls"), "/x"));
  // Unset before the checks, so that later tests in this process do not run with the dead proxy.
  for (const char* name : names) platform::unset_env(name);
  EXPECT_TRUE(plain) << plain.error().describe();
  EXPECT_TRUE(tls) << tls.error().describe();
}

TEST(HttpTest, RedirectsLeadFromHttpsOnlyToHttps) {
  const auto& sandbox = Sandbox::get();
  const HttpClientSettings roots{sandbox.ca_pem()};
  // Looks through the log for the plain-http target of the refused redirects. The error text alone
  // would not show whether a request had gone out before the refusal.
  const auto downgraded = [&] {
    for (const auto& r : sandbox.requests()) {
      if (r.path == "/calls/after-downgrade") return true;
    }
    return false;
  };
  // Off http onto https is followed.
  auto upgraded = send(roots, get(sandbox.http_origin("/to-https"), "/x"));
  ASSERT_TRUE(upgraded) << upgraded.error().describe();
  EXPECT_EQ(sandbox.requests().back().path, "/calls/after-upgrade");
  EXPECT_EQ(sandbox.requests().back().scheme, "https");

  // Off https onto http is refused: straight away, and further along a chain that began on http.
  struct Case {
    std::string origin;
  };
  for (const Case& c :
       {Case{sandbox.https_origin("/to-http")}, Case{sandbox.http_origin("/via-https")}}) {
    SCOPED_TRACE(c.origin);
    auto refused = send(roots, get(c.origin, "/x"));
    ASSERT_FALSE(refused);
    // For "/via-https" the refused hop is a later one, yet the message names the URL first asked
    // for.
    EXPECT_EQ(refused.error().describe(), "error following redirect for url (" + c.origin + "/x)");
  }
  EXPECT_FALSE(downgraded());
}

TEST(HttpTest, ABodyPastTheCapIsALostAnswer) {
  const auto& sandbox = Sandbox::get();
  const HttpClientSettings product;
  // Pins the default at 4 * 1024 * 1024 = 4,194,304 bytes. The "/at-cap" body has to be exactly
  // that long, which shows that the limit itself is still accepted.
  ASSERT_EQ(product.body_limit, 4u * 1024 * 1024);
  auto at_cap = send(product, get(sandbox.http_origin("/at-cap"), "/x"));
  ASSERT_TRUE(at_cap) << at_cap.error().describe();
  EXPECT_EQ(at_cap->body.size(), product.body_limit);

  // Announced past the cap, or found past it while it comes in without a length.
  for (const std::string prefix : {"/past-cap", "/past-cap-unannounced"}) {
    SCOPED_TRACE(prefix);
    auto past = send(product, get(sandbox.http_origin(prefix), "/x"));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().describe(),
              "error sending request for url (" + sandbox.http_origin(prefix) + "/x)");
    // Too long a body counts as a failure to send, with the URL in its text, and not as the body
    // error that a stall in mid-body gives.
    EXPECT_TRUE(past.error().is_send_failure());
  }
}

// A short stall limit in place of the product's 60 s; the sandbox holds its answers for 4 s.
const HttpClientSettings kQuickStall{builtin_root_certificates(), std::chrono::seconds(1)};

TEST(StallTest, ANoByteConnectionFailsAsALostAnswer) {
  const auto& sandbox = Sandbox::get();
  const auto started = std::chrono::steady_clock::now();
  auto head = send(kQuickStall, get(sandbox.http_origin("/stall-head"), "/x"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().describe(),
            "error sending request for url (" + sandbox.http_origin("/stall-head") + "/x)");
  // The sandbox would answer after 4 s and the limit is 1 s, so an end within 3.5 s shows that the
  // client itself gave up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));

  auto body = send(kQuickStall, get(sandbox.http_origin("/stall-body"), "/x"));
  ASSERT_FALSE(body);
  // Here the stall comes once the response has begun, so the kind is the body error, shown without
  // a URL.
  EXPECT_EQ(body.error().describe(), "request or response body error");
}

TEST(StallTest, AStalledTlsHandshakeFails) {
  // Connections to this listener complete but are never accepted: no byte ever comes back.
  auto listener = platform::tcp_listen({"127.0.0.1", 0, false}, 8);
  ASSERT_TRUE(listener) << listener.error();
  const auto port = platform::local_port(*listener);
  ASSERT_TRUE(port);
  const std::string origin = "https://127.0.0.1:" + std::to_string(*port);
  auto result = send(kQuickStall, get(origin, "/x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().describe(), "error sending request for url (" + origin + "/x)");
}

TEST(StallTest, ASlowAnswerThatKeepsMovingIsNoStall) {
  const auto& sandbox = Sandbox::get();
  // Eleven bytes a quarter second apart: longer than the limit in all, never still that long.
  auto response = send(kQuickStall, get(sandbox.http_origin("/drip"), "/x"));
  ASSERT_TRUE(response) << response.error().describe();
  // Ten gaps of 250 ms make about 2.5 s against a limit of 1 s, so the answer arrives whole only
  // if the limit starts again whenever a byte comes in.
  EXPECT_EQ(response->body, R"({"ok":true})");
}

}  // namespace
}  // namespace kivo::client
