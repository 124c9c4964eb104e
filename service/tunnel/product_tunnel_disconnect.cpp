#include "engines/engines.hpp"
#include "full_tunnel/full_tunnel.hpp"
#include "kivo/platform/files.hpp"
#include "preparation/preparation.hpp"
#include "split/split.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

StatusAnswer disconnect_product_tunnel(const ServiceContext& ctx) {
  // Nothing is to be resumed or judged after a disconnect, even when the rest fails. A folder that
  // is not the service's own is left as it is.
  const auto runtime = open_runtime_dir(ctx.runtime);
  if (runtime) {
    (void)runtime->remove(kReconnectPathFileName);
    (void)runtime->remove(kSessionFileName);
  }
  restore_routing(ctx, runtime);
  stop_split_runtime(ctx);
  TunnelStatus status = make_status(TunnelState::Idle, "Kivo product tunnel disconnected");
  if (auto stopped = stop_engines(ctx, runtime); !stopped) {
    status = make_status(TunnelState::Error, stopped.error());
  } else {
    // A filtering engine that will not open has nothing of ours to remove that we could reach.
    (void)remove_service_wfp_objects(ctx);
  }
  // Through the folder judged above; one that was not the service's own is made anew for it.
  auto recorded = write_status_file(runtime, ctx.runtime, status);
  return {std::move(status), std::nullopt, std::move(recorded)};
}

}  // namespace kivo::service
