/*
 * Drives the updater's release check against an in-memory HTTP double, so which endpoint is asked
 * and what its answer leads to can be tested without a network. One table-driven test gives each
 * of two endpoints a canned answer or none, builds a new fetcher and updater per row, runs the
 * check and compares the request count, then the error text or the version found. A second test
 * reads the recorded requests for headers and body limits, and tries updaters that lack a setting.
 * The updater's environment points at the fetcher, so the fetcher is declared first and outlives
 * it.
 */
#include <gtest/gtest.h>

#include <map>

#include "kivo/shell/update/updater.hpp"

namespace kivo::shell {
namespace {

const std::string kFirst = "https://one.example/releases/windows/latest.json";
const std::string kSecond = "https://two.example/file/kivo-downloads/clients/windows/latest.json";

struct FakeFetcher final : HttpFetcher {
  std::map<std::string, std::expected<HttpAnswer, std::string>> answers;
  std::vector<HttpGet> asked;
  std::expected<HttpAnswer, std::string> get(const HttpGet& request, const BodyProgress*) override {
    // Logged before the lookup, so a request that fails to send still counts towards the total.
    asked.push_back(request);
    auto it = answers.find(request.url);
    // The text carries the URL, which is how the "both unreachable" row can tell that the second
    // endpoint's error is the one reported.
    if (it == answers.end())
      return std::unexpected("error sending request for url (" + request.url + ")");
    return it->second;
  }
};

std::string manifest(const std::string& version,
                     const std::string& platform = "windows-x86_64-nsis") {
  // Both arguments are spliced in unescaped, so they must hold no quotes or backslashes.
  return R"({"version":")" + version + R"(","platforms":{")" + platform +
         R"(":{"url":"https://dl.example/setup.exe","signature":"c2ln"}}})";
}

struct Case {
  const char* name;
  std::optional<HttpAnswer> first;  // none: the request cannot be sent
  std::optional<HttpAnswer> second;
  std::optional<std::string> version;  // an update to this version
  std::optional<std::string> error;    // the check fails, its text begins so
  // Requests expected: 1 means the first answer settled the check, 2 that the second endpoint was
  // tried as well.
  std::size_t asked;
};

TEST(UpdaterCheck, EndpointsInOrderWithEveryFallbackRule) {
  // The running version is 0.1.2. Rows that must stop at the first endpoint give the second one a
  // newer release, so a wrong fall-through changes the result as well as the count.
  const HttpAnswer newer{200, manifest("0.1.3")};
  // Two version rows are easy to misread: 0.1.2-rc.1 sorts before 0.1.2 and is no update, while
  // 0.1.2+7 is expected to count as one.
  const Case cases[] = {
      {"first answers", newer, HttpAnswer{200, manifest("9.9.9")}, "0.1.3", {}, 1},
      {"first unreachable", {}, newer, "0.1.3", {}, 2},
      {"first 500", HttpAnswer{500, "oops"}, newer, "0.1.3", {}, 2},
      {"first 404, second unreachable", HttpAnswer{404, ""}, {}, {}, "error sending request", 2},
      {"first 204 stops", HttpAnswer{204, ""}, newer, {}, {}, 1},
      {"first not JSON stops", HttpAnswer{200, "<html>"}, newer, {}, "the release endpoint", 1},
      {"first no manifest", HttpAnswer{200, R"({"version":"0.1.3"})"}, newer, "0.1.3", {}, 2},
      {"no manifest anywhere",
       HttpAnswer{200, R"({"v":1})"},
       HttpAnswer{200, "{}"},
       {},
       "the release manifest is not valid",
       2},
      {"both unreachable", {}, {}, {}, "error sending request for url (https://two", 2},
      {"both 500", HttpAnswer{500, ""}, HttpAnswer{503, ""}, {}, "could not fetch", 2},
      {"equal version", HttpAnswer{200, manifest("0.1.2")}, newer, {}, {}, 1},
      {"older version", HttpAnswer{200, manifest("0.1.1")}, newer, {}, {}, 1},
      {"pre-release of this version", HttpAnswer{200, manifest("0.1.2-rc.1")}, newer, {}, {}, 1},
      {"build of this version", HttpAnswer{200, manifest("0.1.2+7")}, newer, "0.1.2+7", {}, 1},
      {"another platform only, not newer",
       HttpAnswer{200, manifest("0.1.2", "linux-x86_64")},
       newer,
       {},
       "the release manifest has no entry for windows-x86_64-nsis or windows-x86_64",
       1},
      {"generic windows key",
       HttpAnswer{200, manifest("0.2.0", "windows-x86_64")},
       newer,
       "0.2.0",
       {},
       1},
      {"no platforms, no signature",
       HttpAnswer{200, R"({"version":"0.2.0","url":"https://d/x"})"},
       HttpAnswer{500, ""},
       {},
       "the release manifest is not valid",
       2},
  };
  for (const auto& c : cases) {
    FakeFetcher http;
    // An endpoint without an answer gets no entry, which the fetcher turns into a send failure.
    if (c.first) http.answers.emplace(kFirst, *c.first);
    if (c.second) http.answers.emplace(kSecond, *c.second);
    UpdateEnvironment env;
    env.http = &http;
    Updater updater({{kFirst, kSecond}, "a2V5", "passive"}, *parse_semver("0.1.2"), "nsis", env);
    auto found = updater.check();
    EXPECT_EQ(http.asked.size(), c.asked) << c.name;
    if (c.error) {
      // Must be an ASSERT: reading error() from a result that holds a value is undefined. It also
      // ends the whole test, so later rows do not run.
      ASSERT_FALSE(found) << c.name;
      EXPECT_TRUE(found.error().starts_with(*c.error)) << c.name << ": " << found.error();
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    if (!c.version) {
      EXPECT_FALSE(*found) << c.name;
      continue;
    }
    // Two layers: the outer result says the check worked, the inner one that there is an update.
    ASSERT_TRUE(*found) << c.name;
    EXPECT_EQ((*found)->manifest.version.text(), *c.version) << c.name;
    EXPECT_EQ((*found)->entry.url, "https://dl.example/setup.exe") << c.name;
  }
}

TEST(UpdaterCheck, AsksForJsonAndNeedsItsSettings) {
  FakeFetcher http;
  http.answers.emplace(kFirst, HttpAnswer{204, ""});
  UpdateEnvironment env;
  env.http = &http;
  Updater updater({{kFirst, kSecond}, "a2V5", "passive"}, *parse_semver("0.1.2"), "nsis", env);
  ASSERT_TRUE(updater.check());
  ASSERT_EQ(http.asked.size(), 1u);
  EXPECT_EQ(http.asked[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
  EXPECT_EQ(updater.user_agent(), "kivo-vpn-updater/0.1.2");
  // A manifest is small; an installer is taken up to 512 MiB.
  EXPECT_EQ(http.asked[0].body_limit, 1024u * 1024);
  // No answer is stored for this URL, so the download fails; only its logged request matters here.
  EXPECT_FALSE(updater.download({"https://dl.example/setup.exe", "c2ln"}));
  ASSERT_EQ(http.asked.size(), 2u);
  EXPECT_EQ(http.asked[1].body_limit, 512ull * 1024 * 1024);

  Updater without_key({{kFirst}, "", "passive"}, *parse_semver("0.1.2"), "nsis", env);
  EXPECT_EQ(without_key.check().error(), "no update public key is set");
  Updater without_endpoints({{}, "a2V5", "passive"}, *parse_semver("0.1.2"), "nsis", env);
  EXPECT_EQ(without_endpoints.check().error(), "no update endpoint is set");
  // Still 2: both incomplete updaters failed before sending anything.
  EXPECT_EQ(http.asked.size(), 2u);
}

}  // namespace
}  // namespace kivo::shell
