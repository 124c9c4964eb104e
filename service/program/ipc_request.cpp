#include "kivo/json/json.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "program/program.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

namespace {

// The status reply to a client whose user did not connect the session that runs: the status's two
// keys, then this one. A client that knows it does not take that tunnel for its own connection;
// an older one skips the key.
struct OtherUsersStatus {
  TunnelState status = TunnelState::Connected;
  std::optional<std::string> message;
  bool connectedByOtherUser = true;
};

}  // namespace
}  // namespace kivo::service

template <>
struct kivo::json::RecordTraits<kivo::service::OtherUsersStatus> {
  using R = kivo::service::OtherUsersStatus;
  static constexpr std::string_view name = "TunnelStatus";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("status", &R::status), kivo::json::field("message", &R::message),
      kivo::json::field("connectedByOtherUser", &R::connectedByOtherUser));
};

namespace kivo::service {
namespace {

struct Reply {
  TunnelStatus status;
  bool other_users_session = false;
  bool stored_checked = false;
};

// Whether a "connected" belongs to a session another user connected.
bool marked_for(const TunnelStatus& status, const std::optional<std::string>& connected_by,
                std::string_view client_user) {
  return status.status == TunnelState::Connected && connected_by && *connected_by != client_user;
}

Reply answer(const IpcContext& ctx, std::string_view request_bytes,
             const ClientFileReader& read_as_client, std::string_view client_user,
             const std::atomic<bool>* stop_asked) {
  auto request = json::read_bytes<ServiceIpcRequest>(request_bytes);
  if (!request) {
    return {
        make_status(TunnelState::Error, "invalid service IPC request: " + echoed(request.error()))};
  }
  switch (request->command) {
    case ServiceCommand::Disconnect: {
      StatusAnswer done = ctx.ops.disconnect();
      return {std::move(done.status), false, done.recorded.has_value()};
    }
    case ServiceCommand::Status: {
      // A session nobody was recorded for (the command line's, an older service's) is everyone's,
      // as it always was.
      StatusAnswer found = ctx.ops.status();
      const bool other = marked_for(found.status, found.connected_by, client_user);
      return {std::move(found.status), other, found.recorded.has_value()};
    }
    case ServiceCommand::Connect:
      break;
  }
  if (!request->requestPath) {
    return {make_status(TunnelState::Error, "connect request is missing requestPath")};
  }
  // Any local user may name the file. Only a plain absolute path on a local drive is taken:
  // a network (\\server\share), device or verbatim (\\.\, \\?\, \??\) path could make the service
  // open a pipe of the caller's or authenticate to a host of the caller's choosing. The file is
  // then read only when the client itself may read it.
  const std::string& text = *request->requestPath;
  if (!platform::is_local_absolute_path(text)) {
    return {make_status(TunnelState::Error,
                        "connect request path must name a local file: " + echoed(text))};
  }
  const auto path = platform::path_from_utf8(text);
  const ConnectCaller client{
      [&read_as_client](const std::filesystem::path& p) {
        return read_as_client(p, kMaxRequestFileBytes);
      },
      true,
      std::string(client_user),
      stop_asked,
  };
  ConnectOutcome outcome = connect_guarded(ctx.ops, path, client);
  // What it stored is checked once it got as far as the session: a connect refused before left
  // the status stored for the running session as it was, and any local user may send one.
  const bool checked = outcome.replaced_session && outcome.recorded.has_value();
  if (!outcome.result) {
    ctx.ops.remove_wfp_objects();
    return {make_status(TunnelState::Error, outcome.result.error()), false, checked};
  }
  return {std::move(*outcome.result), false, checked};
}

std::string reply_line(const Reply& reply) {
  if (!reply.other_users_session) return status_line(fitted_status(reply.status));
  const OtherUsersStatus marked{reply.status.status, std::nullopt};
  // The key takes its room first; the message is cut to what is left.
  const std::size_t room = kMaxReplyBytes - (json::write_compact(marked).size() -
                                             status_line(TunnelStatus{marked.status, {}}).size());
  return json::write_compact(
      OtherUsersStatus{reply.status.status, fitted_status(reply.status, room).message});
}

std::string error_line(std::string_view what_failed) {
  return status_line(fitted_status(make_status(TunnelState::Error, exception_text(what_failed))));
}

}  // namespace

HandledRequest handle_ipc_request(const IpcContext& ctx, std::string_view request_bytes,
                                  const ClientFileReader& read_as_client,
                                  std::string_view client_user,
                                  const std::atomic<bool>* stop_asked) {
  try {
    // Whatever a message holds (probe diagnostics, a status stored by an older version), the
    // client reads one reply of kMaxReplyBytes.
    Reply reply = answer(ctx, request_bytes, read_as_client, client_user, stop_asked);
    return {reply_line(reply), reply.stored_checked};
  } catch (...) {
    // One bad request never ends the service.
    return {error_line("handle service IPC request")};
  }
}

RequestKind request_kind(std::string_view request_bytes) {
  try {
    auto request = json::read_bytes<ServiceIpcRequest>(request_bytes);
    if (!request) return RequestKind::Change;  // it takes its turn, where the handler answers it
    switch (request->command) {
      case ServiceCommand::Status:
        return RequestKind::Query;
      case ServiceCommand::Disconnect:
        return RequestKind::Disconnect;
      case ServiceCommand::Connect:
        break;
    }
  } catch (...) {
  }
  return RequestKind::Change;
}

std::optional<std::string> stored_status_reply(const IpcContext& ctx, std::string_view client_user,
                                               bool fresh) {
  try {
    // The status operation's own answer when nothing is stored, or when the folder is not the
    // service's own.
    std::optional<TunnelStatus> read;
    std::optional<TunnelSession> session;
    if (auto runtime = open_runtime_dir(ctx.runtime)) {
      read = read_status_file(*runtime);
      session = read_tunnel_session(*runtime);
    }
    TunnelStatus stored =
        read.value_or(make_status(TunnelState::Idle, "Kivo product tunnel service is idle"));
    if (stored.status == TunnelState::Connected) {
      // The change that runs removed the record before it took the session down.
      if (!session) return reply_line({session_not_running_status()});
      // Its engines may have gone since it was last checked.
      if (!fresh) return std::nullopt;
    }
    const bool other = marked_for(stored, session ? session->connectedBy : std::nullopt, client_user);
    return reply_line({std::move(stored), other});
  } catch (...) {
    return error_line("read the stored status");
  }
}

}  // namespace kivo::service
