// The Telegram proxy list.
#include "kivo/commands/telegram_proxy_list.hpp"

#include "kivo/api/backend_api.hpp"
#include "kivo/tunnel/state_operations.hpp"

namespace kivo::client {

// The request works from a snapshot of the cache, so a failed snapshot ends the command with its
// own error before the HTTP call is reached.
std::expected<TelegramProxyResponse, AppError> list_telegram_proxies(const CommandContext& ctx,
                                                                     AppState& state) {
  auto snapshot = snapshot_client_cache(state);
  if (!snapshot) return std::unexpected(snapshot.error());
  return get_telegram_proxies(ctx.http, *snapshot);
}

}  // namespace kivo::client
