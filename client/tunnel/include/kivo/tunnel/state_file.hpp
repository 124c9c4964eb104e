#pragma once
// The client's state file, state.json in the roaming folder + KivoVPN, with `token` and
// `vpnConfig` protected at rest for the current user.
#include <expected>
#include <filesystem>

#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

// The client roaming folder: the roaming application data folder + KivoVPN. Error:
// "CONFIG_DIR_UNAVAILABLE" "Could not locate config directory".
std::expected<std::filesystem::path, AppError> client_roaming_dir(const TunnelContext& ctx);

// The full path of state.json, built anew on every call; "CONFIG_DIR_UNAVAILABLE" as above.
std::expected<std::filesystem::path, AppError> state_file_path(const TunnelContext& ctx);

// Writes the whole state file (pretty, protected values) through an atomic replace, after creating
// its folder. Errors: "CONFIG_DIR_UNAVAILABLE", "STATE_DIR_FAILED", "STATE_SERIALIZE_FAILED",
// "STATE_WRITE_FAILED", each with the cause's text.
std::expected<void, AppError> save_state(const TunnelContext& ctx, const ClientCache& cache);

// Reads a state file: leading byte-order marks skipped, protected values unprotected (a value that
// does not unprotect, such as one of another account, is dropped as absent). Errors:
// "STATE_READ_FAILED" (also for content that is not UTF-8) and "STATE_PARSE_FAILED". The file is
// never changed.
std::expected<ClientCache, AppError> read_state_file(const TunnelContext& ctx,
                                                     const std::filesystem::path& path);
// The same for a state file's bytes already read; `key_dir` is the state folder.
std::expected<ClientCache, AppError> parse_state_bytes(const TunnelContext& ctx,
                                                       std::string_view bytes,
                                                       const std::filesystem::path& key_dir);

// The form of a cache written to the file: `token` and `vpnConfig` replaced by their protected
// text. Error: the protection's text.
std::expected<ClientCache, std::string> protect_state_secrets(const TunnelContext& ctx,
                                                              const ClientCache& cache,
                                                              const std::filesystem::path& key_dir);
// The reverse, for a cache just read; plain values (files written before protection) stay as
// they are, protected ones that do not unprotect are dropped.
void unprotect_state_secrets(const TunnelContext& ctx, ClientCache& cache,
                             const std::filesystem::path& key_dir);

}  // namespace kivo::client
