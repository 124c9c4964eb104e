/*
 * Carries an update through three steps that the caller starts one by one. check asks the
 * endpoints in turn and returns a newer release or nothing, download fetches an entry and verifies
 * its signature, and install writes the installer out, starts it and ends the process. Requests,
 * the launch and the exit go through env_. install does no verification itself, so it must be
 * given the bytes that download returned.
 */
#include "kivo/shell/update/updater.hpp"

#include "kivo/json/json.hpp"
#include "kivo/shell/update/minisign.hpp"

namespace kivo::shell {
namespace {

bool success_status(long status) {
  return status >= 200 && status <= 299;
}

std::string platform_list(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += " or ";
    out += k;
  }
  return out;
}

}  // namespace

// The user agent is built from current_ because the parameter has been moved from. Members are
// initialised in declaration order, so current_ must stay declared ahead of user_agent_.
Updater::Updater(UpdaterSettings settings, SemVer current_version, std::string installer_kind,
                 UpdateEnvironment env)
    : settings_(std::move(settings)),
      current_(std::move(current_version)),
      installer_kind_(std::move(installer_kind)),
      env_(std::move(env)),
      user_agent_("kivo-vpn-updater/" + current_.text()) {}

std::expected<std::optional<FoundUpdate>, std::string> Updater::check() {
  if (settings_.endpoints.empty()) return std::unexpected(std::string("no update endpoint is set"));
  if (settings_.pubkey.empty()) return std::unexpected(std::string("no update public key is set"));
  std::optional<std::string> remembered;
  std::optional<ReleaseManifest> manifest;
  for (const auto& endpoint : settings_.endpoints) {
    auto answer = env_.http->get({endpoint, {{"Accept", "application/json"}}, kManifestBodyLimit});
    if (!answer) {
      remembered = answer.error();
      continue;
    }
    // 204 means there is no update and ends the check without asking the remaining endpoints.
    if (answer->status == 204) return std::optional<FoundUpdate>{};
    // A failed status leaves `remembered` as it is, so an earlier endpoint's error can still be
    // the one reported.
    if (!success_status(answer->status)) continue;
    auto value = json::parse_value(answer->body);
    // A body that is not JSON ends the check at once, whereas JSON that is no valid manifest only
    // moves on to the next endpoint.
    if (!value) {
      return std::unexpected("the release endpoint " + endpoint +
                             " answered with a body that is not JSON: " + value.error());
    }
    auto parsed = parse_release_manifest(*value);
    if (!parsed) {
      remembered = parsed.error();
      continue;
    }
    // Without this, an earlier endpoint's error would fail the check despite the manifest found
    // here.
    remembered.reset();
    manifest = std::move(*parsed);
    break;
  }
  if (remembered) return std::unexpected(*remembered);
  if (!manifest) {
    return std::unexpected(
        std::string("could not fetch a valid release manifest from the endpoints"));
  }
  const auto keys = platform_keys(installer_kind_);
  auto entry = select_platform(*manifest, keys);
  if (!entry) {
    return std::unexpected("the release manifest has no entry for " + platform_list(keys));
  }
  // An equal or older version is no update, so check never offers a downgrade. The entry lookup
  // comes first, so a manifest without this platform is an error even when its version is not
  // newer.
  if (manifest->version <= current_) return std::optional<FoundUpdate>{};
  return std::optional<FoundUpdate>(FoundUpdate{std::move(*manifest), std::move(*entry)});
}

std::expected<std::string, std::string> Updater::download(const PlatformEntry& entry,
                                                          const BodyProgress* progress) {
  auto answer = env_.http->get(
      {entry.url, {{"Accept", "application/octet-stream"}}, kInstallerBodyLimit}, progress);
  if (!answer) return std::unexpected(answer.error());
  if (!success_status(answer->status)) {
    return std::unexpected("the download of " + entry.url + " answered with status " +
                           std::to_string(answer->status));
  }
  auto key = decode_minisign_public_key(settings_.pubkey);
  if (!key) return std::unexpected("the update key cannot be decoded: " + key.error());
  if (auto verified = verify_minisign(*key, entry.signature, answer->body); !verified) {
    return std::unexpected("the update's signature does not verify: " + verified.error());
  }
  return std::move(answer->body);
}

std::expected<void, std::string> Updater::install(std::string verified_bytes) {
  auto installer = unpack_installer(std::move(verified_bytes));
  if (!installer) return std::unexpected(installer.error());
  auto path = write_installer(*installer, env_.temp_root);
  if (!path) return std::unexpected(path.error());
  const auto command =
      passive_install_command(installer->kind, *path, env_.own_args, env_.system_root);
  if (auto started = env_.launch(command); !started) {
    return std::unexpected("the installer could not be started: " + started.error());
  }
  // Reached only after a successful launch; a failed start leaves the program running to report
  // the error.
  env_.exit_process(0);
  return {};
}

}  // namespace kivo::shell
