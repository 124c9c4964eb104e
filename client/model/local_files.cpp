/*
 * Binds the two local file records to the JSON library: both are read with read_text, and only the
 * proxy snapshot has a writer, which indents its output.
 */
#include "kivo/model/local_files.hpp"

namespace kivo::client {

std::expected<InstallManifest, std::string> parse_install_manifest(std::string_view text) {
  return kivo::json::read_text<InstallManifest>(text);
}

std::expected<WindowsProxySnapshot, std::string> parse_windows_proxy_snapshot(
    std::string_view text) {
  return kivo::json::read_text<WindowsProxySnapshot>(text);
}

std::string windows_proxy_snapshot_to_json(const WindowsProxySnapshot& snapshot) {
  return kivo::json::write_pretty(snapshot);
}

}  // namespace kivo::client
