/*
 * Runs the loopback listener that redirected connections arrive at, and keeps the process-wide
 * slot for the running split. The slot is guarded by one mutex, which callers take before they
 * touch it; that mutex is not recursive, so code already holding it must not call the functions
 * here that lock it.
 */
#include "kivo/platform/relay.hpp"
#include "split/split.hpp"

namespace kivo::service {
namespace {

constexpr int kListenBacklog = 128;

}  // namespace

namespace detail {
std::mutex& split_runtime_lock() {
  static std::mutex lock;
  return lock;
}
std::optional<SplitRedirectRuntime>& split_runtime_slot() {
  static std::optional<SplitRedirectRuntime> slot;
  return slot;
}
}  // namespace detail

// Port 0 lets the system pick a free port, which is read back afterwards for the policy. The
// upstream address and the check are copied into the handler, but redirects is held by reference
// and must outlive the listener.
std::expected<SplitRedirectRuntime, std::string> split_redirect_listener(
    const platform::SocketAddress& upstream, platform::RedirectContextSource& redirects,
    UpstreamCheck engine_runs) {
  auto listener = platform::start_relay_listener(
      platform::SocketAddress{"127.0.0.1", 0, false}, {.backlog = kListenBacklog},
      [upstream, &redirects, engine_runs](platform::RelayConnection& connection) {
        handle_redirected_connection(connection, upstream, redirects, engine_runs);
      });
  if (!listener) {
    return std::unexpected("could not bind split redirect listener: " + listener.error());
  }
  const std::uint16_t port = (*listener)->port();
  return SplitRedirectRuntime(std::move(*listener), port);
}

// The driver policy is cleared first, so applications are not still being sent to the listener
// while it closes. This happens even when the slot is empty.
void stop_split_runtime(const ServiceContext& ctx) {
  clear_split_driver_policy(ctx.split_device);
  std::lock_guard lock(detail::split_runtime_lock());
  auto& slot = detail::split_runtime_slot();
  if (slot) {
    slot->stop();
    slot.reset();
  }
}

std::optional<std::uint16_t> running_split_listener_port() {
  std::lock_guard lock(detail::split_runtime_lock());
  const auto& slot = detail::split_runtime_slot();
  if (!slot || !slot->running()) return std::nullopt;
  return slot->listenerPort;
}

}  // namespace kivo::service
