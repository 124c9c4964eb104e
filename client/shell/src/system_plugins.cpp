/*
 * Builds the opener, process and updater plug-ins on the real system services. The process plug-in
 * and the updater share one ProcessControl, so both close the web view through the same hooks.
 */
#include "kivo/platform/console.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/shell/plugins.hpp"
#include "kivo/shell/system.hpp"

namespace kivo::shell {

std::vector<std::shared_ptr<Plugin>> system_plugins(std::string root_certificates) {
  UpdaterDeps deps;
  // The closure owns the certificates because the updater calls it later, in setup, when the
  // parameter is gone.
  deps.make_fetcher = [roots = std::move(root_certificates)](const std::string& user_agent) {
    return make_https_fetcher(roots, user_agent);
  };
  deps.launch = &launch_with_system;
  deps.process = &system_process_control();
  deps.temp_root = temporary_folder();
  deps.own_args = platform::command_line_words();
  // Drops the program's own name and leaves its arguments.
  if (!deps.own_args.empty()) deps.own_args.erase(deps.own_args.begin());
  deps.system_root = platform::get_env_utf8("SYSTEMROOT");
  deps.spawn = detached_thread_spawner();
  return {make_opener_plugin(&open_with_system, detached_thread_spawner()),
          make_process_plugin(system_process_control(), detached_thread_spawner()),
          make_updater_plugin(std::move(deps))};
}

}  // namespace kivo::shell
