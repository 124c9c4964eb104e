/*
 * Exercises file access on real temporary folders: atomic replacement, reading, folder creation
 * and removal. Most checks look at the disk after a call as well as at its result, since a failed
 * write must leave the old content and no stray file. Errors carry the system's text and code, and
 * a read also says whether the file was simply missing.
 */
#include <gtest/gtest.h>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/testing/temp_dir.hpp"

namespace kivo::platform {
namespace {

using testing::TempDir;

// Counts direct entries only, without descending, so a leftover temporary file beside the target
// raises the number.
std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(Files, AtomicWriteCreatesAndReplacesWholeFiles) {
  TempDir dir;
  const auto file = dir / path_from_utf8("st\xC3\xA4te.json");
  ASSERT_TRUE(write_file_atomic(file, "first version, longer than the second"));
  // Shorter than the first content, so any leftover tail would show. The explicit length 6 keeps
  // the NUL inside the string.
  ASSERT_TRUE(write_file_atomic(file, std::string("sec\0nd", 6)));
  auto read = read_file(file);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, std::string("sec\0nd", 6));
  ASSERT_TRUE(write_file_atomic(file, ""));
  EXPECT_EQ(read_file(file).value_or("?"), "");
  // No temporary file is left beside it.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Files, LargeContentRoundTrips) {
  TempDir dir;
  // The odd 17 bytes leave a partial last block for any power-of-two buffer above one byte.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values, and any newline translation would
  // change it.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  ASSERT_TRUE(write_file_atomic(dir / "big.bin", big));
  EXPECT_EQ(read_file(dir / "big.bin").value_or(""), big);
}

TEST(Files, FailedWriteLeavesOldContentAndNoTemporary) {
  TempDir dir;
  // The target is a folder, so the final replace fails after the temporary was written.
  ASSERT_TRUE(platform::create_directories(dir / "target"));
  // A file inside keeps the folder from being empty, so it cannot simply be replaced, and it shows
  // afterwards that nothing was lost.
  ASSERT_TRUE(write_file_atomic(dir / "target" / "inner", "kept"));
  auto written = write_file_atomic(dir / "target", "new");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_EQ(read_file(dir / "target" / "inner").value_or(""), "kept");

  // A missing folder fails before anything is written.
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "f.json", "x"));
  EXPECT_FALSE(path_exists(dir / "missing"));
}

TEST(Files, ReadTellsNotFoundFromOtherFailures) {
  TempDir dir;
  auto missing = read_file(dir / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_NE(missing.error().text.find("(os error "), std::string::npos);

  auto missing_folder = read_file(dir / "no-such-folder" / "f.json");
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(missing_folder.error().not_found);

  // The folder exists but cannot be read as a file, so the failure must not be taken for a missing
  // file.
  auto folder = read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().not_found) << folder.error().text;
}

TEST(Files, FoldersExistenceAndRemoval) {
  TempDir dir;
  const auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(platform::create_directories(deep));
  ASSERT_TRUE(platform::create_directories(deep));  // already there
  EXPECT_TRUE(path_exists(deep));
  EXPECT_FALSE(platform::is_regular_file(deep));

  const auto file = deep / "f.txt";
  ASSERT_TRUE(write_file_atomic(file, "x"));
  EXPECT_TRUE(platform::is_regular_file(file));
  // Here a file stands where a parent folder is needed; in the next call it is the target itself.
  EXPECT_FALSE(platform::create_directories(file / "sub"));
  EXPECT_FALSE(platform::create_directories(file));  // a file is in the way

  ASSERT_TRUE(platform::remove_file(file));
  EXPECT_FALSE(path_exists(file));
  EXPECT_TRUE(platform::remove_file(file));   // already gone
  EXPECT_FALSE(platform::remove_file(deep));  // a folder is not a file
}

TEST(Files, SystemErrorTextEndsWithTheCode) {
  const std::string text = system_error_text(2);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  // Being longer than the suffix proves that some message comes before the code.
  EXPECT_GT(text.size(), std::string(" (os error 2)").size());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace kivo::platform
