/*
 * Answers a sandbox back end's API calls from state held in memory, seeded by a scenario's "demo"
 * object. The constructor checks that object and throws on a bad one, so the handlers can index
 * its items and configurations without checking again. Each request enters through `handle`, which
 * holds one lock while the named handler runs. Accounts are kept by device id; a device sign-in
 * issues a session token that `auth_session` and `config` resolve back to the device, while a
 * renewal issues a separate account token that `redeem` requires. Refusals are ordinary JSON
 * answers with "ok" false and a reason, not exceptions.
 */
#include "demo_state.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace kivo::sandbox {

namespace {

using nlohmann::json;

constexpr std::time_t kDay = 24 * 60 * 60;

[[noreturn]] void fail(const std::string& why) {
  throw std::runtime_error("\"demo\": " + why);
}

// The cast to unsigned char matters: `std::tolower` is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// "2030-01-01T00:00:00Z" (UTC, whole seconds).
std::optional<std::time_t> parse_time(const std::string& text) {
  std::tm tm{};
  char zone = 0;
  // All seven conversions must succeed and the last must be Z, so "2030-01-01T00:00:00+02:00" is
  // refused: its seventh field reads '+'.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &zone) != 7 ||
      zone != 'Z') {
    return std::nullopt;
  }
  // `std::tm` counts years from 1900 and months from 0, so 2030-01 becomes 130 and 0. `timegm`
  // then reads the fields as UTC, where `mktime` would apply the machine's time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return timegm(&tm);
}

std::string format_time(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns '+' into a space and %XX into its byte, so "a%20b+c" gives "a b c". A '%' without two hex
// digits after it is kept as it stands.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of the first query pair with this key.
std::optional<std::string> query_value(const std::optional<std::string>& query, std::string_view key) {
  // Keys are decoded before they are compared. A key without '=' yields an empty string, which
  // callers can tell from nullopt, the answer for a key that is absent.
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> bearer(const Call& call) {
  const auto value = call.header("Authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

json refusal(const std::string& reason, const std::string& error) {
  return {{"ok", false}, {"reason", reason}, {"error", error}};
}

// A missing key and a value that is not a string both give an empty string. For
// "subscriptionEndsAt" this means a number there fails `parse_time` and ends in the constructor's
// message about the format.
std::string text_at(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// These names must match the branches in `handle`: a name listed only here passes `knows` but is
// answered with NO_HANDLER.
const std::set<std::string>& handler_names() {
  static const std::set<std::string> names = {
      "auth-device", "auth-session", "auth-renewal",   "config",
      "connections", "redeem",       "problem-report", "problem-reports"};
  return names;
}

}  // namespace

// Header names match whatever their case, and the first match wins.
std::optional<std::string> Call::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

DemoState::DemoState(const json& demo, Clock clock) : clock_(std::move(clock)) {
  if (!demo.is_object()) fail("must be an object");
  user_ = demo.value("user", json::object());
  if (!user_.is_object()) fail("\"user\" must be an object");
  subscription_ = demo.value("subscription", std::string("premium"));
  if (demo.contains("subscriptionEndsAt")) {
    const auto at = parse_time(text_at(demo, "subscriptionEndsAt"));
    if (!at) fail("\"subscriptionEndsAt\" must read like 2030-01-01T00:00:00Z");
    first_ends_at_ = *at;
  } else {
    // The end is worked out once, at construction, so every device first seen later starts with
    // the same end time rather than its own 30 days. Widening to `time_t` before multiplying keeps
    // the product out of int.
    const auto days = demo.value("subscriptionDays", 30);
    first_ends_at_ = clock_() + static_cast<std::time_t>(days) * kDay;
  }
  redeem_days_ = demo.value("redeemDays", 31);
  items_ = demo.value("connections", json::array());
  if (!items_.is_array()) fail("\"connections\" must be an array of connection items");
  // `config` and `connections` index these fields directly on const items, where nlohmann's
  // operator[] must not meet a missing key. Loosening this check means guarding those reads.
  for (const auto& item : items_) {
    if (!item.is_object() || !item.contains("node") || !item["node"].is_object() ||
        !item["node"].contains("name") || !item.contains("transport") || !item["transport"].is_string()) {
      fail("each connection item needs \"node\" with a \"name\" and a \"transport\"");
    }
  }
  configs_ = demo.value("configs", json::object());
  if (!configs_.is_object()) fail("\"configs\" must be an object of configurations by transport");
  for (const auto& [transport, config] : configs_.items()) {
    if (!config.is_object()) fail("the configuration for " + transport + " must be an object");
  }
}

bool DemoState::knows(const std::string& name) {
  return handler_names().contains(name);
}

json DemoState::handle(const std::string& name, const Call& call) {
  // Held until the handler returns, so the handlers take no lock themselves and can keep
  // references and pointers into the maps while they work.
  std::lock_guard lock(mutex_);
  if (name == "auth-device") return auth_device(call);
  if (name == "auth-session") return auth_session(call);
  if (name == "auth-renewal") return auth_renewal(call);
  if (name == "config") return config(call);
  if (name == "connections") return connections(call);
  if (name == "redeem") return redeem(call);
  if (name == "problem-report") return problem_report(call);
  if (name == "problem-reports") return problem_reports();
  return refusal("NO_HANDLER", "the sandbox has no handler " + name);
}

// Creates the account on first sight of a device, with the scenario's subscription and end time
// and no redeemed codes; later calls return the same account.
DemoState::Account& DemoState::account(const std::string& device) {
  auto found = accounts_.find(device);
  if (found == accounts_.end()) {
    found = accounts_.emplace(device, Account{subscription_, first_ends_at_, {}}).first;
  }
  return found->second;
}

// The comparison is strict: a subscription that ends exactly now has ended.
bool DemoState::active(const Account& account) const {
  return account.ends_at > clock_();
}

json DemoState::user_of(const Account& account, const std::optional<std::string>& transport) const {
  json user = user_;
  user["subscription"] = account.subscription;
  user["subscriptionEndsAt"] = format_time(account.ends_at);
  if (transport) user["transport"] = *transport;
  return user;
}

// The bearer token comes first, and the path is read only when there is none:
// "/config/demo-session-1" gives "demo-session-1" after the 8 characters of the prefix. An unknown
// bearer token gives null even if the path holds a valid one.
const DemoState::Session* DemoState::session_of(const Call& call) const {
  std::optional<std::string> token = bearer(call);
  if (!token && call.path.starts_with("/config/")) token = call.path.substr(8);
  if (!token) return nullptr;
  const auto found = sessions_.find(*token);
  return found == sessions_.end() ? nullptr : &found->second;
}

json DemoState::auth_device(const Call& call) {
  const auto device = call.header("X-Device-Id");
  if (!device || device->empty()) return refusal("DEVICE_ID_REQUIRED", "X-Device-Id is missing");
  Account& owner = account(*device);
  const auto prefer = call.header("Prefer");
  // The answer names the preferred transport only when it is one the client can read.
  static const std::set<std::string> kTransports = {"WG", "XRAY", "TUIC", "HYSTERIA2"};
  const json user = user_of(owner, prefer && kTransports.contains(*prefer) ? prefer : std::nullopt);
  if (!active(owner)) {
    json answer = refusal("NO_ACTIVE_SUBSCRIPTION", "The subscription has ended");
    answer["user"] = user;
    return answer;
  }
  // The counter is shared with `auth_renewal`: if this sign-in takes 5, the next account token
  // ends in 6.
  const std::string token = "demo-session-" + std::to_string(++issued_);
  // The preferences are fixed here; `config` reads them from the session, not from its own
  // request. `prefer` is stored even when the answer left it out, so `config` is what refuses a
  // transport that is not configured.
  sessions_[token] = Session{*device, prefer, call.header("Prefer-Node")};
  return {{"ok", true}, {"token", token}, {"user", user}};
}

// The subscription is checked anew on each call and the session is kept when it has ended, so the
// same token works again once `redeem` extends the account.
json DemoState::auth_session(const Call& call) {
  const Session* session = session_of(call);
  if (session == nullptr) return refusal("INVALID_TOKEN", "The session is unknown");
  const Account& owner = account(session->device);
  if (!active(owner)) {
    json answer = refusal("NO_ACTIVE_SUBSCRIPTION", "The subscription has ended");
    answer["user"] = user_of(owner, std::nullopt);
    return answer;
  }
  return {{"ok", true}, {"user", user_of(owner, std::nullopt)}};
}

// Does not look at whether the subscription is active, so a device whose time has run out can
// still get the account token that `redeem` needs.
json DemoState::auth_renewal(const Call& call) {
  const auto device = call.header("X-Device-Id");
  if (!device || device->empty()) return refusal("DEVICE_ID_REQUIRED", "X-Device-Id is missing");
  const std::string token = "demo-account-" + std::to_string(++issued_);
  account_tokens_[token] = *device;
  return {{"ok", true}, {"token", token}, {"user", user_of(account(*device), std::nullopt)}};
}

json DemoState::config(const Call& call) {
  const Session* session = session_of(call);
  if (session == nullptr) return refusal("INVALID_TOKEN", "The session is unknown");
  if (!active(account(session->device))) {
    return refusal("NO_ACTIVE_SUBSCRIPTION", "The subscription has ended");
  }
  // No Prefer (a manual choice without a transport) gets XRAY, as the automatic choice does.
  const std::string transport = session->prefer ? upper(*session->prefer) : "XRAY";
  if (!configs_.contains(transport)) {
    return refusal("TRANSPORT_NOT_OFFERED", transport + " is not offered by this back end");
  }
  // The preferred node when it offers the transport, else the best-scored healthy one.
  const json* chosen = nullptr;
  const json* best = nullptr;
  std::int64_t best_score = 0;
  for (const auto& item : items_) {
    if (item["transport"] != transport) continue;
    if (session->prefer_node && item["node"]["name"] == *session->prefer_node) {
      chosen = &item;
      break;
    }
    const std::int64_t score = item["node"].value("score", std::int64_t{0});
    const bool healthy = item.value("healthy", false);
    const bool best_healthy = best != nullptr && best->value("healthy", false);
    // Health outranks score, and score decides only between equals; a tie keeps the earlier item.
    // With unhealthy 90, healthy 40 and healthy 70 in that order, `best` moves from 90 to 40 to
    // 70. A preferred node is taken above even when it is unhealthy.
    if (best == nullptr || (healthy && !best_healthy) || (healthy == best_healthy && score > best_score)) {
      best = &item;
      best_score = score;
    }
  }
  if (chosen == nullptr) chosen = best;
  // A copy, so the node and endpoint written below do not leak into later answers. When no item
  // offers the transport, `chosen` is still null and the configuration goes out as the scenario
  // has it.
  json config = configs_[transport];
  if (chosen != nullptr) {
    const json& node = (*chosen)["node"];
    config["node"] = {{"name", node["name"]}, {"displayName", node.value("displayName", node["name"])}};
    // Host and port are replaced separately; whichever the endpoint lacks keeps the
    // configuration's value.
    if (const auto endpoint = chosen->find("endpoint"); endpoint != chosen->end() && endpoint->is_object()) {
      if (!config.contains("server") || !config["server"].is_object()) config["server"] = json::object();
      if (endpoint->contains("host")) config["server"]["host"] = (*endpoint)["host"];
      if (endpoint->contains("port")) config["server"]["port"] = (*endpoint)["port"];
    }
  }
  return {{"ok", true}, {"transport", transport}, {"config", config}};
}

// Each filter applies only when its key is in the query, and both must match exactly, case
// included. Items keep the scenario's order.
json DemoState::connections(const Call& call) const {
  // Unhealthy entries are listed whatever `all` says, so the page's own choice among them shows.
  const auto transport = query_value(call.query, "transport");
  const auto node = query_value(call.query, "node");
  json items = json::array();
  for (const auto& item : items_) {
    if (transport && item["transport"] != *transport) continue;
    if (node && item["node"]["name"] != *node) continue;
    items.push_back(item);
  }
  return {{"ok", true}, {"items", items}};
}

json DemoState::redeem(const Call& call) {
  const auto token = bearer(call);
  const auto device = token ? account_tokens_.find(*token) : account_tokens_.end();
  if (device == account_tokens_.end()) return refusal("INVALID_TOKEN", "The account token is unknown");
  // Parsing without exceptions gives a discarded value for a malformed body; it is not an object,
  // so the code stays empty and the answer is INVALID_CODE.
  const json body = json::parse(call.body, nullptr, false);
  const std::string code =
      upper(trim(body.is_object() && body.contains("code") && body["code"].is_string()
                     ? body["code"].get<std::string>()
                     : std::string()));
  if (code.empty()) return refusal("INVALID_CODE", "Enter a subscription code");
  Account& owner = account(device->second);
  // The insert both checks and records the code. The set belongs to the account, so another device
  // can redeem the same code. As the code was trimmed and put in upper case, " spring24 " and
  // "SPRING24" count as one.
  if (!owner.redeemed.insert(code).second) {
    return refusal("CODE_ALREADY_USED", "This code has already been redeemed");
  }
  // Days are added to what is left, or from now when the subscription has ended.
  owner.ends_at = std::max(owner.ends_at, clock_()) + static_cast<std::time_t>(redeem_days_) * kDay;
  if (owner.subscription.empty()) owner.subscription = subscription_;
  // With 31 days per code, an account with 10 days left ends 41 days from now, and one that ended
  // 5 days ago ends 31 days from now. The suffix of "SPRING24" is "NG24"; a code of four
  // characters or fewer is returned whole.
  return {{"ok", true},
          {"kind", "days"},
          {"subscription", owner.subscription},
          {"subscriptionEndsAt", format_time(owner.ends_at)},
          {"addedDays", redeem_days_},
          {"duration", std::to_string(redeem_days_) + " days"},
          {"codeSuffix", code.size() > 4 ? code.substr(code.size() - 4) : code}};
}

json DemoState::problem_report(const Call& call) {
  json report = json::parse(call.body, nullptr, false);
  // A body that is not JSON is kept as a plain string, so the report is still recorded and listed.
  if (report.is_discarded()) report = call.body;
  // Ids start at 1 and stay unique because reports are only appended, under the lock that `handle`
  // holds.
  const std::size_t id = reports_.size() + 1;
  reports_.push_back({{"id", id}, {"receivedAt", format_time(clock_())}, {"report", report}});
  return {{"ok", true}, {"id", id}};
}

json DemoState::problem_reports() const {
  return {{"ok", true}, {"items", reports_}};
}

}  // namespace kivo::sandbox
