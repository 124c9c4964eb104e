#pragma once
// The loopback listener of the transparent split tunnel, its accept loop, and the process-wide
// slot that holds the running one.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kivo/platform/net.hpp"
#include "kivo/platform/redirect_context.hpp"
#include "kivo/platform/sockets.hpp"
#include "kivo/platform/split_device.hpp"

namespace kivo::service {

// A running listener. Destroying it stops it (stop flag set, accept thread joined); connections
// already being relayed run on until their peers close them.
class SplitRedirectRuntime {
 public:
  SplitRedirectRuntime() = default;
  SplitRedirectRuntime(std::shared_ptr<std::atomic<bool>> stop, std::thread accept_thread,
                       std::uint16_t listener_port)
      : stop_(std::move(stop)),
        accept_thread_(std::move(accept_thread)),
        listenerPort(listener_port) {}
  SplitRedirectRuntime(SplitRedirectRuntime&&) noexcept = default;
  SplitRedirectRuntime& operator=(SplitRedirectRuntime&& other) noexcept {
    if (this != &other) {
      stop();
      stop_ = std::move(other.stop_);
      accept_thread_ = std::move(other.accept_thread_);
      listenerPort = other.listenerPort;
    }
    return *this;
  }
  ~SplitRedirectRuntime() { stop(); }

  // Sets the stop flag and waits for the accept loop to end; the loop closes the listener.
  void stop() {
    if (stop_) stop_->store(true);
    if (accept_thread_.joinable()) accept_thread_.join();
  }
  bool running() const { return accept_thread_.joinable(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread accept_thread_;

 public:
  std::uint16_t listenerPort = 0;
};

// Binds 127.0.0.1 on a port of the system's choosing and starts the accept thread.
std::expected<SplitRedirectRuntime, std::string> split_redirect_listener(
    const platform::SocketAddress& upstream, platform::RedirectContextSource& redirects);

// The accept thread's body: serves each connection on a thread of its own until the stop flag is
// set or the listener fails for good; then closes the listener.
void split_accept_loop(platform::Socket listener, std::shared_ptr<std::atomic<bool>> stop,
                       platform::SocketAddress upstream,
                       platform::RedirectContextSource& redirects);

// Puts `runtime` in the process-wide slot, stopping the one that was there; `while_locked` runs
// before the lock is released and gives the result.
template <typename F>
auto store_split_runtime(SplitRedirectRuntime runtime, F&& while_locked);

// Clears the driver policy, then stops and removes the stored runtime. Never fails.
void stop_split_runtime(platform::SplitDriverDevice& device);

namespace detail {
std::mutex& split_runtime_lock();
std::optional<SplitRedirectRuntime>& split_runtime_slot();
}  // namespace detail

template <typename F>
auto store_split_runtime(SplitRedirectRuntime runtime, F&& while_locked) {
  std::lock_guard lock(detail::split_runtime_lock());
  auto& slot = detail::split_runtime_slot();
  if (slot) slot->stop();
  slot = std::move(runtime);
  return while_locked();
}

}  // namespace kivo::service
