#pragma once
// The service's pipe loop: one instance at a time, one request and one reply per connection,
// handled on the calling thread, until the stop flag is set.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kivo/platform/clock.hpp"
#include "kivo/platform/message_pipe.hpp"

namespace kivo::service {

inline constexpr std::size_t kPipeBufferSize = 65536;
inline constexpr std::size_t kMaxRequestBytes = 65536;
inline constexpr std::chrono::milliseconds kPipeRetryPause{250};
inline constexpr std::chrono::milliseconds kConnectPollPause{100};
inline constexpr int kReadAttempts = 250;
inline constexpr int kWriteAttempts = 250;
inline constexpr int kHangUpAttempts = 250;
inline constexpr std::chrono::milliseconds kIoPause{20};

// Turns one request message into one reply message.
using RequestHandler = std::function<std::string(std::string_view request)>;

struct PipeLoopContext {
  platform::PipeServer& server;
  platform::Sleeper& sleeper;
  const std::atomic<bool>& stop;
};

void run_pipe_loop(const PipeLoopContext& ctx, const RequestHandler& handle);

// One connected client: read its request, answer it, wait for it to hang up, disconnect.
void serve_pipe_client(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                       const RequestHandler& handle);

}  // namespace kivo::service
