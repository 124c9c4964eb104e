#pragma once
// What every part of the service shares: the facilities it reaches the system through
// (ServiceContext, so tests hand in fakes), the error value of the driver, WFP and Wintun steps,
// the built-in network settings, and the small operations over Windows tools (captured output, a
// process check by id, other VPN clients in tasklist's output).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/platform/clock.hpp"
#include "kivo/platform/port_listeners.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/redirect_context.hpp"
#include "kivo/platform/routes.hpp"
#include "kivo/platform/service_manager.hpp"
#include "kivo/platform/split_device.hpp"
#include "kivo/platform/tools.hpp"
#include "kivo/platform/wfp.hpp"

namespace kivo::service {

// The loopback ports of the engines the service starts. The product always uses these; tests that
// start real engines give ports that are free, so that two test runs on one machine never meet.
struct EnginePorts {
  std::uint16_t split_socks = 18082;  // the split Xray engine's inbound "split-socks-in"
  std::uint16_t probe = 18089;        // Xray's HTTP inbound "probe-in"
  std::uint16_t tuic = 18108;         // the TUIC engine's SOCKS5 port
  std::uint16_t hysteria = 18109;     // the Hysteria2 engine's SOCKS5 port
};

// ------------------------------------------------------------------------------------------------
// What the service's operations reach the system through. Every operation that runs a tool,
// starts an engine, waits, talks to the split driver or the filtering engine takes one of these,
// so tests hand in fakes at the seam.

struct ServiceContext {
  platform::ProcessRunner& runner;
  platform::ToolLocator& tools;
  platform::Sleeper& sleeper;
  platform::Clock& clock;
  // The service runtime folder (runtime_dir()); every generated file lives here.
  std::filesystem::path runtime;
  // The listening sockets that would take a connection to 127.0.0.1:<port>, with their processes
  // (platform::loopback_port_listeners): an engine's port counts as open only while the engine's
  // own process is its one listener.
  std::function<std::expected<std::vector<platform::PortListener>, std::string>(std::uint16_t port)>
      port_listeners;
  // Image file name of a running process ("xray.exe"); none when there is no such process.
  std::function<std::optional<std::string>(std::uint32_t pid)> image_name;
  // When a running process was created (platform::process_creation_time); error: there is no
  // such process or the system will not tell. With the image name it tells an engine from a
  // process that reused its id.
  std::function<std::expected<std::uint64_t, platform::CreationTimeError>(std::uint32_t pid)>
      process_started;
  // The folder of the service program, where the engines are looked for (none when the system
  // cannot tell), and the current directory, which only stands in for a missing known folder.
  std::optional<std::filesystem::path> program_dir;
  std::filesystem::path current_dir;
  // Numeric address texts the system resolver gives for a host name, in its order; empty when the
  // look-up fails.
  std::function<std::vector<std::string>(std::string_view host)> resolve_host;
  // The IPv4 routing table.
  std::function<std::expected<std::vector<platform::Ipv4Route>, std::string>()> ipv4_routes;
  // The split callout driver's device and the service manager that starts its service.
  platform::SplitDriverDevice& split_device;
  platform::ServiceManager& services;
  // The redirect context of each connection the split listener accepts.
  platform::RedirectContextSource& redirects;
  // A session with the filtering engine; error: the status FwpmEngineOpen0 returned.
  std::function<std::expected<std::unique_ptr<platform::WfpEngine>, std::uint32_t>()>
      open_filter_engine;
  // The service's own process id, which the split driver's policy names.
  std::uint32_t service_pid = 0;
  // The engines' loopback ports.
  EnginePorts engine_ports{};
  // A connect's own: set while a disconnect waits for its turn (ConnectCaller::stop). Its waits
  // end early then and the connect fails with kConnectStoppedText.
  const std::atomic<bool>* connect_stop = nullptr;
};

// The failure of a connect stopped for a disconnect.
inline constexpr std::string_view kConnectStoppedText =
    "connect stopped: a disconnect was asked for before the tunnel was up";

// Whether the connect that runs on `ctx` was asked to stop.
bool connect_stop_asked(const ServiceContext& ctx);
// kConnectStoppedText once it was, so that a wait returns it as its failure.
std::expected<void, std::string> check_connect_stop(const ServiceContext& ctx);

// The text of the exception being handled (call it inside a catch block): "could not " and what
// failed, ": " and what the exception says.
std::string exception_text(std::string_view what_failed);

// ------------------------------------------------------------------------------------------------
// Running Windows tools and reading what they print.

// No tool run may hold the service longer than this: a tool still running then is ended with its
// whole tree and the run fails.
inline constexpr std::chrono::seconds kToolTimeout{30};

// Hidden, standard input the null device, the time-out; output captured.
platform::RunOptions captured_run();
// The same with standard output and standard error sent to the null device.
platform::RunOptions quiet_run();

// A tool's output as text: UTF-8 with invalid sequences replaced, white space trimmed at both ends.
std::string output_text(std::string_view bytes);

// Lines split at line feeds, a carriage return before a line feed dropped; a final line feed ends
// the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text);

// ASCII letters upper-cased, everything else kept.
std::string ascii_upper(std::string_view text);

// ------------------------------------------------------------------------------------------------
// Request texts echoed in messages. A message that repeats what a request said (its mode, its
// transport, a path, a reader's error that quotes it) keeps at most kEchoedChars characters of
// it, so that no request can make a reply, or a status stored for later replies, longer than a
// client reads.

inline constexpr std::size_t kEchoedChars = 256;

// At most `max_chars` characters of the UTF-8 text; a longer one is cut where a character begins
// and marked with "…" after them.
std::string cut_text(std::string_view text, std::size_t max_chars);

// The text as a message echoes it: cut_text at kEchoedChars.
std::string echoed(std::string_view text);

// ------------------------------------------------------------------------------------------------
// The error value of the split driver, WFP and Wintun operations: an upper-case snake-case code
// and a message. As a plain error text it reads "CODE: message".

struct CodedError {
  std::string code;
  std::string message;

  std::string text() const { return code + ": " + message; }
  friend bool operator==(const CodedError&, const CodedError&) = default;
};

}  // namespace kivo::service

namespace kivo::service::settings {

// ------------------------------------------------------------------------------------------------
// Built-in network settings of the tunnel service: the one place for every value the service has
// built in rather than reading it from a request. Group new settings by what uses them.

// --- The tunnel's own addresses -----------------------------------------------------------------
extern const std::string_view tunnel_gateway;         // the TUN gateway and adapter address
extern const std::string_view tunnel_mask;            // the adapter's mask
extern const std::string_view tunnel_gateway_prefix;  // the TUN inbound's gateway

// --- DNS and the back end: the TUN inbound, the DNS-over-HTTPS server, route exceptions --------
extern const std::string_view primary_dns_resolver;
extern const std::string_view secondary_dns_resolver;
// Host of the back end (the client's default API origin), always routed outside the tunnel.
extern const std::string_view control_plane_host;

// --- Full-tunnel route exceptions ---------------------------------------------------------------
// Host routes that restore_routing always deletes, whether or not the exception file lists them.
extern const std::array<std::string_view, 3> fixed_exception_addresses;
// Suffix of a public wildcard-DNS service: "1-2-3-4" + suffix names 1.2.3.4, so such a server host
// needs no look-up.
extern const std::string_view wildcard_dns_suffix;

// --- Full-tunnel probes: HTTPS addresses fetched through Xray's probe inbound -----------------
struct ProbeTarget {
  std::string_view label;           // short name in messages
  std::string_view host;            // host of the URL
  std::string_view pinned_address;  // IPv4 address curl uses for the host instead of a look-up
  std::string_view url;             // HTTPS on port 443
};
// Tried in this order: a content-delivery network's trace page, then a video site's
// connectivity check (204, empty body).
extern const std::array<ProbeTarget, 2> probe_targets;

}  // namespace kivo::service::settings

namespace kivo::service {

// ------------------------------------------------------------------------------------------------
// Small operations over Windows tools: captured output, a process check by id, and the look for
// other VPN clients in tasklist's CSV output.

// Runs the program hidden with null standard input and captures its output. None when it cannot
// be started, exits nonzero, or prints only white space; else standard output (lossy UTF-8),
// trimmed.
std::optional<std::string> run_hidden_output(const ServiceContext& ctx,
                                             const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

// tasklist /FI "PID eq <pid>" /FO CSV /NH; yes when it ran and its output holds the id.
bool process_is_running(const ServiceContext& ctx, std::uint32_t pid);

// Image names of other VPN clients in tasklist /FO CSV /NH output, as printed, first spelling of
// each only, in order of appearance.
std::vector<std::string> find_conflicting_vpn_processes(std::string_view tasklist_output);

// The first field of one CSV line of tasklist; none for an empty line, an empty unquoted field or
// an unclosed quote.
std::optional<std::string> first_csv_field(std::string_view line);

}  // namespace kivo::service
