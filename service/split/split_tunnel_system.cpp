// The split start on the system's own device, service manager, redirect contexts and WFP.
#include "kivo/platform/process.hpp"
#include "preparation/preparation.hpp"
#include "split/split.hpp"

namespace kivo::service {

SplitContext system_split_context(const ServiceContext& service) {
  return SplitContext{
      service,
      platform::system_split_driver_device(),
      platform::system_service_manager(),
      platform::system_redirect_context_source(),
      []() -> std::expected<void, std::string> {
        auto engine = open_wfp_engine();
        if (!engine) return std::unexpected(engine.error().message);
        remove_split_filters(**engine);
        return {};  // the engine closes as its handle goes
      },
      platform::current_process_id(),
  };
}

std::expected<TunnelStatus, std::string> start_transparent_split(
    const ServiceContext& ctx, const ProductTunnelRequest& request) {
  return start_transparent_split(system_split_context(ctx), request);
}

}  // namespace kivo::service
