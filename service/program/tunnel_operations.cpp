#include <exception>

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
  TunnelStatus disconnect() override { return disconnect_product_tunnel(ctx_); }
  StatusAnswer status() override { return product_tunnel_status(ctx_); }
  void remove_wfp_objects() override { (void)remove_service_wfp_objects(ctx_); }
  void stop_split_runtime() override { service::stop_split_runtime(ctx_); }
  std::expected<void, std::string> stop_engines() override {
    return service::stop_engines(ctx_, open_runtime_dir(ctx_.runtime));
  }

 private:
  const ServiceContext& ctx_;
};

}  // namespace

std::unique_ptr<TunnelOperations> system_tunnel_operations(const ServiceContext& ctx) {
  return std::make_unique<SystemTunnelOperations>(ctx);
}

std::string exception_text(std::string_view what_failed) {
  std::string text = "could not " + std::string(what_failed) + ": ";
  try {
    throw;
  } catch (const std::exception& e) {
    return text + e.what();
  } catch (...) {
    return text + "unexpected failure";
  }
}

ConnectOutcome connect_guarded(TunnelOperations& ops, const std::filesystem::path& request_path,
                               const ConnectCaller& caller) {
  try {
    return ops.connect(request_path, caller);
  } catch (...) {
    return {std::unexpected(exception_text("bring the product tunnel up")), true};
  }
}

RuntimeFolder connect_runtime(ConnectOutcome& outcome, const std::filesystem::path& runtime) {
  if (outcome.runtime) return std::move(*outcome.runtime);
  return create_runtime_dir(runtime);
}

}  // namespace kivo::service
