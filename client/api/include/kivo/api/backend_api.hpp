#pragma once
// The client side of the back end's HTTP API: the origin, the request headers and one function for
// each call. Every call makes its own HTTP client, sends one request, reads the whole answer
// whatever its status and decodes it; a failure is an AppError with the call's code and the HTTP
// client's description. No call retries, changes state or looks at the status code.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/api/http_client.hpp"
#include "kivo/json/json.hpp"
#include "kivo/model/account.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/model/command_args.hpp"
#include "kivo/model/connections.hpp"
#include "kivo/model/telegram_proxies.hpp"

namespace kivo::client {

// The back end's built-in origin (https, no trailing "/").
inline constexpr std::string_view kBuiltinApiOrigin = "https://api.kivovpn.com";

// KIVO_API_BASE_URL, read at every call and used verbatim when set and valid Unicode; else the
// built-in origin.
std::string api_base_url();

// `Prefer` (the manual transport, or "XRAY" in automatic mode) and `Prefer-Node` (the manual
// node's name).
HeaderList transport_preference_headers(const ClientCache& cache);
// `Authorization` with the session token and `Prefer-Node`; "MISSING_TOKEN" without a token.
std::expected<HeaderList, AppError> session_auth_headers(const ClientCache& cache);

// POST /auth/device. `identification` holds the client identification headers, sent after
// X-Device-Id and before the transport preference.
std::expected<AuthResponse, AppError> post_auth_device(const HttpClientSettings& http,
                                                       const ClientCache& cache,
                                                       const HeaderList& identification);
// POST /auth/renewal, for the attribution claim.
std::expected<AuthResponse, AppError> request_account_token(const HttpClientSettings& http,
                                                            std::string_view device_id);
// POST /api/attribution/claim; the answer as any JSON.
std::expected<json::Value, AppError> claim_attribution(const HttpClientSettings& http,
                                                       std::string_view account_token,
                                                       std::string_view manifest_token);
// GET /auth/session.
std::expected<AuthResponse, AppError> get_auth_session(const HttpClientSettings& http,
                                                       std::string_view session_token);
// POST /auth/renewal, for the code redemption.
std::expected<AuthResponse, AppError> renew_account_session(const HttpClientSettings& http,
                                                            std::string_view device_id);
// GET /connections/available with the filter's query pairs.
std::expected<AvailableConnectionsResponse, AppError> get_available_connections(
    const HttpClientSettings& http, const ConnectionFilter& filter);
// GET /config/{token}: the token travels percent-encoded as one path segment and error texts
// show "/config/[redacted]" in its place.
std::expected<ConfigResponse, AppError> get_vpn_config(const HttpClientSettings& http,
                                                       std::string_view session_token);
// GET /api/telegram-proxy?limit=12 with the session headers.
std::expected<TelegramProxyResponse, AppError> get_telegram_proxies(const HttpClientSettings& http,
                                                                    const ClientCache& cache);
// POST /subscription/redeem-code.
std::expected<RedeemResponse, AppError> post_redeem_code(const HttpClientSettings& http,
                                                         std::string_view account_token,
                                                         std::string_view code);
// POST /vpn/problem, with the session token when there is one; the answer as any JSON.
std::expected<json::Value, AppError> post_problem_report(
    const HttpClientSettings& http, const std::optional<std::string>& session_token,
    const json::Value& report);

}  // namespace kivo::client
