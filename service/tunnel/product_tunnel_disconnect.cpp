#include "engines/engines.hpp"
#include "full_tunnel/full_tunnel.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/split_device.hpp"
#include "preparation/preparation.hpp"
#include "split/split.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

void remove_service_wfp_objects() {
  // An engine that will not open has nothing of ours to remove that we could reach.
  if (auto engine = open_wfp_engine()) remove_split_filters(**engine);
}

TunnelStatus disconnect_product_tunnel(const ServiceContext& ctx) {
  // Nothing is to be resumed after a disconnect, even when the rest fails.
  (void)platform::remove_file(ctx.runtime / kReconnectPathFileName);
  restore_routing(ctx);
  stop_split_runtime(platform::system_split_driver_device());
  if (auto stopped = stop_engines(ctx); !stopped) {
    return make_status(TunnelState::Error, stopped.error());
  }
  remove_service_wfp_objects();
  return make_status(TunnelState::Idle, "Kivo product tunnel disconnected");
}

}  // namespace kivo::service
