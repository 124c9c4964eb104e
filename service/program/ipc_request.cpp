#include "kivo/json/json.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "program/program.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

namespace {

TunnelStatus answer(const IpcContext& ctx, std::string_view request_bytes,
                    const ClientFileReader& read_as_client) {
  auto request = json::read_bytes<ServiceIpcRequest>(request_bytes);
  if (!request) {
    return make_status(TunnelState::Error,
                       "invalid service IPC request: " + echoed(request.error()));
  }
  switch (request->command) {
    case ServiceCommand::Disconnect: {
      TunnelStatus status = ctx.ops.disconnect();
      (void)write_status_file(ctx.runtime, status);
      return status;
    }
    case ServiceCommand::Status:
      return ctx.ops.status();
    case ServiceCommand::Connect:
      break;
  }
  if (!request->requestPath) {
    return make_status(TunnelState::Error, "connect request is missing requestPath");
  }
  // Any local user may name the file. Only a plain absolute path on a local drive is taken:
  // a network (\\server\share), device or verbatim (\\.\, \\?\, \??\) path could make the service
  // open a pipe of the caller's or authenticate to a host of the caller's choosing. The file is
  // then read only when the client itself may read it.
  const std::string& text = *request->requestPath;
  if (!platform::is_local_absolute_path(text)) {
    return make_status(TunnelState::Error,
                       "connect request path must name a local file: " + echoed(text));
  }
  const auto path = platform::path_from_utf8(text);
  const ConnectCaller client{
      [&read_as_client](const std::filesystem::path& p) {
        return read_as_client(p, kMaxRequestFileBytes);
      },
      true,
      {},
  };
  auto [connected, replaced] = connect_guarded(ctx.ops, path, client);
  if (!connected) {
    // A connect that failed after touching the earlier session has ended it, split redirect and
    // all; one refused before left it running, and the status stored for it stays: any local user
    // may send a request that is refused, and the next service start must still resume the tunnel.
    ctx.ops.remove_wfp_objects();
    TunnelStatus failed = make_status(TunnelState::Error, connected.error());
    if (replaced) (void)write_status_file(ctx.runtime, failed);
    return failed;
  }
  (void)persist_reconnect_request_path(ctx.runtime, path);
  (void)write_status_file(ctx.runtime, *connected);
  return *connected;
}

}  // namespace

std::string handle_ipc_request(const IpcContext& ctx, std::string_view request_bytes,
                               const ClientFileReader& read_as_client) {
  try {
    // Whatever a message holds (probe diagnostics, a status stored by an older version), the
    // client reads one reply of kMaxReplyBytes.
    return status_line(fitted_status(answer(ctx, request_bytes, read_as_client)));
  } catch (...) {
    // One bad request never ends the service.
    return status_line(fitted_status(
        make_status(TunnelState::Error, exception_text("handle service IPC request"))));
  }
}

bool is_status_request(std::string_view request_bytes) {
  try {
    auto request = json::read_bytes<ServiceIpcRequest>(request_bytes);
    return request && request->command == ServiceCommand::Status;
  } catch (...) {
    return false;  // it takes its turn, where the handler answers it
  }
}

bool stored_checked_status(std::string_view request_bytes, std::string_view reply) {
  try {
    auto request = json::read_bytes<ServiceIpcRequest>(request_bytes);
    if (!request) return false;
    if (request->command == ServiceCommand::Disconnect) return true;
    if (request->command != ServiceCommand::Connect) return false;
    auto status = json::read_text<TunnelStatus>(reply);
    return status && status->status == TunnelState::Connected;
  } catch (...) {
    return false;  // the next status runs its checks
  }
}

std::string stored_status_reply(const IpcContext& ctx) {
  try {
    // The status operation's own answer when nothing is stored.
    const TunnelStatus stored =
        read_status_file(ctx.runtime)
            .value_or(make_status(TunnelState::Idle, "Kivo product tunnel service is idle"));
    return status_line(fitted_status(stored));
  } catch (...) {
    return status_line(
        fitted_status(make_status(TunnelState::Error, exception_text("read the stored status"))));
  }
}

}  // namespace kivo::service
