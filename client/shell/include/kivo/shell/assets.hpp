#pragma once
// The page's files, built into the program Brotli-compressed and keyed by absolute path, and how
// the shell answers a request for one of them.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::shell {

struct StoredAsset {
  std::string_view brotli;  // the stored stream (static data of the program)
  std::size_t size = 0;     // the inflated size
};

struct AssetTable {
  std::map<std::string, StoredAsset, std::less<>> files;  // "/index.html", "/assets/..."
  std::string_view script_sha256_hex;  // of the page's script, for a script-hash source
};

// The table built from the front end's output (generated at build time).
const AssetTable& built_page_assets();

// The page document's policy: scripts, styles, images and fonts from the page's own origin
// (kivo://localhost; images also as data: addresses, which the style sheet uses), nothing
// fetched elsewhere, no frames, workers, objects or plug-ins, no form targets and no base
// address. Script-level injection (inline scripts, eval) is refused with it. The window hosts'
// own scripts (the bridge, the link clicks) are added by the host and do not pass through it.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; frame-src 'none'; child-src 'none'; "
    "worker-src 'none'; object-src 'none'; form-action 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

struct AssetResponse {
  int status = 200;
  std::string content_type;
  // Beside the content type: the page's Content-Security-Policy on every HTML document.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The content type for a file kind, chosen by the path's extension.
std::string content_type_for(std::string_view path);

// The path part of a request address on the shell's own scheme: "kivo://localhost/a/b?x#y" gives
// "/a/b"; "/" asks for the page document.
std::string asset_path_of(std::string_view address);

// The answer for one path: the inflated file with its content type (and, for a document, the
// page's policy), or 404 with an empty body.
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

// Inflates one stored stream; none when it is not a whole Brotli stream of `size` bytes.
std::optional<std::string> inflate_asset(const StoredAsset& asset);

}  // namespace kivo::shell
