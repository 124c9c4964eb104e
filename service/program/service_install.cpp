// Registering and removing the Windows service with sc.exe.
#include "kivo/platform/paths.hpp"
#include "program/program.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

namespace {

// sc.exe's messages belong to whoever runs us, so it keeps our standard handles.
std::expected<void, std::string> run_sc(const CliContext& ctx, std::string_view verb,
                                        const std::vector<std::string>& args) {
  platform::RunOptions options = quiet_run();
  options.stdin_mode = platform::StdinMode::Inherit;
  options.output = platform::OutputMode::Inherit;
  auto ran = ctx.service.runner.run(ctx.service.tools.locate("sc.exe"), args, options);
  if (!ran) {
    return std::unexpected("could not run sc.exe " + std::string(verb) + ": " + ran.error());
  }
  if (!ran->status.success()) {
    return std::unexpected("sc.exe " + std::string(verb) + " exited with " +
                           platform::exit_status_text(ran->status));
  }
  return {};
}

}  // namespace

std::expected<TunnelStatus, std::string> install_service(const CliContext& ctx) {
  auto exe = ctx.executable_path();
  if (!exe) return std::unexpected("could not locate service executable: " + exe.error());
  // The runtime folder is made now, with its protected access list, while an administrator is
  // at hand: left to the first connect, another user could plant it and hold it open first, so
  // that it could be neither used nor moved aside and every connect would fail. One that cannot
  // be made is reported before the service is registered.
  if (auto folder = create_runtime_dir(ctx.service.runtime); !folder) {
    return std::unexpected("could not create product tunnel runtime dir: " + folder.error());
  }
  // One argument, quotes included: sc.exe stores it as the service's command line.
  std::string bin_path = "\"" + platform::path_to_utf8(*exe) + "\" run-service";
  auto ran = run_sc(ctx, "create",
                    {"create", std::string(kServiceName), "binPath=", bin_path, "start=", "demand",
                     "DisplayName=", std::string(kServiceDisplayName)});
  if (!ran) return std::unexpected(ran.error());
  return make_status(TunnelState::Idle, "Kivo tunnel service installed");
}

std::expected<TunnelStatus, std::string> uninstall_service(const CliContext& ctx) {
  auto ran = run_sc(ctx, "delete", {"delete", std::string(kServiceName)});
  if (!ran) return std::unexpected(ran.error());
  return make_status(TunnelState::Idle, "Kivo tunnel service uninstalled");
}

}  // namespace kivo::service
