#pragma once
// What the page may call of the shell's plug-ins, from which page and window, and which links the
// link opener may open. Built once with the fixed configuration and never changed afterwards.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell {

// Where a calling page came from: the page served from the assets built into the program, or any
// other address.
enum class PageOrigin { Local, Remote };

// One grant of a plug-in command key.
struct Grant {
  PageOrigin origin = PageOrigin::Local;
  std::vector<std::string> window_patterns;   // matched against the calling window's label
  std::vector<std::string> webview_patterns;  // matched against the calling webview's label
  std::optional<int> scope;                   // number of a command scope, when it has one
};

// A command scope: link patterns that a command may act on, and patterns it must refuse.
struct CommandScope {
  std::vector<std::string> allow_urls;
  std::vector<std::string> deny_urls;
};

struct PermissionSet {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<int, CommandScope> scopes;
};

// The one permission set of this program; `telegram_link_host` is the host of Telegram's public
// web links.
PermissionSet build_permission_set(std::string_view telegram_link_host);

inline constexpr std::string_view kPluginPrefix = "plugin:";
bool is_plugin_command(std::string_view name);

struct PermissionRequest {
  std::string_view key;  // the full command key, "plugin:opener|open_url"
  std::string_view window_label;
  std::string_view webview_label;
  PageOrigin origin = PageOrigin::Local;
};

// The scopes that the matching grants refer to, or the refusal text.
std::expected<std::vector<CommandScope>, std::string> check_permission(
    const PermissionSet& set, const PermissionRequest& request);

// "Command <key> not allowed by ACL"
std::string permission_refused_text(std::string_view key);

// Whether the link may be opened under these scopes: no deny pattern matches, an allow pattern
// matches the whole link, and no application was named.
bool link_allowed(const std::vector<CommandScope>& scopes, std::string_view link,
                  bool application_named);

// Matches the whole text: "*" stands for any run of characters ("/" included) and "?" for any one
// character; everything else compares byte for byte, letter case included.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace kivo::shell
