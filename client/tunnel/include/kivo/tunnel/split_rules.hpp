#pragma once
// The split-tunnel rules in their fixed shape (four default rules, none for the client itself,
// not the obsolete "codex" rule) and following the running copy of each rule's application.
#include <string>
#include <string_view>
#include <vector>

#include "kivo/model/client_cache.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

// A running process as the refresh sees it: its name and the full path of its program.
struct RunningProcess {
  std::string name;
  std::string path;
  bool operator==(const RunningProcess&) const = default;
};

// The fixed shape only: self and obsolete rules dropped, the four defaults ensured. True when the
// list changed. Run at start-up.
bool seed_default_split_rules(const TunnelContext& ctx, ClientCache& cache);
// The fixed shape, then each rule's `appPath` pointed at the first running process of the same
// application (visible windows and the system's process list; a scan that fails gives nothing).
// True when the list changed. Never fails; its caller holds the lock and decides about saving.
bool sync_catalog_rules(const TunnelContext& ctx, ClientCache& cache);
// Appends an enabled rule unless one has the same id or (ASCII case aside) the same path. True
// when it added one.
bool ensure_split_rule(std::vector<SplitTunnelRule>& rules, std::string_view id,
                       std::string_view name, std::string_view path, SplitTunnelMode mode);
// Removes every rule that names the client itself; true when it removed one.
bool drop_self_rules(std::vector<SplitTunnelRule>& rules);
// Removes every rule with the id "codex"; true when it removed one.
bool drop_codex_rule(std::vector<SplitTunnelRule>& rules);
// False when the rule names the client itself (its id, its name or its program's file name).
bool is_not_self_entry(const SplitTunnelRule& rule);
// The local application data folder joined with a relative Windows path ("WhatsApp\\WhatsApp.exe");
// the relative text alone when the folder cannot be had or the result is not valid text.
std::string local_app_data_path(const TunnelContext& ctx, std::string_view relative);
// The roaming application data folder joined with "Telegram Desktop\\Telegram.exe", the same way.
std::string telegram_desktop_path(const TunnelContext& ctx);
// The running processes with a program path as entries: the process name is the image's file
// name without its ".exe" (in any letter case), as the system's own process listing names it.
std::vector<RunningProcess> process_rows(const std::vector<platform::ProcessImage>& images);

}  // namespace kivo::client
