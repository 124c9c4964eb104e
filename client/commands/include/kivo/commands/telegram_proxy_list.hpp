#pragma once
// The Telegram MTProto proxies that the back end offers the signed-in device.
#include <expected>

#include "kivo/commands/command_context.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/telegram_proxies.hpp"
#include "kivo/tunnel/app_state.hpp"

namespace kivo::client {

// GET /api/telegram-proxy?limit=12 with the session headers of a copy of the state; the answer
// as received, a refusal included. Changes nothing.
std::expected<TelegramProxyResponse, AppError> list_telegram_proxies(const CommandContext& ctx,
                                                                     AppState& state);

}  // namespace kivo::client
