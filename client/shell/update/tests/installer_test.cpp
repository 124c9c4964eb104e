/*
 * Checks the way from downloaded bytes to an install command: the kind is told from the content, a
 * zip is opened to reach the installer it holds, the result is written under a temporary root, and
 * a command line is built for it. The tests share two made-up installers, each just its opening
 * bytes plus filler. No process is started here; commands are only compared as text.
 */
#include "kivo/shell/update/installer.hpp"

#include <gtest/gtest.h>

#include "kivo/platform/files.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "zip_writer.hpp"

namespace kivo::shell {
namespace {

using testing::make_zip;
using testing::ZipMember;

// The explicit length 4 keeps the zero byte, at which a plain C string would end. With the filler
// the file is 3004 bytes long.
const std::string kExe = std::string("MZ\x90\x00", 4) + std::string(3000, 'x');
const std::string kMsi =
    std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(2000, 'm');

TEST(Installer, KindFromContent) {
  EXPECT_EQ(installer_kind_of(kExe), InstallerKind::Nsis);
  EXPECT_EQ(installer_kind_of(kMsi), InstallerKind::Msi);
  EXPECT_FALSE(installer_kind_of("#!/bin/sh\n"));
  EXPECT_FALSE(installer_kind_of(""));
  EXPECT_FALSE(installer_kind_of("M"));
  EXPECT_TRUE(is_zip_archive(make_zip({{"a", "b"}})));

  EXPECT_EQ(unpack_installer(kExe)->kind, InstallerKind::Nsis);
  EXPECT_EQ(unpack_installer(kMsi)->bytes, kMsi);
  EXPECT_FALSE(unpack_installer("plain text"));
}

TEST(Installer, ZipHoldingAnInstaller) {
  // The first member that is an installer, deflated or stored; folders and other files passed over.
  const auto zip =
      make_zip({{"docs/", ""}, {"readme.txt", "hello"}, {"setup.exe", kExe}, {"second.msi", kMsi}});
  // The .exe comes before the .msi in this archive and wins, so member order decides and not the
  // kind.
  auto unpacked = unpack_installer(zip);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(unpacked->kind, InstallerKind::Nsis);
  EXPECT_EQ(unpacked->bytes, kExe);

  auto stored = unpack_installer(make_zip({{"x.msi", kMsi, false}}));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->kind, InstallerKind::Msi);

  EXPECT_EQ(unpack_installer(make_zip({{"readme.txt", "hello"}})).error(),
            "the zip archive holds no installer");
}

TEST(Installer, DamagedZipArchives) {
  const std::string good = make_zip({{"setup.exe", kExe}});
  std::string bad_crc = good;
  // In a central directory header the CRC-32 starts at offset 16. Flipping one bit there leaves
  // the data whole but its checksum wrong.
  bad_crc[good.find("PK\x01\x02") + 16] ^= 0x01;
  // A zip without a comment ends in a 22-byte end record. It is kept here, but the offset and size
  // in it no longer fit the bytes before it; no_end drops just that record.
  std::string truncated = good.substr(0, good.size() / 2) + good.substr(good.size() - 22);
  std::string no_end = good.substr(0, good.size() - 22);
  std::string corrupt = good;
  // A local header takes 30 bytes and the name "setup.exe" 9, so without an extra field the data
  // begins at index 39.
  corrupt[40] ^= 0x5a;  // inside the deflated data
  for (const std::string& zip : {bad_crc, truncated, no_end, corrupt}) {
    auto unpacked = unpack_installer(zip);
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().starts_with("the zip archive is damaged")) << unpacked.error();
  }
}

TEST(Installer, WrittenIntoANewFolderOfItsOwn) {
  platform::testing::TempDir temp;
  auto first = write_installer({InstallerKind::Nsis, kExe}, temp.path());
  auto second = write_installer({InstallerKind::Msi, kMsi}, temp.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->parent_path(), second->parent_path());
  EXPECT_EQ(first->parent_path().parent_path(), temp.path());
  EXPECT_EQ(first->extension(), ".exe");
  EXPECT_EQ(second->extension(), ".msi");
  EXPECT_EQ(platform::read_file(*first).value(), kExe);
  EXPECT_EQ(platform::read_file(*second).value(), kMsi);
  // The root itself has to exist: write_installer makes a folder inside it, not the folders above.
  EXPECT_FALSE(write_installer({InstallerKind::Nsis, kExe}, temp / "missing" / "folder"));
}

TEST(Installer, PassiveInstallCommands) {
  const std::filesystem::path setup = std::filesystem::path("C:") / "Temp" / "setup.exe";
  auto nsis = passive_install_command(InstallerKind::Nsis, setup, {}, std::nullopt);
  EXPECT_EQ(nsis.program, setup);
  EXPECT_EQ(windows_parameters(nsis.args), "/P /R /UPDATE /ARGS");
  auto nsis_args =
      passive_install_command(InstallerKind::Nsis, setup, {"--a", "b c"}, "C:\\Windows");
  EXPECT_EQ(windows_parameters(nsis_args.args), "/P /R /UPDATE /ARGS --a \"b c\"");

  const std::filesystem::path package("pkg.msi");
  auto msi = passive_install_command(InstallerKind::Msi, package, {}, "C:\\Windows");
  EXPECT_EQ(msi.program, std::filesystem::path("C:\\Windows") / "System32" / "msiexec.exe");
  EXPECT_EQ(windows_parameters(msi.args),
            "/i pkg.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
  auto msi_args =
      passive_install_command(InstallerKind::Msi, package, {"--x", "a \"q\""}, std::nullopt);
  EXPECT_EQ(msi_args.program, std::filesystem::path("msiexec.exe"));
  // Quoted twice: the argument a "q" first becomes "a \"q\"", then each quote in the joined list
  // is doubled and the whole put in quotes. That gives five quotes at the end: two from \", two
  // from the closing quote, one for the property.
  EXPECT_EQ(windows_parameters(msi_args.args),
            "/i pkg.msi /passive /promptrestart AUTOLAUNCHAPP=True "
            "LAUNCHAPPARGS=\"--x \"\"a \\\"\"q\\\"\"\"\"\"");
  EXPECT_EQ(passive_install_command(InstallerKind::Msi, package, {}, std::string()).program,
            std::filesystem::path("msiexec.exe"));
}

}  // namespace
}  // namespace kivo::shell
