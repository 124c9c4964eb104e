#include "program/program.hpp"

#include <optional>

namespace kivo::service {

using platform::PipeConnect;
using platform::PipeRead;
using platform::PipeWrite;

namespace {

// The request of one connection, or none when the connection ends without one.
std::optional<std::string> read_request(const PipeLoopContext& ctx,
                                        platform::PipeInstance& instance) {
  std::string last;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    PipeRead r = instance.read(kMaxRequestBytes);
    if (r.kind == PipeRead::Kind::Data && !r.bytes.empty()) return std::move(r.bytes);
    if (ctx.stop.load()) return std::nullopt;
    if (r.kind == PipeRead::Kind::Failed) return std::nullopt;
    // Nothing yet, or the first part of a message longer than the buffer: whatever the next
    // successful read brings is the request.
    last = std::move(r.bytes);
    ctx.sleeper.sleep_for(kIoPause);
  }
  if (!last.empty()) return last;
  return std::nullopt;
}

void write_reply(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                 std::string_view reply) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    PipeWrite w = instance.write(reply);
    if (w.kind == PipeWrite::Kind::Written && w.written == reply.size()) return;
    if (w.kind == PipeWrite::Kind::Failed) return;
    if (attempt + 1 < kWriteAttempts) ctx.sleeper.sleep_for(kIoPause);
  }
}

// Disconnecting discards a reply the client has not read yet, so give the client a bounded time
// to take it or to hang up first.
void wait_for_reply_taken(const PipeLoopContext& ctx, platform::PipeInstance& instance) {
  for (int attempt = 0; attempt < kHangUpAttempts; ++attempt) {
    if (!instance.reply_pending() || ctx.stop.load()) return;
    if (instance.read(kMaxRequestBytes).kind == PipeRead::Kind::Failed) return;
    ctx.sleeper.sleep_for(kIoPause);
  }
}

}  // namespace

void serve_pipe_client(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                       const RequestHandler& handle) {
  if (auto request = read_request(ctx, instance)) {
    std::string reply = handle(*request);
    request.reset();
    write_reply(ctx, instance, reply);
    wait_for_reply_taken(ctx, instance);
  }
  instance.disconnect();
}

void run_pipe_loop(const PipeLoopContext& ctx, const RequestHandler& handle) {
  while (!ctx.stop.load()) {
    auto instance = ctx.server.create_instance(kPipeBufferSize);
    if (!instance) {
      ctx.sleeper.sleep_for(kPipeRetryPause);
      continue;
    }
    bool connected = false;
    while (!ctx.stop.load()) {
      PipeConnect c = (*instance)->poll_connect();
      if (c == PipeConnect::Connected) {
        connected = true;
        break;
      }
      if (c == PipeConnect::Failed) break;
      ctx.sleeper.sleep_for(kConnectPollPause);
    }
    if (connected) serve_pipe_client(ctx, **instance, handle);
    // The instance closes here; the next one is made afresh.
  }
}

}  // namespace kivo::service
