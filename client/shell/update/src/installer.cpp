/*
 * Turns downloaded update bytes into an installer file on disk and builds the command that runs
 * it. The leading bytes decide the kind: an executable or an MSI package is taken as it is, while
 * a zip archive is searched in memory for the first member that passes the same test. The steps
 * build on each other: unpack_installer yields the kind and bytes, write_installer yields the
 * path, and passive_install_command needs both. Failures in the first two come back as text in
 * std::expected.
 */
#include "kivo/shell/update/installer.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::shell {
namespace {

constexpr std::string_view kOleSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Reads n bytes, at most 4, as a little-endian number by starting at the highest one: 50 4B 03 04
// gives 0x04034b50. Nothing is bounds-checked here, so callers must first make sure that at + n
// lies within the view.
std::uint32_t le(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::unexpected<std::string> damaged(std::string why) {
  return std::unexpected("the zip archive is damaged: " + std::move(why));
}

std::expected<std::string, std::string> inflate_raw(std::string_view data, std::uint32_t size) {
  std::string out(size, '\0');
  z_stream zs{};
  // Negative window bits select raw deflate, the form zip members use, with no zlib header or
  // trailer to parse.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
    return std::unexpected(std::string("zlib failed to start"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The output buffer already has the full claimed size, so a single Z_FINISH call must reach the
  // end of the stream. A stream that needs more room, breaks off or yields fewer bytes counts as
  // damaged.
  const int rc = inflate(&zs, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && zs.total_out == size;
  inflateEnd(&zs);
  if (!whole) return damaged("a member does not inflate to its size");
  return out;
}

bool is_installer(std::string_view bytes) {
  return installer_kind_of(bytes).has_value();
}

}  // namespace

std::optional<InstallerKind> installer_kind_of(std::string_view bytes) {
  if (bytes.starts_with("MZ")) return InstallerKind::Nsis;
  if (bytes.starts_with(kOleSignature)) return InstallerKind::Msi;
  return std::nullopt;
}

// An archive without members starts with its end record instead, so unpack_installer reports it as
// an unknown format.
bool is_zip_archive(std::string_view bytes) {
  return bytes.starts_with("PK\x03\x04");
}

// Walks the central directory and returns the first member whose unpacked bytes satisfy accept;
// names serve only to skip folders. Members ahead of it are decompressed and checked too, so a
// damaged or unsupported one fails the whole search.
std::expected<std::string, std::string> zip_find_member(std::string_view zip,
                                                        bool (*accept)(std::string_view)) {
  // The end record sits in the last 22 bytes plus at most a 65,535-byte comment.
  if (zip.size() < 22) return damaged("no end of central directory");
  std::size_t eocd = std::string_view::npos;
  const std::size_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
  // Searches backwards, so the record nearest the end wins. Starting one past the first candidate
  // lets the test-then-decrement loop reach lowest itself: a 22-byte archive starts at 1 and tests
  // offset 0.
  for (std::size_t i = zip.size() - 22 + 1; i-- > lowest;) {
    if (le(zip, i, 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return damaged("no end of central directory");
  const std::uint32_t entries = le(zip, eocd + 10, 2);
  const std::uint32_t cd_size = le(zip, eocd + 12, 4);
  const std::uint32_t cd_offset = le(zip, eocd + 16, 4);
  if (cd_offset == 0xFFFFFFFFu || cd_size == 0xFFFFFFFFu) return damaged("zip64 is not supported");
  // Summed in 64 bits because two 32-bit fields could wrap round to a small value and pass.
  if (static_cast<std::uint64_t>(cd_offset) + cd_size > eocd)
    return damaged("central directory out of range");

  std::size_t at = cd_offset;
  for (std::uint32_t n = 0; n < entries; ++n) {
    // With the fixed 46 bytes known to end by eocd, the field reads below stay in range and the
    // subtraction in the name's length cannot wrap.
    if (at + 46 > eocd || le(zip, at, 4) != 0x02014b50)
      return damaged("bad central directory entry");
    const std::uint32_t flags = le(zip, at + 8, 2);
    const std::uint32_t method = le(zip, at + 10, 2);
    const std::uint32_t crc = le(zip, at + 16, 4);
    const std::uint32_t csize = le(zip, at + 20, 4);
    const std::uint32_t usize = le(zip, at + 24, 4);
    const std::uint32_t name_len = le(zip, at + 28, 2);
    const std::uint32_t extra_len = le(zip, at + 30, 2);
    const std::uint32_t comment_len = le(zip, at + 32, 2);
    const std::uint32_t local = le(zip, at + 42, 4);
    const std::string_view name =
        zip.substr(at + 46, std::min<std::size_t>(name_len, zip.size() - at - 46));
    // Moves on before the folder test, or `continue` would read the same entry again.
    at += 46 + static_cast<std::size_t>(name_len) + extra_len + comment_len;
    if (name.ends_with('/')) continue;  // a folder
    if (csize == 0xFFFFFFFFu || usize == 0xFFFFFFFFu || local == 0xFFFFFFFFu) {
      return damaged("zip64 is not supported");
    }
    if (flags & 1) return damaged("encrypted members are not supported");
    if (static_cast<std::uint64_t>(local) + 30 > zip.size() || le(zip, local, 4) != 0x04034b50) {
      return damaged("bad local header");
    }
    // The local header carries its own name and extra lengths, which may differ from the central
    // ones, so the data offset has to come from these.
    const std::uint64_t data_at =
        static_cast<std::uint64_t>(local) + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    if (data_at + csize > zip.size()) return damaged("member data out of range");
    const std::string_view data = zip.substr(static_cast<std::size_t>(data_at), csize);

    std::string bytes;
    if (method == 0) {
      if (csize != usize) return damaged("a stored member's sizes differ");
      bytes.assign(data);
    } else if (method == 8) {
      // Deflate expands at most about 1:1032; a larger claim is a damaged header.
      if (usize / 1032 > csize + 1) return damaged("a member claims an impossible size");
      // The check above bounds what inflate_raw allocates up front: with csize 10, a claim of
      // 12,384 bytes gives 12 > 11 and is refused, while 12,383 gives 11 and passes.
      auto inflated = inflate_raw(data, usize);
      if (!inflated) return std::unexpected(inflated.error());
      bytes = std::move(*inflated);
    } else {
      return damaged("compression method " + std::to_string(method) + " is not supported");
    }
    const auto actual =
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    if (actual != crc) return damaged("a member fails its CRC-32 check");
    if (accept(bytes)) return bytes;
  }
  return std::unexpected(std::string("the zip archive holds no installer"));
}

std::expected<Installer, std::string> unpack_installer(std::string bytes) {
  if (auto kind = installer_kind_of(bytes)) return Installer{*kind, std::move(bytes)};
  if (is_zip_archive(bytes)) {
    auto member = zip_find_member(bytes, &is_installer);
    if (!member) return std::unexpected(member.error());
    // The member was accepted by this same test, so the optional holds a value. The kind is read
    // before the bytes are moved away.
    const InstallerKind kind = *installer_kind_of(*member);
    return Installer{kind, std::move(*member)};
  }
  return std::unexpected(
      std::string("the update is neither an NSIS installer, an MSI package nor a zip archive"));
}

std::expected<std::filesystem::path, std::string> write_installer(
    const Installer& installer, const std::filesystem::path& temp_root) {
  // A folder that did not exist before, so nothing else can have placed a file in it.
  std::random_device random;
  std::filesystem::path folder;
  for (int attempt = 0;; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "kivo-vpn-update-%08x%08x", random(), random());
    folder = temp_root / name;
    std::error_code ec;
    // For a folder that already exists this returns false without an error, so only a taken name
    // leads to another try and a real error ends the loop at once. Attempts count from 0 to 16,
    // which makes 17 names.
    if (std::filesystem::create_directory(folder, ec)) break;
    if (ec || attempt == 16) {
      return std::unexpected("could not create a temporary folder in " +
                             platform::path_to_utf8(temp_root) + ": " +
                             (ec ? ec.message() : std::string("name taken")));
    }
  }
  std::error_code ec;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  const std::filesystem::path file =
      folder / (installer.kind == InstallerKind::Nsis ? "kivo-vpn-windows-client-setup.exe"
                                                      : "kivo-vpn-windows-client.msi");
  if (auto written = platform::write_file_atomic(file, installer.bytes); !written) {
    return std::unexpected("could not write the installer: " + written.error());
  }
  return file;
}

LaunchCommand passive_install_command(InstallerKind kind, const std::filesystem::path& installer,
                                      const std::vector<std::string>& own_args,
                                      const std::optional<std::string>& system_root) {
  LaunchCommand command;
  if (kind == InstallerKind::Nsis) {
    command.program = installer;
    command.args = {{"/P"}, {"/R"}, {"/UPDATE"}, {"/ARGS"}};
    for (const auto& a : own_args) command.args.push_back({a});
    return command;
  }
  // The full path avoids a search for msiexec; the bare name is the fallback when no system root
  // is known.
  command.program = system_root && !system_root->empty()
                        ? platform::path_from_utf8(*system_root) / "System32" / "msiexec.exe"
                        : std::filesystem::path("msiexec.exe");
  // The property holds the program's own words as one command line; msiexec doubles quotes.
  std::string launch_args;
  for (const auto& a : own_args) {
    if (!launch_args.empty()) launch_args += ' ';
    launch_args += platform::quote_windows_argument(a);
  }
  std::string property = "LAUNCHAPPARGS=\"";
  // If launch_args is "a b" -q with its quotes, the property becomes LAUNCHAPPARGS="""a b"" -q",
  // so the inner quotes do not end the value.
  for (char c : launch_args) {
    property += c;
    if (c == '"') property += '"';
  }
  property += '"';
  // The `true` marks the property as verbatim: it carries its own quoting, and windows_parameters
  // would otherwise quote it a second time.
  command.args = {{"/i"},
                  {platform::path_to_utf8(installer)},
                  {"/passive"},
                  {"/promptrestart"},
                  {"AUTOLAUNCHAPP=True"},
                  {std::move(property), true}};
  return command;
}

std::string windows_parameters(const std::vector<LaunchArg>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a.verbatim ? a.text : platform::quote_windows_argument(a.text);
  }
  return out;
}

}  // namespace kivo::shell
