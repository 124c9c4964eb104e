// The default split-tunnel rules and the refresh of each rule's path from the running processes.
#include "kivo/tunnel/split_rules.hpp"

#include <algorithm>

#include "internal.hpp"
#include "kivo/tunnel/app_catalog.hpp"

namespace kivo::client {
namespace {

constexpr std::string_view kSelfRuleId = "kivo-vpn-self";
constexpr std::string_view kSelfAppName = "kivo vpn";
constexpr std::string_view kClientProgram = "kivo-vpn-windows-client.exe";
constexpr std::string_view kChromePath = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)";

// A known folder joined with a relative Windows path, or the relative text alone.
std::string folder_join(const TunnelContext& ctx, platform::KnownFolder folder,
                        std::string_view relative) {
  auto base = ctx.folders.get(folder);
  if (!base) return std::string(relative);
  std::filesystem::path joined = *base;
  for (const auto& part : platform::windows_path_components(relative)) {
    joined /= platform::path_from_utf8(part);
  }
  return detail::strict_path_text(joined).value_or(std::string(relative));
}

// A running entry with what the sort and the matching compare, worked out once per entry: the
// refresh runs at every state poll over every running process.
struct RunningEntry {
  RunningProcess process;
  std::string lower_name;
  std::string lower_path;
  std::string identity;  // app_catalog_id of path and name
  std::string key;       // app_match_key of the name
};

// The running processes, sorted and without repeats: the visible windows' programs first, then
// the system's process list. Read from the process table, not by a program: this runs at every
// state poll.
std::vector<RunningEntry> running_processes(const TunnelContext& ctx) {
  std::vector<RunningProcess> found;
  if (auto candidates = collect_app_catalog_candidates(ctx)) {
    for (const auto& c : *candidates) {
      if (c.running) found.push_back({c.name, c.path});
    }
  }
  if (auto images = ctx.processes.running_processes()) {
    for (auto& row : process_rows(*images)) found.push_back(std::move(row));
  }
  std::vector<RunningEntry> entries;
  entries.reserve(found.size());
  for (auto& p : found) {
    std::string lower_name = platform::ascii_lower(p.name);
    std::string lower_path = platform::ascii_lower(p.path);
    entries.push_back({std::move(p), std::move(lower_name), std::move(lower_path), {}, {}});
  }
  // By name and then path, ASCII letters lowered, byte by byte; equal entries keep their order.
  std::stable_sort(entries.begin(), entries.end(), [](const RunningEntry& a, const RunningEntry& b) {
    if (a.lower_name != b.lower_name) return a.lower_name < b.lower_name;
    return a.lower_path < b.lower_path;
  });
  std::vector<RunningEntry> unique;
  unique.reserve(entries.size());
  for (auto& e : entries) {
    if (!unique.empty() && unique.back().lower_name == e.lower_name &&
        unique.back().lower_path == e.lower_path) {
      continue;
    }
    // An entry without a path never matches a rule.
    if (!platform::trim(e.process.path).empty()) {
      e.identity = app_catalog_id(e.process.path, e.process.name);
      e.key = app_match_key(e.process.name);
    }
    unique.push_back(std::move(e));
  }
  return unique;
}

// Drops the self and obsolete rules and ensures the four defaults.
bool apply_fixed_shape(const TunnelContext& ctx, std::vector<SplitTunnelRule>& rules) {
  bool changed = drop_self_rules(rules);
  changed = drop_codex_rule(rules) || changed;
  changed = ensure_split_rule(rules, "google-chrome", "Google Chrome", kChromePath,
                              SplitTunnelMode::Direct) ||
            changed;
  changed = ensure_split_rule(rules, "chatgpt", "ChatGPT",
                              local_app_data_path(ctx, R"(Programs\ChatGPT\ChatGPT.exe)"),
                              SplitTunnelMode::ThroughVpn) ||
            changed;
  changed = ensure_split_rule(rules, "whatsapp", "WhatsApp",
                              local_app_data_path(ctx, R"(WhatsApp\WhatsApp.exe)"),
                              SplitTunnelMode::ThroughVpn) ||
            changed;
  changed = ensure_split_rule(rules, "telegram", "Telegram", telegram_desktop_path(ctx),
                              SplitTunnelMode::ThroughVpn) ||
            changed;
  return changed;
}

}  // namespace

bool ensure_split_rule(std::vector<SplitTunnelRule>& rules, std::string_view id,
                       std::string_view name, std::string_view path, SplitTunnelMode mode) {
  for (const auto& rule : rules) {
    if (rule.id == id || platform::ascii_iequals(rule.appPath, path)) return false;
  }
  rules.push_back(
      SplitTunnelRule{std::string(id), std::string(path), std::string(name), mode, true});
  return true;
}

bool is_not_self_entry(const SplitTunnelRule& rule) {
  if (rule.id == kSelfRuleId) return false;
  if (platform::ascii_iequals(rule.appName, kSelfAppName)) return false;
  const auto slash = rule.appPath.find_last_of("\\/");
  const std::string_view file = slash == std::string::npos
                                    ? std::string_view(rule.appPath)
                                    : std::string_view(rule.appPath).substr(slash + 1);
  return !platform::ascii_iequals(file, kClientProgram);
}

bool drop_self_rules(std::vector<SplitTunnelRule>& rules) {
  return std::erase_if(rules, [](const SplitTunnelRule& r) { return !is_not_self_entry(r); }) > 0;
}

bool drop_codex_rule(std::vector<SplitTunnelRule>& rules) {
  return std::erase_if(rules, [](const SplitTunnelRule& r) { return r.id == "codex"; }) > 0;
}

std::string local_app_data_path(const TunnelContext& ctx, std::string_view relative) {
  return folder_join(ctx, platform::KnownFolder::LocalAppData, relative);
}

std::string telegram_desktop_path(const TunnelContext& ctx) {
  return folder_join(ctx, platform::KnownFolder::RoamingAppData,
                     R"(Telegram Desktop\Telegram.exe)");
}

std::vector<RunningProcess> process_rows(const std::vector<platform::ProcessImage>& images) {
  std::vector<RunningProcess> rows;
  rows.reserve(images.size());
  for (const auto& image : images) {
    if (image.path.empty()) continue;
    std::string_view name = image.name;
    if (name.size() >= 4 && platform::ascii_iequals(name.substr(name.size() - 4), ".exe")) {
      name.remove_suffix(4);
    }
    rows.push_back({std::string(name), image.path});
  }
  return rows;
}

bool seed_default_split_rules(const TunnelContext& ctx, ClientCache& cache) {
  return apply_fixed_shape(ctx, cache.splitTunnelRules);
}

bool sync_catalog_rules(const TunnelContext& ctx, ClientCache& cache) {
  const auto entries = running_processes(ctx);
  bool changed = apply_fixed_shape(ctx, cache.splitTunnelRules);
  for (auto& rule : cache.splitTunnelRules) {
    const std::string identity = app_catalog_id(rule.appPath, rule.appName);
    const std::string key = app_match_key(rule.appName);
    for (const auto& entry : entries) {
      if (platform::trim(entry.process.path).empty()) continue;
      if (entry.identity != identity && entry.key != key) continue;
      if (entry.process.path != rule.appPath) {
        rule.appPath = entry.process.path;
        changed = true;
      }
      break;
    }
  }
  return changed;
}

}  // namespace kivo::client
