// Reading a client state file and a connection list of 200 items: the strict record reader
// against nlohmann::json::parse of the same text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kivo/json/json.hpp"

namespace {

using kivo::json::Value;

// The enumerators of these five enums stand in the same order as the spellings in their EnumTraits
// below: Net::Tuic has the value 2 and "TUIC" is at index 2. Change both lists together, or a
// value and its text drift apart.
enum class Net { Wg, Xray, Tuic, Hysteria2 };
enum class Status { Idle, Connecting, Connected, Error };
enum class Mode { Full, Split };
enum class Choice { Auto, Manual };
enum class Route { ThroughVpn, Direct };

// A default Selection is Choice::Auto, the first enumerator, with no transport named.
struct Selection {
  Choice mode{};
  std::optional<Net> transport;
};
struct NodeChoice {
  Choice mode{};
  std::optional<std::string> nodeName;
};
struct Rule {
  std::string id, appPath, appName;
  Route mode{};
  bool enabled = false;
};
// vpnConfig stays a free-form Value because no record describes its inner shape, so reading a
// State also builds a generic tree for that part. The Full given to tunnelMode here is repeated in
// the field table below; keep the two equal.
struct State {
  std::string deviceId;
  std::optional<std::string> token, subscription, subscriptionEndsAt;
  Selection selectedTransport;
  NodeChoice selectedNode;
  std::optional<Value> vpnConfig;
  std::optional<Net> vpnConfigTransport, connectedTransport;
  std::optional<std::string> connectedNode;
  Mode tunnelMode = Mode::Full;
  std::vector<Rule> splitTunnelRules;
  bool catalogMigrated = false;
  std::optional<std::string> lastSessionCheckAt;
  Status connectionStatus{};
  std::optional<std::string> lastError;
};

struct Node {
  std::string name;
  std::optional<std::string> displayName, countryCode, city;
  std::optional<std::int64_t> score;
};
// The optional members let one type cover both outcomes of a probe: a latency for a healthy item,
// a failure reason for the others. endpoint and details are free-form trees, so every generated
// item mixes typed and generic reading.
struct Item {
  Node node;
  Net transport{};
  bool healthy = false;
  std::optional<std::int64_t> latencyMs;
  std::optional<std::string> failureReason;
  std::optional<Value> endpoint, details;
};
struct Connections {
  bool ok = false;
  std::optional<std::string> reason, error;
  std::vector<Item> items;
  std::optional<Value> meta;
};

}  // namespace

namespace kj = kivo::json;

// These specializations stand outside the unnamed namespace because a template may only be
// specialized in a namespace that encloses it. They must also come before the functions below,
// whose reads and writes use them.
template <>
struct kj::EnumTraits<Net> {
  static constexpr std::array<std::string_view, 4> names{"WG", "XRAY", "TUIC", "HYSTERIA2"};
};
template <>
struct kj::EnumTraits<Status> {
  static constexpr std::array<std::string_view, 4> names{"idle", "connecting", "connected",
                                                         "error"};
};
template <>
struct kj::EnumTraits<Mode> {
  static constexpr std::array<std::string_view, 2> names{"full", "split"};
};
template <>
struct kj::EnumTraits<Choice> {
  static constexpr std::array<std::string_view, 2> names{"auto", "manual"};
};
template <>
struct kj::EnumTraits<Route> {
  static constexpr std::array<std::string_view, 2> names{"throughVpn", "direct"};
};
template <>
struct kj::RecordTraits<Selection> {
  static constexpr std::string_view name = "Selection";
  // Each entry ties a JSON key to a pointer to member. The key is a separate string, so renaming a
  // member leaves the document's format unchanged.
  static constexpr auto fields = std::make_tuple(kj::field("mode", &Selection::mode),
                                                 kj::field("transport", &Selection::transport));
};
template <>
struct kj::RecordTraits<NodeChoice> {
  static constexpr std::string_view name = "NodeChoice";
  static constexpr auto fields = std::make_tuple(kj::field("mode", &NodeChoice::mode),
                                                 kj::field("nodeName", &NodeChoice::nodeName));
};
template <>
struct kj::RecordTraits<Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields =
      std::make_tuple(kj::field("id", &Rule::id), kj::field("appPath", &Rule::appPath),
                      kj::field("appName", &Rule::appName), kj::field("mode", &Rule::mode),
                      kj::field("enabled", &Rule::enabled));
};
template <>
struct kj::RecordTraits<State> {
  static constexpr std::string_view name = "State";
  // Six keys are listed with defaulted instead of field, and only tunnelMode names its fallback
  // value. state_document sets all six members to something other than their initial values.
  static constexpr auto fields = std::make_tuple(
      kj::field("deviceId", &State::deviceId), kj::field("token", &State::token),
      kj::defaulted("subscription", &State::subscription),
      kj::defaulted("subscriptionEndsAt", &State::subscriptionEndsAt),
      kj::field("selectedTransport", &State::selectedTransport),
      kj::field("selectedNode", &State::selectedNode), kj::field("vpnConfig", &State::vpnConfig),
      kj::field("vpnConfigTransport", &State::vpnConfigTransport),
      kj::defaulted("connectedTransport", &State::connectedTransport),
      kj::defaulted("connectedNode", &State::connectedNode),
      kj::defaulted("tunnelMode", &State::tunnelMode, Mode::Full),
      kj::field("splitTunnelRules", &State::splitTunnelRules),
      kj::defaulted("catalogMigrated", &State::catalogMigrated),
      kj::field("lastSessionCheckAt", &State::lastSessionCheckAt),
      kj::field("connectionStatus", &State::connectionStatus),
      kj::field("lastError", &State::lastError));
};
template <>
struct kj::RecordTraits<Node> {
  static constexpr std::string_view name = "Node";
  static constexpr auto fields =
      std::make_tuple(kj::field("name", &Node::name), kj::field("displayName", &Node::displayName),
                      kj::field("countryCode", &Node::countryCode), kj::field("city", &Node::city),
                      kj::field("score", &Node::score));
};
template <>
struct kj::RecordTraits<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::make_tuple(
      kj::field("node", &Item::node), kj::field("transport", &Item::transport),
      kj::field("healthy", &Item::healthy), kj::field("latencyMs", &Item::latencyMs),
      kj::field("failureReason", &Item::failureReason), kj::field("endpoint", &Item::endpoint),
      kj::field("details", &Item::details));
};
template <>
struct kj::RecordTraits<Connections> {
  static constexpr std::string_view name = "Connections";
  static constexpr auto fields = std::make_tuple(
      kj::field("ok", &Connections::ok), kj::field("reason", &Connections::reason),
      kj::field("error", &Connections::error), kj::field("items", &Connections::items),
      kj::field("meta", &Connections::meta));
};

namespace {

// A state file as the client writes it: pretty, with a connection configuration and four rules.
std::string state_document() {
  State s;
  s.deviceId = "5f0c6d4e-8a1b-4c2d-9e3f-7a6b5c4d3e2f";
  s.token = "eyJhbGciOiJIUzI1NiJ9.c2Vzc2lvbi10b2tlbi1mb3ItYmVuY2htYXJr.5mhBHqs5_DTLdINd9p5m7ZJ6";
  s.subscription = "premium";
  s.subscriptionEndsAt = "2026-01-31T23:59:59Z";
  s.selectedTransport = {Choice::Manual, Net::Xray};
  s.selectedNode = {Choice::Manual, "de-fra-01"};
  // The layout of this literal does not reach the measured text: it is parsed here and written
  // again with the rest of the state. It brings nested objects, arrays, integers and a fraction
  // (25.5) into the document.
  s.vpnConfig = Value::parse(R"({
    "server": {"host": "de-fra-01.example.net", "port": 443, "sni": "www.example.com",
               "fp": "chrome", "realityPublicKey": "Zx1bJ3cW0kq9y7VQmS2tPpH8rLdF6aN4uE5oGiTjKvc",
               "shortId": "6ba85179e30d4fc2"},
    "user": {"uuid": "0d9f3a52-1c7b-4e8a-b6d4-2f5e9c1a7b30", "email": "user@example.net"},
    "flow": "xtls-rprx-vision",
    "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
      {"type": "field", "outboundTag": "direct", "ip": ["geoip:private"]},
      {"type": "field", "outboundTag": "proxy", "network": "tcp,udp"}]},
    "dns": ["1.1.1.1", "8.8.8.8"], "mtu": 1400, "keepAlive": 25.5})");
  s.vpnConfigTransport = Net::Xray;
  s.connectedTransport = Net::Xray;
  s.connectedNode = "Frankfurt 01";
  s.tunnelMode = Mode::Split;
  // Each path holds single backslashes once compiled, and JSON has to escape them again: the three
  // in the first path take six characters in the text. The readers therefore have escapes to undo
  // here.
  const char* apps[][2] = {
      {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", "Firefox"},
      {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "Chrome"},
      {"C:\\Users\\user\\AppData\\Roaming\\Telegram Desktop\\Telegram.exe", "Telegram Desktop"},
      {"C:\\Program Files (x86)\\Steam\\steam.exe", "Steam"}};
  int n = 0;
  for (const auto& app : apps) {
    // The braces fill Rule by position, so its member order matters. Odd n gives Direct and n = 3
    // is disabled: rules 0 and 2 go through the VPN, 1 and 3 are direct, and only the last is off.
    s.splitTunnelRules.push_back(
        {"rule-" + std::to_string(n) + "-3f2e1d0c-b9a8-4766-8554-433221100ffe", app[0], app[1],
         n % 2 ? Route::Direct : Route::ThroughVpn, n != 3});
    ++n;
  }
  s.catalogMigrated = true;
  s.lastSessionCheckAt = "1765843200";
  // lastError is the one member left unset, so the document describes a connected client without
  // an error.
  s.connectionStatus = Status::Connected;
  return kj::write_pretty(s);
}

// A connection list as the back end sends it: compact, 200 items.
std::string connections_document() {
  Connections c;
  c.ok = true;
  const char* cities[] = {"Frankfurt", "Amsterdam", "Helsinki", "Warsaw", "Stockholm"};
  const char* countries[] = {"DE", "NL", "FI", "PL", "SE"};
  const Net nets[] = {Net::Xray, Net::Tuic, Net::Hysteria2, Net::Wg};
  // Everything derives from i, so each run measures the same text. City and country share i % 5
  // and stay paired, while the transport follows i % 4; the combination repeats every 20 items.
  for (int i = 0; i < 200; ++i) {
    Item item;
    item.node.name = std::string(countries[i % 5]) + "-node-" + std::to_string(i);
    item.node.displayName = std::string(cities[i % 5]) + " " + std::to_string(i);
    item.node.countryCode = countries[i % 5];
    item.node.city = cities[i % 5];
    // Falls from 1000 to 403 at i = 199, so it stays positive.
    item.node.score = 1000 - i * 3;
    item.transport = nets[i % 4];
    // Multiples of 7 fail, from 0 to 196: 29 unhealthy items and 171 healthy ones.
    item.healthy = i % 7 != 0;
    if (item.healthy) {
      item.latencyMs = 20 + i % 90;
    } else {
      item.failureReason = "probe timed out after 3000 ms";
    }
    // The assignment gives the optional a value before it is dereferenced on the next lines;
    // dereferencing an empty one is undefined.
    item.endpoint = Value::object();
    (*item.endpoint)["host"] = "n" + std::to_string(i) + ".example.net";
    (*item.endpoint)["port"] = 443 + i % 3;
    // Dividing by 100.0 keeps the fraction: i = 137 gives 0.37, where integer division would give
    // 0 for every item.
    item.details = Value::object();
    (*item.details)["load"] = (i % 100) / 100.0;
    (*item.details)["tags"] = Value::array({"fast", "p2p"});
    // item is rebuilt on each turn and not used after this, so moving it spares a copy of its
    // strings and trees.
    c.items.push_back(std::move(item));
  }
  // The count is written by hand and has to follow the loop's bound.
  c.meta = Value::parse(R"({"generatedAt": "2025-12-16T00:00:00Z", "count": 200})");
  return kj::write_compact(c);
}

// The text is built on the first call and kept until the program ends. The benchmarks call this
// before their timed loops, so building is not measured, and both readers get the same bytes
// however often the library reruns them.
const std::string& state_text() {
  static const std::string text = state_document();
  return text;
}
const std::string& connections_text() {
  static const std::string text = connections_document();
  return text;
}

// A rejected text marks the run as failed with the reader's message, so a mismatch between traits
// and document does not pass as a fast result. The result is destroyed at the end of each
// iteration, so freeing it is part of the time.
void BM_StateStrict(benchmark::State& st) {
  const std::string& text = state_text();
  for (auto _ : st) {
    auto r = kj::read_text<State>(text);
    if (!r) st.SkipWithError(r.error().c_str());
    // Makes the result count as used, so the optimizer cannot drop the read.
    benchmark::DoNotOptimize(r);
  }
  // Total bytes over all iterations, from which the library reports throughput: 1000 iterations
  // over 3000 bytes give 3,000,000. The product is unsigned because size() is, hence the cast.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
// Stops at the generic tree: no State is filled and no field is checked against a record, work
// that the strict side includes in its time. parse throws on malformed text, so there is no result
// to test.
void BM_StateNlohmann(benchmark::State& st) {
  const std::string& text = state_text();
  for (auto _ : st) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
// Goes through read_bytes where the state benchmark uses read_text, so the two strict figures
// measure different entry points as well as different documents.
void BM_ConnectionsStrict(benchmark::State& st) {
  const std::string& text = connections_text();
  for (auto _ : st) {
    auto r = kj::read_bytes<Connections>(text);
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
void BM_ConnectionsNlohmann(benchmark::State& st) {
  const std::string& text = connections_text();
  for (auto _ : st) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

// Registration happens during static initialization, before main runs. Each strict reader is
// followed by its nlohmann counterpart on the same text, which keeps the figures to compare next
// to each other.
BENCHMARK(BM_StateStrict);
BENCHMARK(BM_StateNlohmann);
BENCHMARK(BM_ConnectionsStrict);
BENCHMARK(BM_ConnectionsNlohmann);

}  // namespace

// Expands to the program's main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
