#pragma once
// What the service's operations reach the system through. Every operation that runs a tool,
// starts an engine or waits takes one of these, so tests can hand in fakes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/platform/clock.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/tools.hpp"

namespace kivo::service {

struct ServiceContext {
  platform::ProcessRunner& runner;
  platform::ToolLocator& tools;
  platform::Sleeper& sleeper;
  platform::Clock& clock;
  // The service runtime folder (runtime_dir()); every generated file lives here.
  std::filesystem::path runtime;
  // Opens a TCP connection to "host:port" and closes it (tcp_port_open unless a test replaces it).
  std::function<bool(std::string_view address)> port_open;
  // Image file name of a running process ("xray.exe"); none when there is no such process.
  std::function<std::optional<std::string>(std::uint32_t pid)> image_name;
  // Where engine programs are looked for: the folder of the service program (none when the
  // system cannot tell) and the current directory.
  std::optional<std::filesystem::path> program_dir;
  std::filesystem::path current_dir;
  // Numeric address texts the system resolver gives for a host name, in its order; empty when the
  // look-up fails. Unset: platform::resolve_host.
  std::function<std::vector<std::string>(std::string_view host)> resolve_host = {};
};

// The real system: process runner, System32 tools, clock, runtime_dir(), real sockets and process
// table, the running program's folder and the current directory.
ServiceContext system_service_context();

}  // namespace kivo::service
