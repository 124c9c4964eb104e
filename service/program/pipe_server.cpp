#include "program/program.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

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
    PipeRead r = instance.read(kMaxRequestBytes, kIoPause);
    if (r.kind == PipeRead::Kind::Data && !r.bytes.empty()) return std::move(r.bytes);
    if (ctx.stop.load()) return std::nullopt;
    if (r.kind == PipeRead::Kind::Failed) return std::nullopt;
    // Nothing within the pause, or the first part of a message longer than the buffer: whatever
    // the next successful read brings is the request.
    last = std::move(r.bytes);
  }
  if (!last.empty()) return last;
  return std::nullopt;
}

void write_reply(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                 std::string_view reply) {
  for (int attempt = 0; attempt < kWriteAttempts && !ctx.stop.load(); ++attempt) {
    PipeWrite w = instance.write(reply, kIoPause);
    if (w.kind == PipeWrite::Kind::Written && w.written == reply.size()) return;
    if (w.kind == PipeWrite::Kind::Failed) return;
  }
}

// Disconnecting discards a reply the client has not read yet, so give the client a bounded time
// to take it or to hang up first.
void wait_for_reply_taken(const PipeLoopContext& ctx, platform::PipeInstance& instance) {
  for (int attempt = 0; attempt < kHangUpAttempts && !ctx.stop.load(); ++attempt) {
    if (instance.wait_reply_taken(kIoPause)) return;
  }
}

// One connected client. With `turn`, the request waits for it, so that requests are handled one
// after another whatever the number of instances.
void serve_client(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                  const RequestHandler& handle, std::mutex* turn) {
  if (auto request = read_request(ctx, instance)) {
    std::optional<std::string> reply;
    {
      std::unique_lock<std::mutex> lock;
      if (turn != nullptr) lock = std::unique_lock(*turn);
      // The service is stopping: a request that waited for its turn is not started any more.
      if (!ctx.stop.load()) reply = handle(*request, instance);
    }
    request.reset();
    if (reply) {
      write_reply(ctx, instance, *reply);
      wait_for_reply_taken(ctx, instance);
    }
  }
  instance.disconnect();
}

// A fresh instance, tried again every 250 ms until one is made; none once the stop flag is set.
std::unique_ptr<platform::PipeInstance> fresh_instance(const PipeLoopContext& ctx) {
  while (!ctx.stop.load()) {
    auto made = ctx.server.create_instance(kPipeBufferSize);
    if (made) return std::move(*made);
    ctx.sleeper.sleep_for(kPipeRetryPause);
  }
  return nullptr;
}

// One instance after another on this thread, each replaced before it closes.
void serve_instances(const PipeLoopContext& ctx, const RequestHandler& handle, std::mutex* turn) {
  auto current = fresh_instance(ctx);
  while (current) {
    // Waits for a client or the stop, whichever comes first.
    if (current->wait_for_client() == PipeConnect::Connected) {
      serve_client(ctx, *current, handle, turn);
    }
    // The next instance exists before this one closes, so the name is never free for a moment
    // in which another process could create it with an access list of its own. Once the stop
    // flag is set there is none.
    auto next = fresh_instance(ctx);
    current = std::move(next);
  }
}

}  // namespace

void serve_pipe_client(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                       const RequestHandler& handle) {
  serve_client(ctx, instance, handle, nullptr);
}

void run_pipe_loop(const PipeLoopContext& ctx, const RequestHandler& handle) {
  if (ctx.instances <= 1) {
    serve_instances(ctx, handle, nullptr);
    return;
  }
  std::mutex turn;
  std::vector<std::thread> others;
  for (int i = 1; i < ctx.instances; ++i) {
    try {
      others.emplace_back(serve_instances, std::cref(ctx), std::cref(handle), &turn);
    } catch (const std::system_error&) {
      break;  // fewer instances at once, still served
    }
  }
  serve_instances(ctx, handle, &turn);
  for (auto& t : others) t.join();
}

}  // namespace kivo::service
