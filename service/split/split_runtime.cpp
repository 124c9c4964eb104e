#include "split/split.hpp"

#include <chrono>
#include <system_error>

namespace kivo::service {
namespace {

constexpr std::chrono::milliseconds kAcceptPoll{20};
constexpr int kListenBacklog = 128;

// When no thread can be had the connection is closed with the dropped task.
void serve_apart(platform::Socket connection, const platform::SocketAddress& upstream,
                 platform::RedirectContextSource& redirects) {
  SplitWorkers::instance().run([c = std::move(connection), upstream, &redirects]() mutable {
    handle_redirected_connection(std::move(c), upstream, redirects);
  });
}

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

void split_accept_loop(platform::Socket listener, std::shared_ptr<std::atomic<bool>> stop,
                       platform::SocketAddress upstream,
                       platform::RedirectContextSource& redirects) {
  while (!stop->load()) {
    auto connection = platform::accept_connection(listener);
    if (connection) {
      serve_apart(std::move(*connection), upstream, redirects);
      continue;
    }
    switch (connection.error().kind) {
      case platform::AcceptError::Kind::WouldBlock:
        // Wakes as soon as a connection waits, and looks at the stop flag at least every 20 ms.
        if (!platform::wait_readable(listener, kAcceptPoll)) return;
        break;
      case platform::AcceptError::Kind::Transient:
        // A reset connection or a short supply of buffers or handles: go on after a pause.
        std::this_thread::sleep_for(kAcceptPoll);
        break;
      case platform::AcceptError::Kind::Fatal:
        return;
    }
  }
}

std::expected<SplitRedirectRuntime, std::string> split_redirect_listener(
    const platform::SocketAddress& upstream, platform::RedirectContextSource& redirects) {
  auto listener =
      platform::tcp_listen(platform::SocketAddress{"127.0.0.1", 0, false}, kListenBacklog);
  if (!listener)
    return std::unexpected("could not bind split redirect listener: " + listener.error());
  auto port = platform::local_port(*listener);
  if (!port) return std::unexpected(port.error());
  if (auto nb = platform::set_nonblocking(*listener, true); !nb) return std::unexpected(nb.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread accept_thread;
  try {
    accept_thread =
        std::thread(split_accept_loop, std::move(*listener), stop, upstream, std::ref(redirects));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("could not start split redirect accept thread: ") +
                           e.what());
  }
  return SplitRedirectRuntime(std::move(stop), std::move(accept_thread), *port);
}

void stop_split_runtime(platform::SplitDriverDevice& device) {
  clear_split_driver_policy(device);
  std::lock_guard lock(detail::split_runtime_lock());
  auto& slot = detail::split_runtime_slot();
  if (slot) {
    slot->stop();
    slot.reset();
  }
}

}  // namespace kivo::service
