#pragma once
// What a downloaded update is (an NSIS installer, an MSI package, or a zip archive holding one),
// where it is written, and how it is started in install mode "passive".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell {

enum class InstallerKind { Nsis, Msi };

// The kind of a file from its first bytes: an executable ("MZ") is taken for the NSIS installer,
// an OLE compound file for an MSI package. Anything else has no kind.
std::optional<InstallerKind> installer_kind_of(std::string_view bytes);
bool is_zip_archive(std::string_view bytes);

struct Installer {
  InstallerKind kind;
  std::string bytes;
};

// The installer itself, or the first installer inside a zip archive. Error: neither.
std::expected<Installer, std::string> unpack_installer(std::string bytes);

// The file of the first member of a zip archive whose content `accept` takes (stored or deflated
// members; each member's CRC-32 is checked). Error: a damaged archive, or no such member.
std::expected<std::string, std::string> zip_find_member(
    std::string_view archive, bool (*accept)(std::string_view member_bytes));

// Writes the installer into a new folder of its own under `temp_root` and answers its path.
std::expected<std::filesystem::path, std::string> write_installer(
    const Installer& installer, const std::filesystem::path& temp_root);

// One argument of a started program. A verbatim argument goes into a Windows command line as it
// stands (msiexec reads its PROPERTY="value" words by rules of its own); the others are quoted by
// the usual rules.
struct LaunchArg {
  std::string text;
  bool verbatim = false;
  friend bool operator==(const LaunchArg&, const LaunchArg&) = default;
};

struct LaunchCommand {
  std::filesystem::path program;
  std::vector<LaunchArg> args;
};

// The Windows command-line text of the arguments (without the program).
std::string windows_parameters(const std::vector<LaunchArg>& args);

// The command that starts the written installer in passive mode, handing on `own_args` (the words
// the program was started with, without its own name). `system_root` is the value of SYSTEMROOT.
LaunchCommand passive_install_command(InstallerKind kind, const std::filesystem::path& installer,
                                      const std::vector<std::string>& own_args,
                                      const std::optional<std::string>& system_root);

}  // namespace kivo::shell
