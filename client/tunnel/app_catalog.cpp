// The application catalogue: candidates from the visible windows and the registry, the
// application identity, and the merge into catalogue entries.
#include "kivo/tunnel/app_catalog.hpp"

#include <algorithm>
#include <map>

#include "internal.hpp"
#include "kivo/platform/files.hpp"
#include "state_access.hpp"

namespace kivo::client {
namespace {

// Both key paths begin with "SOFTWARE\" because app_catalog_registry_roots looks for that prefix
// when it builds the 32-bit variant.
constexpr std::string_view kUninstallKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";
constexpr std::string_view kAppPathsKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths)";
// Bounds the index loop of registry_subkey_names, so it ends even when the registry never reports
// that there are no more items.
constexpr std::uint32_t kMaxSubkeys = 10000;
// File stems that say too little to identify an application. app_catalog_id compares them whole,
// so "app" covers app.exe but not myapp.exe.
constexpr std::string_view kGenericStems[] = {"app",    "main",   "setup",
                                              "update", "helper", "launcher"};

// Removes every quote at either end, paired or not. A quote left inside the text stays.
std::string strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// Each search resumes where the last word was cut out, so a new occurrence formed across the cut
// stays. `word` must not be empty: an empty one would be found again at the same place without
// end.
void remove_all(std::string& text, std::string_view word) {
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
    text.erase(at, word.size());
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The registry candidates of one source: Uninstall entries (`DisplayIcon`) or App Paths entries
// (the default value).
void collect_registry_source(const TunnelContext& ctx, std::string_view key_path, bool uninstall,
                             std::vector<AppCatalogCandidate>& out) {
  // A root whose key cannot be opened is skipped and is no error. The order of the roots matters
  // later, because merge_app_catalog keeps the name of the first candidate of an identity.
  for (const auto& [root, path] : app_catalog_registry_roots(key_path)) {
    auto key = ctx.registry.open(root, path);
    if (!key) continue;
    for (const auto& name : registry_subkey_names(*key)) {
      auto sub = key->open_subkey(name);
      if (!sub) continue;
      if (!uninstall) {
        auto program = read_registry_string(*sub, "");
        if (program && is_catalog_candidate_path(*program)) {
          out.push_back({*program, app_name_from_path(*program), false});
        }
        continue;
      }
      auto display_name = read_registry_string(*sub, "DisplayName");
      auto icon = read_registry_string(*sub, "DisplayIcon");
      // Both values are held as own strings by now, so the subkey can be released before the
      // slower file checks.
      sub.reset();
      if (!icon) continue;
      const std::string cleaned = strip_quotes(platform::trim(*icon));
      // An icon value may carry an index after the program, so the text is cut just behind the
      // first ".exe". For `"C:\App\App.EXE",0` the leading quote goes first, ".exe" is then found
      // at 10, and 14 characters remain: `C:\App\App.EXE`. Lowering ASCII keeps the length, so the
      // position found in the lowered copy also fits `cleaned`.
      const auto exe = platform::ascii_lower(cleaned).find(".exe");
      if (exe == std::string::npos) continue;
      const std::string program = strip_quotes(std::string_view(cleaned).substr(0, exe + 4));
      if (!is_catalog_candidate_path(program)) continue;
      // A missing or blank DisplayName falls back to the file name; any other is kept untrimmed.
      std::string shown = display_name && !platform::trim(*display_name).empty()
                              ? *display_name
                              : app_name_from_path(program);
      out.push_back({program, std::move(shown), false});
    }
  }
}

}  // namespace

std::string app_catalog_to_json(const std::vector<AppCatalogEntry>& entries) {
  return json::write_compact(entries);
}

std::vector<std::pair<platform::RegistryRoot, std::string>> app_catalog_registry_roots(
    std::string_view key_path) {
  std::string_view rest = key_path;
  // The prefix is 9 characters long, the backslash included. `SOFTWARE\X` thus gives
  // `SOFTWARE\WOW6432Node\X`; a key path without the prefix is appended whole.
  if (rest.starts_with("SOFTWARE\\")) rest.remove_prefix(9);
  return {{platform::RegistryRoot::CurrentUser, std::string(key_path)},
          {platform::RegistryRoot::LocalMachine, std::string(key_path)},
          {platform::RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\" + std::string(rest)}};
}

std::vector<std::string> registry_subkey_names(platform::RegistryKey& key) {
  std::vector<std::string> names;
  // The bound counts indices, so those that fail use it up as well.
  for (std::uint32_t index = 0; index < kMaxSubkeys; ++index) {
    auto sub = key.subkey_at(index);
    if (sub.kind == platform::RegistrySubkey::Kind::NoMoreItems) break;
    if (sub.kind == platform::RegistrySubkey::Kind::Name) names.push_back(std::move(sub.name));
  }
  return names;
}

std::optional<std::string> read_registry_string(platform::RegistryKey& key, std::string_view name) {
  auto value = key.value(name);
  if (!value || value->size == 0) return std::nullopt;
  if (value->type != platform::RegistryType::String &&
      value->type != platform::RegistryType::ExpandString) {
    return std::nullopt;
  }
  return std::move(value->text);
}

std::optional<AppCatalogCandidate> enum_visible_window_app(const TunnelContext& ctx,
                                                           std::uint32_t pid,
                                                           std::set<std::uint32_t>& seen) {
  // The id is recorded before the program is looked up, so a process with several windows is
  // queried once even when its program is refused.
  if (pid == 0 || !seen.insert(pid).second) return std::nullopt;
  auto program = ctx.windows.process_image_path(pid);
  if (!program || !is_catalog_candidate_path(*program)) return std::nullopt;
  return AppCatalogCandidate{*program, app_name_from_path(*program), true};
}

std::expected<std::vector<AppCatalogCandidate>, AppError> collect_app_catalog_candidates(
    const TunnelContext& ctx) {
  auto ids = ctx.windows.visible_window_process_ids();
  // Failing to list the windows ends the whole collection, while registry trouble merely leaves
  // candidates out.
  if (!ids) {
    return std::unexpected(detail::error("APP_CATALOG_WINDOW_ENUM_FAILED",
                                         "Could not enumerate visible application windows"));
  }
  std::vector<AppCatalogCandidate> out;
  std::set<std::uint32_t> seen;
  for (auto pid : *ids) {
    if (auto candidate = enum_visible_window_app(ctx, pid, seen))
      out.push_back(std::move(*candidate));
  }
  // Windows come first, then Uninstall, then App Paths. Since the merge keeps the first name, an
  // Uninstall DisplayName wins over the bare file name from App Paths, but not over the name of a
  // running program.
  collect_registry_source(ctx, kUninstallKey, true, out);
  collect_registry_source(ctx, kAppPathsKey, false, out);
  return out;
}

bool is_catalog_candidate_path(std::string_view path) {
  const std::string plain = strip_quotes(platform::trim(path));
  // The folded copy serves the text comparisons; the file test below uses `plain`, with its case
  // and separators as given.
  const std::string folded = platform::ascii_lower(detail::to_backslashes(plain));
  if (!folded.ends_with(".exe")) return false;
  if (contains(folded, "\\windows\\system32\\") || contains(folded, "\\windows\\syswow64\\")) {
    return false;
  }
  // The leading backslash ties the match to the whole file name, so a longer name with this ending
  // is not excluded.
  if (folded.ends_with("\\kivo-vpn-windows-client.exe")) return false;
  // The disk is touched last, after the cheap text checks have refused what they can.
  return platform::is_regular_file(platform::path_from_utf8(plain));
}

std::string app_catalog_id(std::string_view path, std::string_view name) {
  const std::string p = platform::ascii_lower(detail::to_backslashes(path));
  const std::string n = platform::ascii_lower(name);
  // Tested before the store and desktop forms, so packaged and desktop installs that match by path
  // or by name share one identity.
  if (contains(p, "\\openai\\codex\\") || contains(p, "\\openai.codex_") ||
      contains(n, "chatgpt") || contains(n, "codex")) {
    return "chatgpt";
  }
  const std::string file = platform::windows_path_file_name(p).value_or("application.exe");
  constexpr std::string_view kStore = "\\windowsapps\\";
  if (auto at = p.find(kStore); at != std::string::npos) {
    // Keeps the package folder up to its first underscore, which leaves out the version and lets
    // the identity survive an update. `...\windowsapps\demo.notes_1.2.0_x64\notes.exe` becomes
    // "store:demo.notes:notes.exe". An empty package name falls through to the desktop forms.
    std::string_view rest = std::string_view(p).substr(at + kStore.size());
    rest = rest.substr(0, rest.find('\\'));
    rest = rest.substr(0, rest.find('_'));
    if (!rest.empty()) return "store:" + std::string(rest) + ":" + file;
  }
  std::string_view stem = file;
  if (stem.ends_with(".exe")) stem.remove_suffix(4);
  // A generic stem needs the display name to tell applications apart: launcher.exe named "Demo
  // Desktop" becomes "desktop:demo:launcher.exe".
  if (std::find(std::begin(kGenericStems), std::end(kGenericStems), stem) !=
      std::end(kGenericStems)) {
    std::string clean = n;
    remove_all(clean, " desktop");
    remove_all(clean, " application");
    return "desktop:" + std::string(platform::trim(clean)) + ":" + file;
  }
  // The folder plays no part here, so notes.exe in two different folders is one application.
  return "desktop-exe:" + std::string(stem);
}

std::string app_match_key(std::string_view name) {
  std::string key = platform::ascii_lower(name);
  // The steps depend on their order: the ends can be cut only while their dots remain, and the two
  // words only while their leading spaces do. `C:\x\Demo-Notes Desktop.exe` goes through
  // "demo-notes desktop" and "demo-notes" to "demonotes". A name without ASCII letters or digits
  // gives an empty key.
  if (auto slash = key.rfind('\\'); slash != std::string::npos) key.erase(0, slash + 1);
  while (key.ends_with(".exe")) key.resize(key.size() - 4);
  while (key.ends_with(".root")) key.resize(key.size() - 5);
  remove_all(key, " desktop");
  remove_all(key, " application");
  std::erase_if(key, [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  });
  return key;
}

std::string app_catalog_display_name(std::string_view path, std::string_view name) {
  if (app_catalog_id(path, name) == "chatgpt") return "ChatGPT";
  return std::string(name);
}

std::string app_name_from_path(std::string_view path) {
  auto file = platform::windows_path_file_name(path);
  if (!file || !platform::is_valid_utf8(*file)) return "Application";
  const auto dot = file->rfind('.');
  // A name whose only dot comes first is kept whole, so the result is not empty; "a.b.exe" gives
  // "a.b".
  if (dot == std::string::npos || dot == 0) return *file;
  return file->substr(0, dot);
}

std::vector<AppCatalogEntry> merge_app_catalog(const std::vector<AppCatalogCandidate>& candidates) {
  std::map<std::string, AppCatalogEntry> by_identity;  // ordered by identity, byte by byte
  for (const auto& c : candidates) {
    // The path is trimmed and its separators unified before the identity is taken, and this form
    // is also what the entry stores.
    const std::string path = detail::native_separators(platform::trim(c.path));
    const std::string identity = app_catalog_id(path, c.name);
    auto it = by_identity.find(identity);
    if (it == by_identity.end()) {
      // The first candidate settles the name. Later ones that are not running change nothing.
      by_identity.emplace(identity, AppCatalogEntry{path, app_catalog_display_name(path, c.name),
                                                    c.running, false});
    } else if (c.running) {
      // The running program's path replaces the stored one while the name stays. With several
      // running candidates of one identity, the last path wins.
      it->second.appPath = path;
      it->second.isRunning = true;
    }
  }
  std::vector<AppCatalogEntry> entries;
  for (auto& [identity, entry] : by_identity) entries.push_back(std::move(entry));
  // The partition must be stable to keep the identity order within the running group and within
  // the rest.
  std::stable_partition(entries.begin(), entries.end(),
                        [](const AppCatalogEntry& e) { return e.isRunning; });
  return entries;
}

std::expected<std::vector<AppCatalogEntry>, AppError> merge_catalog_into_state(
    AppState& state, std::vector<AppCatalogCandidate> candidates) {
  return state.locked(
      [&](ClientCache& cache) -> std::expected<std::vector<AppCatalogEntry>, AppError> {
        // Stored rules join as candidates without the path check, so an application with a rule is
        // listed even when its program was not found. Coming last, they do not override a
        // collected name.
        for (const auto& rule : cache.splitTunnelRules) {
          candidates.push_back({rule.appPath, rule.appName, false});
        }
        auto entries = merge_app_catalog(candidates);
        for (auto& entry : entries) {
          // Taken from the merged path and name, and compared with each rule's identity rather
          // than its path, so a rule for another copy of the program counts too.
          const std::string identity = app_catalog_id(entry.appPath, entry.appName);
          entry.vpnEnabled =
              std::any_of(cache.splitTunnelRules.begin(), cache.splitTunnelRules.end(),
                          [&](const SplitTunnelRule& r) {
                            return r.enabled && r.mode == SplitTunnelMode::ThroughVpn &&
                                   app_catalog_id(r.appPath, r.appName) == identity;
                          });
        }
        return entries;
      });
}

std::expected<std::vector<SplitTunnelRule>, AppError> set_app_catalog_rule(
    const TunnelContext& ctx, AppState& state, std::string_view app_path, bool enabled) {
  const std::string fallback = app_name_from_path(app_path);
  // The caller gives only a path, so the name part of the identity comes from the file name.
  const std::string identity = app_catalog_id(app_path, fallback);
  const std::string shown = app_catalog_display_name(app_path, fallback);
  const SplitTunnelMode mode = enabled ? SplitTunnelMode::ThroughVpn : SplitTunnelMode::Direct;
  return state.locked(
      [&](ClientCache& cache) -> std::expected<std::vector<SplitTunnelRule>, AppError> {
        bool has_path = false;
        for (auto& rule : cache.splitTunnelRules) {
          // Path and identity are tracked apart, since one identity can span several paths. If a
          // rule exists for `C:\a\notes.exe` and the call names `D:\b\notes.exe`, the old rule is
          // updated and a new one is appended.
          has_path = has_path || platform::ascii_iequals(rule.appPath, app_path);
          if (app_catalog_id(rule.appPath, rule.appName) != identity) continue;
          rule.appName = shown;
          rule.mode = mode;
          rule.enabled = true;
        }
        if (!has_path) {
          cache.splitTunnelRules.push_back(
              SplitTunnelRule{ctx.uuids.new_uuid_v4(), std::string(app_path), shown, mode, true});
        }
        if (auto saved = save_state(ctx, cache); !saved) return std::unexpected(saved.error());
        return cache.splitTunnelRules;
      });
}

}  // namespace kivo::client
