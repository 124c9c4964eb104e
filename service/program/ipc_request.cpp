#include "program/program.hpp"

#include "kivo/json/json.hpp"
#include "kivo/platform/paths.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

namespace {

TunnelStatus answer(const IpcContext& ctx, std::string_view request_bytes) {
  auto request = json::read_bytes<ServiceIpcRequest>(request_bytes);
  if (!request) {
    return make_status(TunnelState::Error, "invalid service IPC request: " + request.error());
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
  // Any local user may name the file, and the service reads it with its own rights. A network
  // (\\server\share) or device (\\?\, \\.\) path would make the service open a remote file, and
  // so authenticate to a host of the caller's choosing; the client only ever names a local file.
  const std::string& text = *request->requestPath;
  if (text.size() >= 2 && (text[0] == '\\' || text[0] == '/') &&
      (text[1] == '\\' || text[1] == '/')) {
    return make_status(TunnelState::Error, "connect request path must name a local file: " + text);
  }
  const auto path = platform::path_from_utf8(text);
  auto connected = ctx.ops.connect(path);
  if (!connected) {
    // The split redirect runtime is left running here; only the command line's connect stops it.
    ctx.ops.remove_wfp_objects();
    TunnelStatus failed = make_status(TunnelState::Error, connected.error());
    (void)write_status_file(ctx.runtime, failed);
    return failed;
  }
  (void)persist_reconnect_request_path(ctx.runtime, path);
  (void)write_status_file(ctx.runtime, *connected);
  return *connected;
}

}  // namespace

std::string handle_ipc_request(const IpcContext& ctx, std::string_view request_bytes) {
  return status_line(answer(ctx, request_bytes));
}

}  // namespace kivo::service
