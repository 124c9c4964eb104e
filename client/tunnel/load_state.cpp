// The start-up load: the state file or a fresh state, the default rules, reconciliation.
#include "kivo/tunnel/load_state.hpp"

#include "kivo/platform/files.hpp"
#include "kivo/tunnel/reconcile.hpp"
#include "kivo/tunnel/split_rules.hpp"
#include "kivo/tunnel/state_file.hpp"

namespace kivo::client {

ClientCache fresh_client_cache(const TunnelContext& ctx) {
  ClientCache cache;
  cache.deviceId = ctx.uuids.new_uuid_v4();
  cache.selectedTransport = TransportSelection{SelectionMode::Auto, std::nullopt};
  cache.selectedNode = NodeSelection{SelectionMode::Auto, std::nullopt};
  cache.tunnelMode = TunnelMode::Full;
  cache.connectionStatus = ConnectionStatus::Idle;
  return cache;
}

std::expected<AppState, AppError> load_state(const TunnelContext& ctx) {
  auto path = state_file_path(ctx);
  if (!path) return std::unexpected(path.error());

  ClientCache cache;
  auto bytes = platform::read_file(*path);
  // Only a missing file means a first start. A file that is there but cannot be read now (locked,
  // access denied) must not be replaced: it holds the device id and the session.
  if (!bytes && !bytes.error().not_found) {
    return std::unexpected(AppError{"STATE_READ_FAILED", bytes.error().text});
  }
  if (!bytes) {
    cache = fresh_client_cache(ctx);
    (void)seed_default_split_rules(ctx, cache);
    cache.catalogMigrated = true;
    if (auto saved = save_state(ctx, cache); !saved) return std::unexpected(saved.error());
  } else {
    auto loaded = parse_state_bytes(ctx, *bytes, path->parent_path());
    if (!loaded) return std::unexpected(loaded.error());
    cache = std::move(*loaded);
    const bool rules_changed = seed_default_split_rules(ctx, cache);
    const bool migrate = !cache.catalogMigrated;
    cache.catalogMigrated = true;
    if (migrate || rules_changed) {
      if (auto saved = save_state(ctx, cache); !saved) return std::unexpected(saved.error());
    }
  }
  if (auto reconciled = reconcile_connection_state(ctx, cache); !reconciled) {
    return std::unexpected(reconciled.error());
  }
  return AppState(std::move(cache));
}

}  // namespace kivo::client
