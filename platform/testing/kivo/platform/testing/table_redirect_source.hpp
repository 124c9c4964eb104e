#pragma once
// Redirect contexts from a table: by the accepted connection's peer port (the client's own port),
// else a default. Lets loopback tests say where each "redirected" connection meant to go.
#include <map>
#include <mutex>
#include <optional>

#include "kivo/platform/redirect_context.hpp"

namespace kivo::platform::testing {

class TableRedirectSource final : public RedirectContextSource {
 public:
  void set_default(std::vector<std::uint8_t> context) {
    std::lock_guard lock(mutex_);
    default_ = std::move(context);
  }
  void set_for_peer(std::uint16_t peer_port, std::vector<std::uint8_t> context) {
    std::lock_guard lock(mutex_);
    by_peer_[peer_port] = std::move(context);
  }
  int queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

  std::expected<std::vector<std::uint8_t>, std::string> query(const Socket& accepted,
                                                              std::size_t) override {
    auto port = peer_port(accepted);
    std::lock_guard lock(mutex_);
    ++queries_;
    if (port) {
      auto it = by_peer_.find(*port);
      if (it != by_peer_.end()) return it->second;
    }
    if (default_) return *default_;
    return std::unexpected(std::string("no redirect context"));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> by_peer_;
  std::optional<std::vector<std::uint8_t>> default_;
  int queries_ = 0;
};

}  // namespace kivo::platform::testing
