#pragma once
// The tunnel operations as the command line, the pipe handler and the service main see them, so
// those can be tested with a fake tunnel. The real one runs connect_product_tunnel and friends.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "kivo/service/context.hpp"
#include "kivo/service/records.hpp"

namespace kivo::service {

class TunnelOperations {
 public:
  virtual ~TunnelOperations() = default;
  // connect_product_tunnel: a "connected" status, or the failure text.
  virtual std::expected<TunnelStatus, std::string> connect(
      const std::filesystem::path& request_path) = 0;
  virtual TunnelStatus disconnect() = 0;
  virtual TunnelStatus status() = 0;
  // What a caller of a failed connect adds: removing the service's WFP objects (nothing when the
  // filtering engine does not open) and stopping the split redirect runtime.
  virtual void remove_wfp_objects() = 0;
  virtual void stop_split_runtime() = 0;
  virtual std::expected<void, std::string> stop_engines() = 0;
};

// The real operations over `ctx`, which must outlive them.
std::unique_ptr<TunnelOperations> system_tunnel_operations(const ServiceContext& ctx);

}  // namespace kivo::service
