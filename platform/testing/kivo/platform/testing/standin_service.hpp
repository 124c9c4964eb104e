#pragma once
// The POSIX build's tunnel service on its stand-ins, for tests that run the real service program:
// the stand-in engines, the stand-in Windows tools first on PATH, and every file they keep in the
// test's own folder.
#ifndef _WIN32
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::platform::testing {

// Sets the service's environment: ProgramData and the stand-ins' state under `dir`, which also
// names the run whose processes alone the stand-in tools see (KIVO_STANDIN_RUN), the engines and
// tools of the build folder `build`, and a physical default route (127.0.0.1 on interface 7) that
// full mode keeps its host routes on. Variables that change a stand-in's behaviour are unset.
inline void use_standin_service(const std::filesystem::path& build,
                                const std::filesystem::path& dir,
                                std::string_view engine_lifetime_seconds = "60") {
  auto set = [](std::string_view name, const std::filesystem::path& value) {
    set_env(name, path_to_utf8(value));
  };
  set("ProgramData", dir / "ProgramData");
  set("KIVO_XRAY_PATH", build / "standins" / "xray.exe");
  set("KIVO_TUIC_PATH", build / "standins" / "tuic.exe");
  set("KIVO_HYSTERIA_PATH", build / "standins" / "hysteria.exe");
  set("KIVO_STANDIN_RUN", dir);
  set("KIVO_STANDIN_ROUTE_STATE", dir / "routes.txt");
  set("KIVO_STANDIN_SC_LOG", dir / "sc.log");
  set("KIVO_STANDIN_SCRIPT", dir / "tools.script");
  set_env("KIVO_STANDIN_LIFETIME", engine_lifetime_seconds);
  for (const char* name : {"KIVO_STANDIN_XRAY", "KIVO_STANDIN_TUIC", "KIVO_STANDIN_HYSTERIA",
                           "KIVO_STANDIN_NET_EXIT", "KIVO_STANDIN_SC_EXIT", "KIVO_WINTUN_DLL_PATH",
                           "KIVO_ENABLE_LEGACY_PROXY"}) {
    unset_env(name);
  }
  (void)write_file_atomic(dir / "tools.script",
                          "prefix powershell\n"
                          "out {\"NextHop\":\"127.0.0.1\",\"ifIndex\":7}\n");
  set_env("PATH", path_to_utf8(build / "service-standins") + ":" +
                      path_to_utf8(build / "standin-tools") + ":" +
                      path_to_utf8(build / "testing" / "tools" / "bin") + ":" +
                      get_env_utf8("PATH").value_or(""));
}

// Starts `kivo-tunnel-service run-service` with its output in `dir`/service-stdout.log and
// service-stderr.log.
inline std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_standin_service(
    const std::filesystem::path& build, const std::filesystem::path& dir) {
  RunOptions options;
  options.output = OutputMode::Files;
  options.stdout_file = dir / "service-stdout.log";
  options.stderr_file = dir / "service-stderr.log";
  return system_process_runner().spawn(build / "service" / "kivo-tunnel-service", {"run-service"},
                                       options);
}

}  // namespace kivo::platform::testing
#endif
