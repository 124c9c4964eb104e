#include "program/program.hpp"

#include "engines/engines.hpp"
#include "kivo/platform/split_device.hpp"
#include "split/split.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

namespace {

class SystemTunnelOperations final : public TunnelOperations {
 public:
  explicit SystemTunnelOperations(const ServiceContext& ctx) : ctx_(ctx) {}

  std::expected<TunnelStatus, std::string> connect(
      const std::filesystem::path& request_path) override {
    return connect_product_tunnel(ctx_, request_path);
  }
  TunnelStatus disconnect() override { return disconnect_product_tunnel(ctx_); }
  TunnelStatus status() override { return product_tunnel_status(ctx_); }
  void remove_wfp_objects() override { remove_service_wfp_objects(); }
  void stop_split_runtime() override {
    service::stop_split_runtime(platform::system_split_driver_device());
  }
  std::expected<void, std::string> stop_engines() override { return service::stop_engines(ctx_); }

 private:
  const ServiceContext& ctx_;
};

}  // namespace

std::unique_ptr<TunnelOperations> system_tunnel_operations(const ServiceContext& ctx) {
  return std::make_unique<SystemTunnelOperations>(ctx);
}

}  // namespace kivo::service
