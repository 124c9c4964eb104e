/*
 * Checks who may call what. wildcard_match is the base, build_permission_set creates the rules for
 * a given link host, check_permission decides on a command by name, window and origin and returns
 * its scopes, and link_allowed then tests a link against those scopes. A command can therefore be
 * allowed while the link it carries is refused.
 */
#include "kivo/shell/permissions.hpp"

#include <gtest/gtest.h>

namespace kivo::shell {
namespace {

TEST(Wildcard, MatchesTheWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star takes any run of characters, also none, and a question mark takes exactly one. "a*c"
  // against "abcbc" needs a second try: stopping at the first c leaves "bc" over, so the star has
  // to grow to "bcb" for the last c to end the text.
  const Case cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ABC", false},
      {"a*", "a", true},
      {"a*", "a/b/c", true},
      {"*c", "abc", true},
      {"a*c", "ac", true},
      {"a*c", "abcbc", true},
      {"a*c", "abcb", false},
      {"a?c", "abc", true},
      {"a?c", "a?c", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"**x", "yyx", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbY", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(Permissions, PluginKeysOfTheProgramOnlyFromTheLocalPageInWindowMain) {
  // The argument is the host for web links; it does not affect the command names checked here.
  const auto set = build_permission_set("t.me");
  for (const char* key : {"plugin:opener|open_url", "plugin:process|exit", "plugin:process|restart",
                          "plugin:updater|check", "plugin:updater|download",
                          "plugin:updater|install", "plugin:updater|download_and_install"}) {
    EXPECT_TRUE(check_permission(set, {key, "main", "main", PageOrigin::Local})) << key;
    // The whole text is compared because it reaches the page as the call's error.
    EXPECT_EQ(check_permission(set, {key, "main", "main", PageOrigin::Remote}).error(),
              std::string("Command ") + key + " not allowed by ACL");
    EXPECT_FALSE(check_permission(set, {key, "other", "other", PageOrigin::Local})) << key;
  }
  // Window-changing commands of built-in modules, the opener's other commands and names of no
  // module at all are refused alike.
  for (const char* key :
       {"plugin:window|set_title", "plugin:opener|reveal_item_in_dir", "plugin:opener|open_path",
        "plugin:nothing|at_all", "plugin:", "plugin:updater|check ", "plugin:Updater|check"}) {
    // Names are matched exactly, without trimming or folding case, so a trailing space or a
    // capital letter is enough to be refused. An unknown module gets the same answer as a known
    // but forbidden command.
    EXPECT_EQ(check_permission(set, {key, "main", "main", PageOrigin::Local}).error(),
              std::string("Command ") + key + " not allowed by ACL");
  }
  EXPECT_TRUE(set.denied.empty());
}

TEST(Permissions, OnlyOpenUrlCarriesTheLinkScope) {
  const auto set = build_permission_set("t.me");
  const auto open =
      check_permission(set, {"plugin:opener|open_url", "main", "", PageOrigin::Local});
  // Asserted, since the next lines index the first scope.
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].allow_urls, (std::vector<std::string>{"tg://resolve?domain=KivoConnectBot*",
                                                             "tg://proxy?*", "https://t.me/*"}));
  EXPECT_TRUE((*open)[0].deny_urls.empty());
  // An empty list is still a success: the command is allowed and simply has no scope attached.
  EXPECT_TRUE(
      check_permission(set, {"plugin:updater|check", "main", "", PageOrigin::Local})->empty());
}

TEST(Permissions, LinkPatterns) {
  const auto set = build_permission_set("t.me");
  const auto scopes =
      *check_permission(set, {"plugin:opener|open_url", "main", "", PageOrigin::Local});
  struct Case {
    const char* link;
    bool allowed;
  };
  const Case cases[] = {
      {"tg://resolve?domain=KivoConnectBot", true},
      {"tg://resolve?domain=KivoConnectBot&start=renew_AbC-_9", true},
      {"tg://resolve?domain=KivoConnectBotExtra", true},
      {"tg://resolve?domain=OtherBot", false},
      {"tg://resolve?domain=kivoconnectbot", false},
      {"tg://proxy?server=1.2.3.4&port=443&secret=ee00", true},
      {"tg://proxy?", true},
      {"tg://proxy", false},
      {"https://t.me/KivoConnectBot?start=renew_x", true},
      {"https://t.me/", true},
      {"https://t.me", false},
      {"http://t.me/KivoConnectBot", false},
      {"https://t.me.example.com/x", false},
      {"https://example.com/t.me/x", false},
      {"https://T.ME/x", false},
      {"mailto:support@example.com", false},
      {"tel:+10000000000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The last argument says whether the call names an application to open the link with.
    EXPECT_EQ(link_allowed(scopes, c.link, false), c.allowed) << c.link;
  }
  // Naming an application to open it with is never allowed.
  EXPECT_FALSE(link_allowed(scopes, "tg://proxy?server=x", true));
  // The host is a setting.
  const auto other = build_permission_set("telegram.example");
  const auto other_scopes =
      *check_permission(other, {"plugin:opener|open_url", "main", "", PageOrigin::Local});
  EXPECT_TRUE(link_allowed(other_scopes, "https://telegram.example/x", false));
  // The given host replaces the usual one instead of being added to it.
  EXPECT_FALSE(link_allowed(other_scopes, "https://t.me/x", false));
}

TEST(Permissions, DenyPatternsWin) {
  CommandScope scope;
  scope.allow_urls = {"https://*"};
  scope.deny_urls = {"https://bad.example/*"};
  EXPECT_TRUE(link_allowed({scope}, "https://good.example/", false));
  EXPECT_FALSE(link_allowed({scope}, "https://bad.example/x", false));
}

}  // namespace
}  // namespace kivo::shell
