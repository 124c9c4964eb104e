#include "engines/engines.hpp"
#include "full_tunnel/full_tunnel.hpp"
#include "kivo/platform/files.hpp"
#include "preparation/preparation.hpp"
#include "split/split.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

TunnelStatus disconnect_product_tunnel(const ServiceContext& ctx) {
  // Nothing is to be resumed or judged after a disconnect, even when the rest fails. A folder that
  // is not the service's own is left as it is.
  const auto runtime = open_runtime_dir(ctx.runtime);
  if (runtime) {
    (void)runtime->remove(kReconnectPathFileName);
    (void)runtime->remove(kSessionFileName);
  }
  restore_routing(ctx, runtime);
  stop_split_runtime(ctx);
  if (auto stopped = stop_engines(ctx, runtime); !stopped) {
    return make_status(TunnelState::Error, stopped.error());
  }
  // A filtering engine that will not open has nothing of ours to remove that we could reach.
  (void)remove_service_wfp_objects(ctx);
  return make_status(TunnelState::Idle, "Kivo product tunnel disconnected");
}

}  // namespace kivo::service
