// The record of the session a connect brought up, which a status judges it by.
#include "common/common.hpp"
#include "engines/engines.hpp"
#include "full_tunnel/full_tunnel.hpp"
#include "kivo/json/json.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "split/split.hpp"
#include "tunnel/tunnel.hpp"

// Derives which engines a connect started, stores that with mode, transport, user and split relay
// as one JSON file in the runtime directory, and reads it back or removes it. The traits come
// first because the JSON writer and reader instantiate them further down, the relay's before the
// session's that holds it. Recording comes after the start, whose status it passes through; ending
// a session stops the processes, restores routing and removes the records last.
template <>
struct kivo::json::RecordTraits<kivo::service::SplitRelayRecord> {
  static constexpr std::string_view name = "SplitRelayRecord";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("pid", &kivo::service::SplitRelayRecord::pid),
                      kivo::json::field("port", &kivo::service::SplitRelayRecord::port));
};

// The quoted names are the keys in the stored file, so renaming one changes what an already
// written record yields when it is read.
template <>
struct kivo::json::RecordTraits<kivo::service::TunnelSession> {
  static constexpr std::string_view name = "TunnelSession";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("tunnelMode", &kivo::service::TunnelSession::tunnelMode),
                      kivo::json::field("transport", &kivo::service::TunnelSession::transport),
                      kivo::json::field("engines", &kivo::service::TunnelSession::engines),
                      kivo::json::field("splitRelay", &kivo::service::TunnelSession::splitRelay),
                      kivo::json::field("connectedBy", &kivo::service::TunnelSession::connectedBy));
};

namespace kivo::service {
// Works out the engine stems from the request alone, without looking at processes. Mode "split"
// with " xray " gives just Xray, "split" with "tuic" gives just Tuic, and any other mode with
// "tuic" gives Xray followed by Tuic.
std::vector<std::string> session_engines(const ProductTunnelRequest& request) {
  std::vector<std::string> engines;
  const std::string transport = ascii_upper(request.transport);
  const bool split = request.tunnelMode == "split";
  // The split start trims the transport before it picks its Xray; the transport engine's start
  // does not.
  if (!split || ascii_upper(platform::trim(request.transport)) == "XRAY") {
    engines.emplace_back(engine_spec(EngineKind::Xray).stem);
  }
  if (split && !engines.empty()) return engines;
  if (transport == "TUIC") engines.emplace_back(engine_spec(EngineKind::Tuic).stem);
  if (transport == "HYSTERIA2") engines.emplace_back(engine_spec(EngineKind::Hysteria).stem);
  return engines;
}

std::expected<TunnelStatus, std::string> record_tunnel_session(const ServiceContext& ctx,
                                                               const platform::Directory& runtime,
                                                               const ProductTunnelRequest& request,
                                                               std::optional<std::string> user,
                                                               TunnelStatus started) {
  // The values are positional and must keep the order of the struct's members; the empty optional
  // is the relay, filled in below for split mode.
  TunnelSession session{request.tunnelMode, request.transport, session_engines(request),
                        std::nullopt, std::move(user)};
  // A default-constructed expected holds success, so outside split mode the write goes straight
  // ahead. A missing relay port turns it into an error, which skips the write and leaves through
  // the same message.
  std::expected<void, std::string> written;
  if (request.tunnelMode == "split") {
    if (auto port = running_split_listener_port()) {
      session.splitRelay = SplitRelayRecord{ctx.service_pid, *port};
    } else {
      written = std::unexpected(std::string("the split relay listener is not running"));
    }
  }
  if (written) written = runtime.write_atomic(kSessionFileName, json::write_compact(session));
  if (written) return started;
  return std::unexpected("could not record product tunnel session: " + written.error());
}

// A missing, unreadable or unparsable record all come back as nullopt, so the caller cannot tell
// them apart.
std::optional<TunnelSession> read_tunnel_session(const platform::Directory& runtime) {
  auto bytes = runtime.read(kSessionFileName);
  if (!bytes) return std::nullopt;
  auto session = json::read_bytes<TunnelSession>(*bytes);
  if (!session) return std::nullopt;
  return std::move(*session);
}

void end_tunnel_session(const ServiceContext& ctx, const RuntimeFolder& runtime) {
  stop_split_runtime(ctx);
  (void)stop_engines(ctx, runtime);
  restore_routing(ctx, runtime);
  // What stop_engines could not read or parse goes too: no pid file may outlive the session it
  // belonged to.
  if (runtime) remove_session_records(*runtime);
}

// Walks the whole engine table instead of the session's own list, so it needs no readable session
// record to work.
void remove_session_records(const platform::Directory& runtime) {
  for (const auto& engine : engine_table()) remove_engine_records(runtime, engine);
  (void)runtime.remove(kSessionFileName);
}

TunnelStatus session_not_running_status() {
  return make_status(TunnelState::Idle, "Kivo product tunnel process is not running");
}

void record_session_over(const platform::Directory& runtime) {
  // The stored status stays: should this process end before the connect is done, the next start
  // resumes the session it knew, as before the connect.
  (void)runtime.remove(kSessionFileName);
}

}  // namespace kivo::service
