/*
 * Carries the service's tunnel operations out against one service context, behind the
 * TunnelOperations interface. The factory hands out the implementation as that interface, so
 * callers never see the concrete class. Connects can go through a guard that turns an exception
 * into an ordinary failed outcome.
 */
#include "engines/engines.hpp"
#include "preparation/preparation.hpp"
#include "program/program.hpp"
#include "split/split.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

namespace {

class SystemTunnelOperations final : public TunnelOperations {
 public:
  explicit SystemTunnelOperations(const ServiceContext& ctx) : ctx_(ctx) {}

  ConnectOutcome connect(const std::filesystem::path& request_path,
                         const ConnectCaller& caller) override {
    return connect_product_tunnel(ctx_, request_path, caller);
  }
  StatusAnswer disconnect() override { return disconnect_product_tunnel(ctx_); }
  StatusAnswer status() override { return product_tunnel_status(ctx_); }
  void remove_wfp_objects() override { (void)remove_service_wfp_objects(ctx_); }
  // The qualifier is needed: inside the class the bare name finds this member, which takes no
  // argument.
  void stop_split_runtime() override { service::stop_split_runtime(ctx_); }
  std::expected<void, std::string> stop_engines() override {
    return service::stop_engines(ctx_, open_runtime_dir(ctx_.runtime));
  }

 private:
  // Held by reference, so the context must outlive the object the factory returns.
  const ServiceContext& ctx_;
};

}  // namespace

std::unique_ptr<TunnelOperations> system_tunnel_operations(const ServiceContext& ctx) {
  return std::make_unique<SystemTunnelOperations>(ctx);
}

ConnectOutcome connect_guarded(TunnelOperations& ops, const std::filesystem::path& request_path,
                               const ConnectCaller& caller) {
  try {
    return ops.connect(request_path, caller);
  } catch (...) {
    // The text is built once and fills both error results, with false between them.
    const std::string failed = exception_text("bring the product tunnel up");
    return {std::unexpected(failed), false, std::unexpected(failed)};
  }
}

}  // namespace kivo::service
