#pragma once
// What the client's tunnel control and state operations reach the system through. Every operation
// that touches a file, runs a tool, opens the pipe, waits or reads the registry takes one of
// these, so tests can hand in fakes.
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
#include "kivo/platform/data_protection.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/known_folders.hpp"
#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/net.hpp"
#include "kivo/platform/port_listeners.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/registry.hpp"
#include "kivo/platform/running_processes.hpp"
#include "kivo/platform/tools.hpp"
#include "kivo/platform/uuid.hpp"
#include "kivo/platform/visible_windows.hpp"

namespace kivo::client {

// How long one pipe exchange with the tunnel service may take.
inline constexpr std::chrono::milliseconds kPipeExchangeTimeout{30'000};
// The legacy local proxy's loopback ports (Xray's HTTP and SOCKS inbounds).
inline constexpr std::uint16_t kLegacyHttpPort = 10809;
inline constexpr std::uint16_t kLegacySocksPort = 10808;

// The connectivity-check address of the legacy proxy's probes (answers 204 with no content).
inline constexpr std::string_view kConnectivityCheckUrl =
    "https://connectivitycheck.gstatic.com/generate_204";

using PipeOpener = std::function<std::expected<std::unique_ptr<platform::PipeClient>, std::string>(
    std::string_view pipe_name)>;
// The process of a running Windows service (platform::service_process_id); none when it does not
// run or cannot be asked.
using ServiceProcessLookup = std::function<std::optional<std::uint32_t>(std::string_view name)>;
// The listening sockets that would take a connection to 127.0.0.1:<port>, with their processes.
using PortListenerQuery =
    std::function<std::expected<std::vector<platform::PortListener>, std::string>(
        std::uint16_t port)>;
// When a running process was created (platform::process_creation_time); error: there is no such
// process, or the system will not tell.
using ProcessStartQuery =
    std::function<std::expected<std::uint64_t, platform::CreationTimeError>(std::uint32_t pid)>;

struct TunnelContext {
  platform::ProcessRunner& runner;
  platform::ToolLocator& tools;
  platform::Clock& clock;
  platform::Sleeper& sleeper;
  platform::Environment& env;
  platform::KnownFolders& folders;
  platform::Registry& registry;
  platform::WindowList& windows;
  platform::ProcessList& processes;
  platform::DataProtector& protector;
  platform::UuidSource& uuids;
  // Opens the client's end of a pipe (platform::open_pipe_client_when_free, waiting
  // kPipeWaitForFree at most for a busy pipe's instance to come free). A pipe exchange runs on a
  // detached worker that keeps a copy of this function, so whatever it captures must stay valid
  // until the exchange ends.
  PipeOpener open_pipe;
  // Names the tunnel service's process, against which the pipe's server is checked (copied into
  // the pipe worker like open_pipe). Unset: only a server that runs as SYSTEM is taken.
  ServiceProcessLookup service_process_id;
  // Who listens on a loopback port (platform::loopback_port_listeners): the legacy proxy's ports
  // count as open only while the started Xray's own process listens on them.
  PortListenerQuery port_listeners;
  // With the pid, it tells the legacy Xray the client started from a process that was given its
  // id after it ended.
  ProcessStartQuery process_started;
  // The running client program, under whose folder its programs are looked for; none when the
  // system cannot tell.
  std::optional<std::filesystem::path> program_path;
  std::string pipe_name = std::string(platform::kTunnelServicePipeName);
  std::chrono::milliseconds pipe_timeout = kPipeExchangeTimeout;
  std::string connectivity_check_url = std::string(kConnectivityCheckUrl);
  // The legacy local proxy's loopback ports. The product always uses these; tests that start a
  // real Xray give free ones, so that two test runs on one machine never meet.
  std::uint16_t legacy_http_port = kLegacyHttpPort;
  std::uint16_t legacy_socks_port = kLegacySocksPort;
};

// The real system: process runner, System32 tools (PATH on POSIX), clock, environment, known
// folders, registry, windows, running processes, the user's data protection, system UUIDs, the real
// pipe and the TCP listener table, and the running program.
TunnelContext system_tunnel_context();

}  // namespace kivo::client
