#pragma once
// What both builds' relay connections share: the set-up operation that a callback asks for, kept
// until the callback has returned (so an operation never finishes while the callback that asked
// for it still runs, and callbacks never nest), and the call of the finished operation's callback.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#include "kivo/platform/relay.hpp"

namespace kivo::platform::relay_detail {

inline constexpr std::size_t kMaxSetupBytes = 512;

class SetupRequests : public RelayConnection {
 public:
  void connect_upstream(const SocketAddress& upstream, Done done) override {
    done_ = std::move(done);
    op_ = Op::Connect;
    target_ = upstream;
  }
  void send_upstream(std::span<const std::uint8_t> bytes, Done done) override {
    done_ = std::move(done);
    op_ = Op::Send;
    setup_size_ = std::min(bytes.size(), kMaxSetupBytes + 1);
    if (setup_fits()) std::memcpy(setup_.data(), bytes.data(), setup_size_);
    setup_done_ = 0;
  }
  void receive_upstream(std::size_t count, Received done) override {
    received_ = std::move(done);
    op_ = Op::Receive;
    setup_size_ = count;
    setup_done_ = 0;
  }
  void relay() override { relaying_ = true; }

 protected:
  enum class Op { None, Connect, Send, Receive };

  // The accepted connection's handler; one that throws leaves the connection to be closed.
  void run_handler(const std::function<void(RelayConnection&)>& handler) {
    try {
      handler(*this);
    } catch (...) {
      op_ = Op::None;
      relaying_ = false;
    }
  }

  // Runs the callback of the finished operation; it may ask for the next one.
  void deliver(bool ok) {
    const Op op = std::exchange(op_, Op::None);
    try {
      if (op == Op::Receive) {
        auto received = std::move(received_);
        if (ok) {
          received(*this, std::span<const std::uint8_t>(setup_.data(), setup_size_));
        } else {
          received(*this, std::nullopt);
        }
      } else if (op != Op::None) {
        auto done = std::move(done_);
        done(*this, ok);
      }
    } catch (...) {
      op_ = Op::None;
      relaying_ = false;
    }
  }

  bool setup_fits() const { return setup_size_ <= kMaxSetupBytes; }

  Op op_ = Op::None;
  SocketAddress target_;
  Done done_;
  Received received_;
  std::array<std::uint8_t, kMaxSetupBytes> setup_{};
  std::size_t setup_size_ = 0;
  std::size_t setup_done_ = 0;
  bool relaying_ = false;
};

}  // namespace kivo::platform::relay_detail
