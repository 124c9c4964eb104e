/*
 * Binds the service to the real system and holds small helpers for running tools and reading their
 * output. The context is assembled once, from platform functions and process-wide objects, and
 * each caller then shares the same constant instance. The helpers keep no state: one pair prepares
 * run options, the others turn raw output into text and lines.
 */
#include <system_error>

#include "common/common.hpp"
#include "engines/engines.hpp"
#include "kivo/platform/net.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/port_listeners.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {
namespace {

// Passes port 0 because only the addresses are wanted. A failed look-up gives an empty list, so
// callers cannot tell it from an answer without addresses.
std::vector<std::string> system_resolve(std::string_view host) {
  std::vector<std::string> out;
  if (auto answer = platform::resolve_host(host, 0)) {
    for (const auto& address : *answer) out.push_back(address.ip);
  }
  return out;
}

ServiceContext make_system_context() {
  std::error_code ec;
  // The error_code form does not throw; on failure the context gets an empty current directory.
  auto cwd = std::filesystem::current_path(ec);
  std::optional<std::filesystem::path> program_dir;
  if (auto exe = platform::current_executable_path()) program_dir = exe->parent_path();
  const std::filesystem::path runtime = runtime_dir();
  // The POSIX build's stand-in driver keeps its policy beside the service's files.
  static const auto device =
      platform::open_system_split_driver_device(runtime / "split-driver-standin.policy");
  // The context stores a reference to the device, not ownership. The static above keeps the device
  // alive after this function returns.
  return ServiceContext{
      .runner = platform::system_process_runner(),
      .tools = platform::system_tools(),
      .sleeper = platform::system_sleeper(),
      .clock = platform::system_clock(),
      .runtime = runtime,
      .port_listeners = platform::loopback_port_listeners,
      .image_name = platform::process_image_name,
      .program_dir = std::move(program_dir),
      .current_dir = ec ? std::filesystem::path() : cwd,
      .resolve_host = system_resolve,
      .ipv4_routes = platform::ipv4_routes,
      .split_device = *device,
      .services = platform::system_service_manager(),
      .redirects = platform::system_redirect_context_source(),
      .open_filter_engine = platform::open_filter_engine,
      .service_pid = platform::current_process_id(),
  };
}

}  // namespace

const ServiceContext& system_service_context() {
  // Built on the first call, and C++ makes that initialisation thread-safe. The current directory
  // is therefore the one at that moment; later changes are not seen.
  static const ServiceContext context = make_system_context();
  return context;
}

platform::RunOptions captured_run() {
  platform::RunOptions options;
  options.stdin_mode = platform::StdinMode::Null;
  options.output = platform::OutputMode::Capture;
  options.hidden = true;
  options.timeout = kToolTimeout;
  return options;
}

platform::RunOptions quiet_run() {
  // Starts from the captured options so that the time-out, null input and hidden window stay the
  // same for both.
  platform::RunOptions options = captured_run();
  options.output = platform::OutputMode::Discard;
  return options;
}

std::string output_text(std::string_view bytes) {
  // Invalid bytes are replaced before trimming, so the trim works on valid UTF-8.
  return std::string(platform::trim(platform::utf8_lossy(bytes)));
}

// The views point into the given text, which must outlive them. "a\r\n\nb\n" gives "a", an empty
// line and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A carriage return at the very end of the text, with no line feed after it, is kept.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The explicit range is independent of the locale and leaves the bytes of multi-byte UTF-8
    // characters alone.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace kivo::service
