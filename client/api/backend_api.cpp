/*
 * Turns each backend operation into one HTTP exchange that ends in a decoded value or an AppError.
 * The request functions assemble headers, path, query and JSON body, choose a pair of failure
 * codes and pass everything to `call`, which builds a client, fills in the origin, sends and
 * decodes. No state is kept between calls: tokens, device id and node choice come in as arguments,
 * and the client lives for one exchange. A missing session token can stop a request before any
 * client is built.
 */
#include "kivo/api/backend_api.hpp"

#include <utility>

#include "kivo/platform/env.hpp"

namespace kivo::client {

namespace {

constexpr std::string_view kJsonType = "application/json";

// The send and read failure codes of one call.
struct CallCodes {
  // Used when the client's error counts as a send failure, for example AUTH_DEVICE_FAILED.
  std::string_view send_failed;
  // Covers the remaining errors of the exchange as well as a body that `decode` refuses, so it
  // does not by itself prove that a complete body arrived.
  std::string_view parse_failed;
};

// The token is not checked here; a control character in it other than tab makes `HttpClient::send`
// refuse the whole request with a builder error.
std::string bearer(std::string_view token) {
  return "Bearer " + std::string(token);
}

// Makes the call's client, sends the request built on the current origin and hands the whole body
// to `decode`; every failure becomes the call's AppError.
template <class Decode>
auto call(const HttpClientSettings& http, CallCodes codes, HttpRequest request, Decode decode)
    -> std::expected<typename std::invoke_result_t<Decode, std::string_view>::value_type,
                     AppError> {
  // A client that cannot be built keeps its own error code from build_http_client; the two codes
  // in `codes` apply only from the send onwards.
  auto client = build_http_client(http);
  if (!client) return std::unexpected(client.error());
  // make_request leaves the origin empty, so it has to be set before the send. Asking on each call
  // means no origin is cached here.
  request.origin = api_base_url();
  auto response = client->send(request);
  if (!response) {
    const auto code = response.error().is_send_failure() ? codes.send_failed : codes.parse_failed;
    return std::unexpected(app_error_new(code, response.error().describe()));
  }
  // The view points into `response`, which dies when this function returns, so a decoded value
  // must own its data. The HTTP status is not consulted: an error status reaches `decode` like a
  // success, and fails only if its body does not decode.
  auto decoded = decode(std::string_view(response->body));
  if (!decoded) {
    return std::unexpected(
        app_error_new(codes.parse_failed, HttpError{HttpError::Kind::Decode, {}}.describe()));
  }
  return std::move(*decoded);
}

// Origin, query and shown_path stay at their defaults; `call` sets the first, and callers that
// need the others add them to the returned request.
HttpRequest make_request(std::string method, std::string path, HeaderList headers = {},
                         std::optional<std::string> body = std::nullopt) {
  HttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.json_body = std::move(body);
  return request;
}

// Objects for a body: generic JSON, keys in lexicographic order, compact.
std::string object_body(json::Value::object_t members) {
  return json::dump_compact(json::Value(std::move(members)));
}

// Shared by request_account_token and renew_account_session, which send the same request and
// differ only in the failure codes they report.
HttpRequest renewal_request(std::string_view device_id) {
  return make_request(
      "POST", "/auth/renewal",
      {{"X-Device-Id", std::string(device_id)}, {"Content-Type", std::string(kJsonType)}}, "{}");
}

// Yields a header only in manual mode with a name present. A name left in the cache under another
// mode is ignored, and manual mode without a name adds nothing.
std::optional<std::pair<std::string, std::string>> prefer_node(const ClientCache& cache) {
  if (cache.selectedNode.mode == SelectionMode::Manual && cache.selectedNode.nodeName) {
    return std::pair<std::string, std::string>{"Prefer-Node", *cache.selectedNode.nodeName};
  }
  return std::nullopt;
}

}  // namespace

// The environment value wins over the built-in origin. Request paths start with a slash and are
// appended directly, so an origin ending in a slash would produce a double slash.
std::string api_base_url() {
  if (auto value = platform::get_env_utf8("KIVO_API_BASE_URL")) return *value;
  return std::string(kBuiltinApiOrigin);
}

// Auto mode sends a fixed Prefer value, another mode sends the chosen transport's name, and
// another mode without a transport sends no Prefer at all. The node header is decided separately,
// so either can appear without the other.
HeaderList transport_preference_headers(const ClientCache& cache) {
  HeaderList headers;
  if (cache.selectedTransport.mode == SelectionMode::Auto) {
    headers.emplace_back("Prefer", "XRAY");
  } else if (cache.selectedTransport.transport) {
    headers.emplace_back("Prefer",
                         std::string(json::enum_name(*cache.selectedTransport.transport)));
  }
  if (auto node = prefer_node(cache)) headers.push_back(std::move(*node));
  return headers;
}

// Fails with MISSING_TOKEN when the cache holds no token, letting the caller stop before any
// network work.
std::expected<HeaderList, AppError> session_auth_headers(const ClientCache& cache) {
  if (!cache.token) {
    return std::unexpected(app_error_new("MISSING_TOKEN", "No session token is available"));
  }
  HeaderList headers{{"Authorization", bearer(*cache.token)}};
  if (auto node = prefer_node(cache)) headers.push_back(std::move(*node));
  return headers;
}

// Headers go out as the two fixed ones, then the caller's identification, then the cached
// preferences. Nothing removes duplicates, so a name repeated in `identification` is passed on
// twice.
std::expected<AuthResponse, AppError> post_auth_device(const HttpClientSettings& http,
                                                       const ClientCache& cache,
                                                       const HeaderList& identification) {
  HeaderList headers{{"Content-Type", std::string(kJsonType)}, {"X-Device-Id", cache.deviceId}};
  headers.insert(headers.end(), identification.begin(), identification.end());
  // The returned list is a temporary that lives until the loop ends, so its strings can be moved
  // out instead of copied.
  for (auto& header : transport_preference_headers(cache)) headers.push_back(std::move(header));
  return call(http, {"AUTH_DEVICE_FAILED", "AUTH_DEVICE_PARSE_FAILED"},
              make_request("POST", "/auth/device", std::move(headers), "{}"), parse_auth_response);
}

std::expected<AuthResponse, AppError> request_account_token(const HttpClientSettings& http,
                                                            std::string_view device_id) {
  return call(http, {"ACCOUNT_TOKEN_FAILED", "ACCOUNT_TOKEN_PARSE_FAILED"},
              renewal_request(device_id), parse_auth_response);
}

// Two tokens travel separately: the account token authorizes the request and the manifest token is
// part of the JSON body. The answer is returned as generic JSON, with no check of its fields here.
std::expected<json::Value, AppError> claim_attribution(const HttpClientSettings& http,
                                                       std::string_view account_token,
                                                       std::string_view manifest_token) {
  return call(
      http, {"ATTRIBUTION_CLAIM_FAILED", "ATTRIBUTION_CLAIM_PARSE_FAILED"},
      make_request(
          "POST", "/api/attribution/claim",
          {{"Authorization", bearer(account_token)}, {"Content-Type", std::string(kJsonType)}},
          object_body({{"platform", "WINDOWS"}, {"token", std::string(manifest_token)}})),
      json::parse_value);
}

// Takes the token directly instead of through session_auth_headers, so no node preference is sent
// with it.
std::expected<AuthResponse, AppError> get_auth_session(const HttpClientSettings& http,
                                                       std::string_view session_token) {
  return call(http, {"SESSION_FAILED", "SESSION_PARSE_FAILED"},
              make_request("GET", "/auth/session", {{"Authorization", bearer(session_token)}}),
              parse_auth_response);
}

std::expected<AuthResponse, AppError> renew_account_session(const HttpClientSettings& http,
                                                            std::string_view device_id) {
  return call(http, {"RENEWAL_FAILED", "RENEWAL_PARSE_FAILED"}, renewal_request(device_id),
              parse_auth_response);
}

// Each filter field that is unset leaves its parameter out. A filter with node "n1" and
// includeUnhealthy set, but no transport, gives the query "node=n1&all=1".
std::expected<AvailableConnectionsResponse, AppError> get_available_connections(
    const HttpClientSettings& http, const ConnectionFilter& filter) {
  HttpRequest request = make_request("GET", "/connections/available");
  if (filter.transport) {
    request.query.emplace_back("transport", std::string(json::enum_name(*filter.transport)));
  }
  if (filter.node) request.query.emplace_back("node", *filter.node);
  if (filter.includeUnhealthy) request.query.emplace_back("all", "1");
  return call(http, {"CONNECTIONS_FAILED", "CONNECTIONS_PARSE_FAILED"}, std::move(request),
              parse_available_connections);
}

std::expected<ConfigResponse, AppError> get_vpn_config(const HttpClientSettings& http,
                                                       std::string_view session_token) {
  // The token is a secret: encoded as a path segment on the wire, never shown in an error text.
  HttpRequest request = make_request("GET", "/config/" + encode_path_segment(session_token));
  // Replaces the path only in the URL quoted by errors; the wire still uses `path`. Both must be
  // kept in step if the route changes.
  request.shown_path = "/config/[redacted]";
  return call(http, {"CONFIG_FAILED", "CONFIG_PARSE_FAILED"}, std::move(request),
              parse_config_response);
}

std::expected<TelegramProxyResponse, AppError> get_telegram_proxies(const HttpClientSettings& http,
                                                                    const ClientCache& cache) {
  // Checked first because the headers cannot be built without a token; the error is passed on
  // unchanged.
  auto headers = session_auth_headers(cache);
  if (!headers) return std::unexpected(headers.error());
  HttpRequest request = make_request("GET", "/api/telegram-proxy", std::move(*headers));
  request.query.emplace_back("limit", "12");
  return call(http, {"TELEGRAM_PROXY_REQUEST_FAILED", "TELEGRAM_PROXY_PARSE_FAILED"},
              std::move(request), parse_telegram_proxies);
}

// Authorized by the account token, not the session token; the code itself goes in the JSON body.
std::expected<RedeemResponse, AppError> post_redeem_code(const HttpClientSettings& http,
                                                         std::string_view account_token,
                                                         std::string_view code) {
  return call(http, {"REDEEM_FAILED", "REDEEM_PARSE_FAILED"},
              make_request("POST", "/subscription/redeem-code",
                           {{"Authorization", bearer(account_token)},
                            {"Content-Type", std::string(kJsonType)}},
                           object_body({{"code", std::string(code)}})),
              parse_redeem_response);
}

std::expected<json::Value, AppError> post_problem_report(
    const HttpClientSettings& http, const std::optional<std::string>& session_token,
    const json::Value& report) {
  HeaderList headers{{"Content-Type", std::string(kJsonType)}};
  // The token is optional here, so a report can still be sent without a session; the header is
  // then left out rather than sent empty.
  if (session_token) headers.emplace_back("Authorization", bearer(*session_token));
  return call(http, {"PROBLEM_REPORT_FAILED", "PROBLEM_REPORT_PARSE_FAILED"},
              make_request("POST", "/vpn/problem", std::move(headers), json::dump_compact(report)),
              json::parse_value);
}

}  // namespace kivo::client
