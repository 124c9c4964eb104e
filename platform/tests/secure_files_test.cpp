/*
 * Checks on real temporary folders that protected directories and private files end up with the
 * intended access, whatever was there before. Access is read back from the system itself, as an
 * SDDL string on Windows and as mode bits elsewhere, rather than taken from the functions'
 * results. The folder tests create, loosen and reopen the same path, so their steps depend on that
 * order. Failures have to come back as errors that carry a text.
 */
#include "kivo/platform/secure_files.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "kivo/platform/files.hpp"
#include "kivo/platform/testing/file_access.hpp"
#include "kivo/platform/testing/temp_dir.hpp"

namespace kivo::platform {
namespace {

using testing::TempDir;

#ifdef _WIN32
using testing::dacl_sddl;
using testing::under_wine;
#else
// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed
// stat gives 0xFFFF, which is above the largest masked value 0xFFF, so it can never equal an
// expected mode.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}
#endif

TEST(SecureFiles, ProtectedFoldersAreCreatedWithTheirOwnAccess) {
  TempDir temp;
  auto runtime = temp / "KivoVPN" / "runtime";
  ASSERT_TRUE(create_protected_directories(runtime).has_value());
  ASSERT_TRUE(std::filesystem::is_directory(runtime));
  ASSERT_TRUE(create_protected_directories(runtime).has_value());  // existing: fine
#ifdef _WIN32
  // The parent is checked as well as the leaf, since both were created by the one call.
  for (const auto& dir : {temp / "KivoVPN", runtime}) {
    std::string sddl = dacl_sddl(dir);
    // An SDDL entry ends with its trustee: SY is Local System, BA the administrators, BU the users
    // and WD everyone. This check comes before the Wine test, so it holds there too; the stricter
    // ones run on real Windows only.
    EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
    if (under_wine()) continue;
    EXPECT_EQ(sddl.rfind("D:P", 0), 0u) << sddl;  // nothing inherited from the parent
    EXPECT_NE(sddl.find(";;;BA)"), std::string::npos) << sddl;
    EXPECT_NE(sddl.find(";;;BU)"), std::string::npos) << sddl;
    EXPECT_EQ(sddl.find(";;;WD)"), std::string::npos) << sddl;
  }
#else
  EXPECT_EQ(mode_of(temp / "KivoVPN"), 0755u);
  EXPECT_EQ(mode_of(runtime), 0755u);
#endif

  ASSERT_TRUE(write_file_atomic(temp / "plain", "x").has_value());
  // A regular file stands where a parent folder is needed, so creation has to fail.
  auto under_file = create_protected_directories(temp / "plain" / "sub");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_FALSE(under_file.error().empty());
}

#ifndef _WIN32
// A folder of the service's own owner that others may write to holds whatever anyone put there:
// opened again it is refused, and a creation moves it aside with what it holds and makes it anew.
TEST(SecureFiles, AnOwnedFolderOthersMayWriteToIsNotTheCallersOwn) {
  // Write access for group and others together, for the group alone and for others alone: either
  // one is enough for a refusal.
  for (const unsigned loose : {0777u, 0775u, 0757u}) {
    SCOPED_TRACE(loose);
    TempDir temp;
    const auto runtime = temp / "KivoVPN" / "runtime";
    ASSERT_TRUE(create_protected_directories(runtime, 2).has_value());
    ASSERT_TRUE(write_file_atomic(runtime / "planted", "x").has_value());
    // chmod sets the mode exactly, whereas a mode given at creation would be narrowed by the
    // umask.
    ASSERT_EQ(::chmod(runtime.c_str(), loose), 0);

    auto opened = open_protected_directory(runtime, 2);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "the folder " + runtime.string() + " is not the service's own");

    auto made = create_protected_directories(runtime, 2);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(mode_of(runtime), 0755u);
    // Read through the returned folder: the planted file must not have come along into the new
    // one.
    EXPECT_FALSE(made->read("planted").has_value());
    EXPECT_TRUE(open_protected_directory(runtime, 2).has_value());
  }
}
#endif

TEST(SecureFiles, PrivateFileReplacesWholeWithSystemAndAdministratorsOnly) {
  TempDir temp;
  auto path = temp / "product-tuic.json";
  // The old text is 26 bytes and the new one 8, so writing over it in place without truncating
  // would leave a visible tail.
  ASSERT_TRUE(write_file_atomic(path, "old content that is longer").has_value());
  ASSERT_TRUE(write_private_file_atomic(path, "{\"a\": 1}").has_value());
  EXPECT_EQ(read_file(path).value_or("<unreadable>"), "{\"a\": 1}");
  EXPECT_TRUE(testing::only_the_service_may_read(path));
  // No temporary file is left beside it.
  int entries = 0;
  // Each existing entry adds one, so a total of 1 means that only the target file is there.
  for (const auto& e : std::filesystem::directory_iterator(temp.path())) entries += e.exists();
  EXPECT_EQ(entries, 1);

  // The missing parent folder is not created on the way; the write fails instead.
  auto failed = write_private_file_atomic(temp / "missing" / "x.json", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().empty());
}

}  // namespace
}  // namespace kivo::platform
