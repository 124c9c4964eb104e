/*
 * Sends the machine's IPv4 traffic into the tunnel interface and takes those routes away again.
 * configure_full_tunnel resolves the hosts that must stay outside, finds the physical default
 * route and the tunnel interface, adds the host routes, sets address and DNS, and adds two half
 * routes last. The two directions share one file, the exception record, which names the host
 * routes this service added. restore_routing works from that record and the current route table,
 * and so also serves after a set-up that stopped half-way. All changes are made by running Windows
 * tools.
 */
#include "full_tunnel/full_tunnel.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include "common/common.hpp"
#include "engines/engines.hpp"
#include "kivo/json/json.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/net.hpp"
#include "kivo/platform/paths.hpp"

// A route row as the exception record lists it.
template <>
struct kivo::json::RecordTraits<kivo::platform::Ipv4Route> {
  // These names are the keys of the rows in the record file, which a later run may read, so
  // changing one affects records already on disk.
  static constexpr std::string_view name = "Ipv4Route";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("destination", &kivo::platform::Ipv4Route::destination),
                      kivo::json::field("mask", &kivo::platform::Ipv4Route::mask),
                      kivo::json::field("gateway", &kivo::platform::Ipv4Route::gateway));
};

namespace kivo::service {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHostMask = "255.255.255.255";
constexpr std::string_view kHalfMask = "128.0.0.0";
constexpr std::string_view kMetric = "1";
// With 100 ms between tries this is 99 pauses, about 9.9 seconds plus the time the commands take.
constexpr int kIndexTries = 100;
// 29 pauses of 100 ms, so just under 3 seconds plus the commands.
constexpr int kVerifyTries = 30;

bool all_digits(std::string_view text) {
  // Without this an empty text would pass, and std::stoi throws on one.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number 0 to 255 as an IPv4 address part: no sign, no leading zero.
bool strict_octet(std::string_view text) {
  // The length limit comes before std::stoi, which throws on a number too large for int.
  if (!all_digits(text) || text.size() > 3) return false;
  // Some parsers read a leading zero as octal, so "010" could mean 8 to one tool and 10 to
  // another.
  if (text.size() > 1 && text[0] == '0') return false;
  return std::stoi(std::string(text)) <= 255;
}

// A number 0 to 255 in a dashed wildcard-DNS label: decimal digits after an optional plus sign.
bool dashed_octet(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (!all_digits(text)) return false;
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  // Leading zeros are gone by now, so "0007" passes as 7. The length is tested first to keep
  // std::stoi from overflowing on a long run of digits.
  return text.size() <= 3 && std::stoi(std::string(text)) <= 255;
}

// Empty parts are kept: "a--b" split at '-' gives "a", "" and "b", and an empty text gives one
// empty part. The parts are views into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool is_ipv4_text(std::string_view text) {
  auto parts = split(text, '.');
  // Since empty parts are kept, a trailing dot makes a fifth part and the text is refused.
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (!strict_octet(p)) return false;
  }
  return true;
}

// The words of a route command, program name first, as run_network_command expects them. Next hop
// and interface are those of the physical default route, which keeps traffic to this address out
// of the tunnel.
std::vector<std::string> exception_route(std::string_view address, const DefaultRoute& route) {
  return {"route",        "add", std::string(address), "mask",   std::string(kHostMask),
          route.next_hop, "if",  route.if_index,       "metric", std::string(kMetric)};
}

// The host routes added so far (and the one about to be), so that a set-up that fails or ends
// half-way leaves a record of every row it may have added, and of no row it did not add.
std::expected<void, std::string> record_exception_routes(
    const platform::Directory& runtime, std::span<const platform::Ipv4Route> rows) {
  // The full list replaces the file each time. An atomic write leaves either the old list or the
  // new one, so a set-up cut short here cannot leave half a record.
  auto written = runtime.write_atomic(
      kRouteExceptionsFile,
      json::write_compact(std::vector<platform::Ipv4Route>(rows.begin(), rows.end())));
  if (!written) {
    return std::unexpected("could not persist full tunnel route exceptions: " + written.error());
  }
  return {};
}

bool is_default_route(const platform::Ipv4Route& r) {
  return r.destination == "0.0.0.0" && r.mask == "0.0.0.0" && r.gateway != "0.0.0.0";
}

// The host routes the exception record names. This service's form lists each row it added. An
// older service's lists addresses only (and its restore took the fixed addresses as well); their
// rows are those in the table through a next hop of the default route, the only one that service
// added host routes through. Without the table such rows cannot be told from another's.
std::vector<platform::Ipv4Route> recorded_host_routes(
    const std::optional<std::string>& text,
    const std::optional<std::vector<platform::Ipv4Route>>& table) {
  if (!text) return {};
  // This service's form is tried first; an older list of plain strings does not read as rows and
  // falls through to the next form.
  if (auto rows = json::read_bytes<std::vector<platform::Ipv4Route>>(*text)) return *rows;
  auto addresses = json::read_bytes<std::vector<std::string>>(*text);
  if (!addresses || !table) return {};
  std::vector<std::string> listed;
  for (const auto& address : *addresses) push_unique(listed, address);
  for (auto fixed : settings::fixed_exception_addresses) push_unique(listed, fixed);
  std::vector<platform::Ipv4Route> rows;
  for (const auto& r : *table) {
    // Only a gateway that some default route in the table also uses can have been the next hop of
    // the older service's host routes.
    const bool physical = std::ranges::any_of(*table, [&](const platform::Ipv4Route& d) {
      return is_default_route(d) && d.gateway == r.gateway;
    });
    // All three must hold: the gateway of a default route, a single-host mask and a listed
    // address. A route to a listed address through another gateway is thus left alone.
    if (physical && r.mask == kHostMask &&
        std::ranges::find(listed, r.destination) != listed.end()) {
      rows.push_back(r);
    }
  }
  return rows;
}

// The counterpart of exception_route: here the gateway is the tunnel's own and the index that of
// the tunnel interface, so matching traffic goes into the tunnel.
std::vector<std::string> half_route(std::string_view destination, std::string_view if_index) {
  return {"route",
          "add",
          std::string(destination),
          "mask",
          std::string(kHalfMask),
          std::string(settings::tunnel_gateway),
          "if",
          std::string(if_index),
          "metric",
          std::string(kMetric)};
}

std::expected<DefaultRoute, std::string> query_default_route(const ServiceContext& ctx) {
  constexpr std::string_view kPrefix = "could not inspect Windows default route: ";
  auto run = ctx.runner.run(
      ctx.tools.locate("powershell"),
      {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(kDefaultRouteQuery)},
      captured_run());
  if (!run) return std::unexpected(std::string(kPrefix) + run.error());
  if (!run->status.success()) {
    // PowerShell's own error output is preferred; the exit status stands in when it printed none.
    std::string err = output_text(run->err);
    if (err.empty()) err = "powershell exited with " + platform::exit_status_text(run->status);
    return std::unexpected(std::string(kPrefix) + err);
  }
  auto route = parse_default_route(output_text(run->out));
  if (!route) {
    return std::unexpected(
        std::string("could not find Windows default route interface for VPN server exception"));
  }
  return *route;
}

// Polls until Windows lists the interface that Xray creates. It gives up early if the engine ends
// or a stop is asked for; otherwise the reason kept from the last try becomes the error.
std::expected<std::string, std::string> find_tun_interface_index(const ServiceContext& ctx,
                                                                 platform::ChildProcess& xray) {
  const auto& engine = engine_spec(EngineKind::Xray);
  std::string remembered;
  for (int attempt = 0; attempt < kIndexTries; ++attempt) {
    // The first try runs at once; the pause and the stop check come only between tries.
    if (attempt > 0) {
      if (auto asked = check_connect_stop(ctx); !asked) return std::unexpected(asked.error());
      ctx.sleeper.sleep_for(100ms);
    }
    // Checked before each listing, so an engine that died is reported with its exit status and
    // logs instead of as an interface that was not found.
    auto ended = xray.try_wait();
    if (!ended) {
      return std::unexpected("could not check Xray TUN interface startup: " + ended.error());
    }
    if (*ended) {
      return std::unexpected("Xray TUN engine exited before creating interface: " +
                             platform::exit_status_text(**ended) +
                             exit_suffix(ctx, engine.stdout_log, engine.stderr_log));
    }
    auto list = ctx.runner.run(ctx.tools.locate("route"), {"print"}, captured_run());
    if (!list) {
      // A failed listing is not final: the reason is kept and the next try may succeed.
      remembered = "could not inspect Windows interface list: " + list.error();
      continue;
    }
    if (auto index = xray_tunnel_interface_index(platform::utf8_lossy(list->out))) return *index;
    remembered = "could not find Xray Tunnel interface index";
  }
  return std::unexpected(remembered);
}

}  // namespace

// Keeps the order in which texts first came; a repeated text is dropped.
void push_unique(std::vector<std::string>& list, std::string_view text) {
  for (const auto& item : list) {
    if (item == text) return;
  }
  list.emplace_back(text);
}

// Gives nothing unless there are both a usable next hop and an interface index, so callers need no
// further check on either.
std::optional<DefaultRoute> parse_default_route(std::string_view output) {
  auto parsed = json::parse_value(output);
  if (!parsed) return std::nullopt;
  json::Value value = std::move(*parsed);
  // The output may be a single object or an array; of an array only the first item counts.
  if (value.is_array()) {
    if (value.empty()) return std::nullopt;
    value = value.front();
  }
  if (!value.is_object()) return std::nullopt;

  auto hop = value.find("NextHop");
  if (hop == value.end() || !hop->is_string()) return std::nullopt;
  std::string next_hop = hop->get<std::string>();
  if (next_hop.empty() || next_hop == "0.0.0.0") return std::nullopt;

  auto index = value.find("IfIndex");
  // Key lookup is case-sensitive, so both spellings are tried.
  if (index == value.end()) index = value.find("ifIndex");
  if (index == value.end()) return std::nullopt;
  std::string if_index;
  // The index may be a number or a string. It is kept as text because it is only passed on as a
  // word of the route command; a negative number or any other type is refused.
  if (index->is_number_unsigned()) {
    if_index = std::to_string(index->get<std::uint64_t>());
  } else if (index->is_number_integer() && index->get<std::int64_t>() >= 0) {
    if_index = std::to_string(index->get<std::int64_t>());
  } else if (index->is_string()) {
    if_index = index->get<std::string>();
  } else {
    return std::nullopt;
  }
  if (if_index.empty()) return std::nullopt;
  return DefaultRoute{std::move(next_hop), std::move(if_index)};
}

std::optional<std::string> xray_tunnel_interface_index(std::string_view route_print) {
  for (auto line : split_lines(route_print)) {
    if (line.find("Xray Tunnel") == std::string_view::npos) continue;
    // In the interface list the index stands before a run of dots: "  23......Xray Tunnel" gives
    // "23". A line without a dot is taken whole, fails the digit test because of the name in it,
    // and the search goes on.
    std::string_view head = line.substr(0, line.find('.'));
    std::string_view index = platform::trim(head);
    if (all_digits(index)) return std::string(index);
  }
  return std::nullopt;
}

// Tries three ways in turn: the host is already an IPv4 address, its label spells one out with
// dashes, or the resolver is asked. The first two need no DNS query.
std::optional<std::string> resolve_route_host_ipv4(const ServiceContext& ctx,
                                                   std::string_view host) {
  if (is_ipv4_text(host)) return std::string(host);

  std::string_view label = host;
  if (label.ends_with(settings::wildcard_dns_suffix)) {
    label.remove_suffix(settings::wildcard_dns_suffix.size());
  }
  // A label such as 10-20-30-40 becomes the same four numbers joined by dots. The suffix is
  // removed if present but is not required, so a bare dashed label is read the same way.
  auto parts = split(label, '-');
  if (parts.size() == 4 && dashed_octet(parts[0]) && dashed_octet(parts[1]) &&
      dashed_octet(parts[2]) && dashed_octet(parts[3])) {
    return std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]) + "." +
           std::string(parts[3]);
  }

  auto answer = ctx.resolve_host(host);
  for (const auto& address : answer) {
    // The first IPv4 answer is taken; others, such as IPv6 addresses, are passed over because the
    // routes here are IPv4 only.
    if (is_ipv4_text(address)) return address;
  }
  return std::nullopt;
}

// The first word names the program, which is looked up through the tool locator; the rest are
// passed as separate arguments.
std::expected<void, std::string> run_network_command(const ServiceContext& ctx,
                                                     const std::vector<std::string>& words) {
  if (words.empty()) return std::unexpected(std::string("empty network command"));
  const std::string& program = words.front();
  std::vector<std::string> args(words.begin() + 1, words.end());
  auto run = ctx.runner.run(ctx.tools.locate(program), args, captured_run());
  if (!run) return std::unexpected("could not run " + program + ": " + run.error());
  if (run->status.success()) return {};
  // The error text is taken from the error output, then from the normal output, and only if both
  // are empty from the exit status.
  std::string detail = output_text(run->err);
  if (detail.empty()) detail = output_text(run->out);
  if (detail.empty()) detail = program + " exited with " + platform::exit_status_text(run->status);
  return std::unexpected("full tunnel network command failed: " + detail);
}

// Polls the printed route table until both half routes show up. A route command that cannot be run
// ends the wait at once, unlike in find_tun_interface_index, where the next try follows.
std::expected<void, std::string> verify_full_tunnel_routes(const ServiceContext& ctx) {
  const auto gateway = settings::tunnel_gateway;
  for (int attempt = 0; attempt < kVerifyTries; ++attempt) {
    if (attempt > 0) {
      if (auto asked = check_connect_stop(ctx); !asked) return asked;
      ctx.sleeper.sleep_for(100ms);
    }
    auto low = ctx.runner.run(ctx.tools.locate("route"), {"print", "0.0.0.0"}, captured_run());
    if (!low)
      return std::unexpected("could not inspect full tunnel 0.0.0.0/1 route: " + low.error());
    auto high = ctx.runner.run(ctx.tools.locate("route"), {"print", "128.0.0.0"}, captured_run());
    if (!high) {
      return std::unexpected("could not inspect full tunnel 128.0.0.0/1 route: " + high.error());
    }
    std::string low_text = platform::utf8_lossy(low->out);
    std::string high_text = platform::utf8_lossy(high->out);
    bool low_ok = low_text.find("0.0.0.0") != std::string::npos &&
                  low_text.find("128.0.0.0") != std::string::npos &&
                  low_text.find(gateway) != std::string::npos;
    bool high_ok = high_text.find("128.0.0.0") != std::string::npos &&
                   high_text.find(gateway) != std::string::npos;
    if (low_ok && high_ok) {
      // Windows shows the routes before every stack uses them; give it a moment.
      ctx.sleeper.sleep_for(1200ms);
      return {};
    }
  }
  return std::unexpected(std::string("full tunnel routes did not become active"));
}

// Nothing is undone here when a step fails: the routes added so far stay, with their record, for
// restore_routing. The process must be the running Xray that creates the interface named by
// session_name.
std::expected<void, std::string> configure_full_tunnel(const ServiceContext& ctx,
                                                       const platform::Directory& runtime,
                                                       const ProductTunnelRequest& request,
                                                       std::string_view session_name,
                                                       platform::ChildProcess& xray) {
  auto server_host = config_server_host(request);
  if (!server_host) return std::unexpected(server_host.error());

  // Both names are resolved before any route changes, while lookups still take the machine's
  // normal path.
  std::vector<std::string> exceptions;
  auto server = resolve_route_host_ipv4(ctx, *server_host);
  if (!server) {
    return std::unexpected("could not resolve VPN server route host from " + echoed(*server_host));
  }
  exceptions.push_back(*server);
  auto control = resolve_route_host_ipv4(ctx, settings::control_plane_host);
  if (!control) {
    return std::unexpected("could not resolve Kivo control-plane route host from " +
                           std::string(settings::control_plane_host));
  }
  // Two of these may be the same address, and the table snapshot taken below would not show a row
  // added moments earlier, so duplicates have to go here.
  push_unique(exceptions, *control);
  push_unique(exceptions, settings::primary_dns_resolver);
  push_unique(exceptions, settings::secondary_dns_resolver);

  auto physical = query_default_route(ctx);
  if (!physical) return std::unexpected(physical.error());

  // Waits for the interface; its index is needed for the half routes further down.
  auto tun_index = find_tun_interface_index(ctx, xray);
  if (!tun_index) return std::unexpected(tun_index.error());

  // Each row is recorded before it is added, and dropped from the record again when route refused
  // it: restore_routing deletes exactly the rows of the record, gateway included, and never
  // another VPN's route to the same address. A row the table holds already is someone else's; it
  // serves the tunnel as it is, and is neither added nor recorded, whatever route would say of it.
  std::vector<platform::Ipv4Route> before;
  // If the table cannot be read, the list stays empty, and every address is then recorded and
  // added.
  if (auto table = ctx.ipv4_routes()) before = std::move(*table);
  std::vector<platform::Ipv4Route> rows;
  for (const auto& address : exceptions) {
    const platform::Ipv4Route row{address, std::string(kHostMask), physical->next_hop};
    if (std::ranges::find(before, row) != before.end()) continue;
    rows.push_back(row);
    if (auto recorded = record_exception_routes(runtime, rows); !recorded) return recorded;
    if (auto r = run_network_command(ctx, exception_route(address, *physical)); !r) {
      // The result of rewriting the record is ignored so that the caller gets the error from the
      // route command.
      rows.pop_back();
      (void)record_exception_routes(runtime, rows);
      return r;
    }
  }

  const std::string name = "name=" + std::string(session_name);
  // The address has to be set before the half routes, which name it as their gateway.
  if (auto r = run_network_command(
          ctx, {"netsh", "interface", "ip", "set", "address", name, "static",
                std::string(settings::tunnel_gateway), std::string(settings::tunnel_mask)});
      !r) {
    return r;
  }
  if (auto r = run_network_command(ctx, {"netsh", "interface", "ip", "set", "dns", name, "static",
                                         std::string(settings::primary_dns_resolver), "primary"});
      !r) {
    return r;
  }

  // The half routes come last. The host routes already keep the VPN server outside the tunnel;
  // without them the engine's own connection would be sent into the tunnel it carries.
  if (auto r = run_network_command(ctx, half_route("0.0.0.0", *tun_index)); !r) return r;
  if (auto r = run_network_command(ctx, half_route("128.0.0.0", *tun_index)); !r) return r;

  return verify_full_tunnel_routes(ctx);
}

// Reads the route table once and passes it on; an unreadable table is passed as no value, which is
// not the same as an empty one.
void restore_routing(const ServiceContext& ctx, const RuntimeFolder& runtime) {
  std::optional<std::vector<platform::Ipv4Route>> table;
  if (auto read = ctx.ipv4_routes()) table = std::move(*read);
  restore_routing(ctx, runtime, std::move(table));
}

void restore_routing(const ServiceContext& ctx, const RuntimeFolder& runtime,
                     std::optional<std::vector<platform::Ipv4Route>> table) {
  auto route = ctx.tools.locate("route");
  // Results are ignored on purpose: one failed delete must not keep the remaining routes from
  // being removed.
  auto quiet = [&](std::vector<std::string> args) {
    (void)ctx.runner.run(route, args, quiet_run());
  };
  auto delete_half = [&](std::string_view destination) {
    // Through our gateway only: another VPN's half routes are its own.
    quiet({"delete", std::string(destination), "mask", std::string(kHalfMask),
           std::string(settings::tunnel_gateway)});
  };

  // The record is read only from the service's own folder: one planted where the folder should be
  // could name any route of the machine, its default route among them.
  std::optional<std::string> record;
  if (runtime) {
    if (auto text = runtime->read(kRouteExceptionsFile)) record = std::move(*text);
  }
  // Worked out before the deletes, because an older record is matched against the table as it
  // stood.
  const std::vector<platform::Ipv4Route> rows = recorded_host_routes(record, table);
  auto delete_row = [&](const platform::Ipv4Route& r) {
    quiet({"delete", r.destination, "mask", r.mask, r.gateway});
  };
  // Called after the deletes on both paths, so a restore that is interrupted leaves the record for
  // the next one.
  auto remove_record = [&] {
    if (runtime) (void)runtime->remove(kRouteExceptionsFile);
  };

  if (!table) {
    // The table cannot be read: every command runs as if each route were there. Twice, so a
    // half route that was added more than once is gone too.
    for (int round = 0; round < 2; ++round) {
      delete_half("0.0.0.0");
      delete_half("128.0.0.0");
    }
    for (const auto& r : rows) delete_row(r);
    remove_record();
    return;
  }
  // Only the routes the table holds are deleted, so an idle service starts no tool at all.
  for (const auto& r : *table) {
    // Each matching row leads to one delete, so a half route listed twice is deleted twice.
    // Gateway and mask must both be ours.
    if (r.gateway == settings::tunnel_gateway && r.mask == kHalfMask &&
        (r.destination == "0.0.0.0" || r.destination == "128.0.0.0")) {
      delete_half(r.destination);
    }
  }
  for (const auto& r : rows) {
    // A recorded row that is no longer in the table is already gone and needs no command.
    if (std::ranges::find(*table, r) != table->end()) delete_row(r);
  }
  remove_record();
}

}  // namespace kivo::service
