/*
 * Decides whether a page may run a plug-in command and whether it may open a link.
 * build_permission_set makes a table from command key to grants; check_permission looks a request
 * up in it and, on success, hands back the link scopes of the matching grants. Those scopes are
 * the input of link_allowed. Both steps put denials before permissions and refuse what nothing
 * matches, and both rest on wildcard_match for labels and links.
 */
#include "kivo/shell/permissions.hpp"

#include <array>

namespace kivo::shell {
namespace {

// Joins the open_url grant to its entry in set.scopes. If the two sides used different numbers,
// the command would be allowed but yield no link patterns.
constexpr int kOpenUrlScope = 1;

// The plug-in commands the program registers. The shell offers none of the built-in modules
// (window, menu, tray, ...), so nothing of theirs is allowed.
constexpr std::array<std::string_view, 7> kAllowedKeys{
    "plugin:opener|open_url",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
};

// The origin must be equal; beyond that one matching label is enough, be it a window or a webview
// pattern. With both lists empty nothing matches.
bool grant_matches(const Grant& grant, const PermissionRequest& request) {
  if (grant.origin != request.origin) return false;
  for (const auto& p : grant.window_patterns) {
    if (wildcard_match(p, request.window_label)) return true;
  }
  for (const auto& p : grant.webview_patterns) {
    if (wildcard_match(p, request.webview_label)) return true;
  }
  return false;
}

bool any_grant_matches(const std::vector<Grant>& grants, const PermissionRequest& request) {
  for (const auto& g : grants) {
    if (grant_matches(g, request)) return true;
  }
  return false;
}

}  // namespace

PermissionSet build_permission_set(std::string_view telegram_link_host) {
  PermissionSet set;
  for (std::string_view key : kAllowedKeys) {
    Grant grant;
    grant.origin = PageOrigin::Local;
    grant.window_patterns = {"main"};
    if (key == "plugin:opener|open_url") grant.scope = kOpenUrlScope;
    set.allowed.emplace(std::string(key), std::vector<Grant>{grant});
  }
  CommandScope links;
  links.allow_urls = {
      "tg://resolve?domain=KivoConnectBot*",
      "tg://proxy?*",
      "https://" + std::string(telegram_link_host) + "/*",
  };
  set.scopes.emplace(kOpenUrlScope, std::move(links));
  return set;
}

bool is_plugin_command(std::string_view name) {
  return name.starts_with(kPluginPrefix);
}

std::string permission_refused_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

// An empty vector is still a permission: plugin:process|exit has a grant without a scope, so it
// succeeds with no scopes.
std::expected<std::vector<CommandScope>, std::string> check_permission(
    const PermissionSet& set, const PermissionRequest& request) {
  if (auto denied = set.denied.find(request.key);
      denied != set.denied.end() && any_grant_matches(denied->second, request)) {
    return std::unexpected(permission_refused_text(request.key));
  }
  auto allowed = set.allowed.find(request.key);
  if (allowed == set.allowed.end()) return std::unexpected(permission_refused_text(request.key));
  std::vector<CommandScope> scopes;
  bool any = false;
  for (const auto& grant : allowed->second) {
    if (!grant_matches(grant, request)) continue;
    any = true;
    if (grant.scope) {
      if (auto s = set.scopes.find(*grant.scope); s != set.scopes.end())
        scopes.push_back(s->second);
    }
  }
  if (!any) return std::unexpected(permission_refused_text(request.key));
  return scopes;
}

// Deny patterns of all scopes are tried before the first allow pattern, so a denial in one scope
// outweighs an allowance in another. With no scopes the answer is false.
bool link_allowed(const std::vector<CommandScope>& scopes, std::string_view link,
                  bool application_named) {
  for (const auto& scope : scopes) {
    for (const auto& p : scope.deny_urls) {
      if (wildcard_match(p, link)) return false;
    }
  }
  if (application_named) return false;
  for (const auto& scope : scopes) {
    for (const auto& p : scope.allow_urls) {
      if (wildcard_match(p, link)) return true;
    }
  }
  return false;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one back-track point: the last "*" seen.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a "*" in the pattern stays a wildcard even where
    // the text holds a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more character and retries the rest of the pattern. For "a*c" and
      // "abcc", c fails on b, so t becomes 2; c then matches but text is left, so t becomes 3,
      // where c ends both and the result is true.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace kivo::shell
