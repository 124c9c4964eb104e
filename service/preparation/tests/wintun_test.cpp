#include "preparation/preparation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "full_tunnel/tests/route_test_support.hpp"
#include "kivo/platform/dll.hpp"

namespace kivo::service {
namespace {

using testing::host_path;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// An empty variant names the library with all four entry points; the suffixed ones are expected to
// fail the check.
std::filesystem::path standin(std::string_view variant) {
  return host_path(KIVO_TEST_WINTUN_STANDIN_DIR) /
         ("kivo_wintun_standin" + std::string(variant) + KIVO_TEST_SHARED_SUFFIX);
}

// A search whose folders all lie inside one temporary folder. None of them is created here, so a
// look-up finds nothing until a test writes a file. temp must stay declared before search, because
// members are initialised in declaration order and search is built from temp.path().
struct Folders {
  TempDir temp;
  WintunSearch search{std::nullopt, temp.path() / "program",
                      temp.path() / "local" / "KivoVPN" / "runtime", temp.path() / "cwd"};
  std::filesystem::path program_dll() const { return *search.program_dir / "wintun.dll"; }
  std::filesystem::path written() const { return search.wintun_dir / "wintun.dll"; }
};

TEST(LocateWintunDll, TakesTheFirstCandidateThatExists) {
  // Spells out the application source folder, so this path matches the look-up only while
  // kAppSourceFolder is "client".
  const auto dev_src =
      std::filesystem::path("cwd") / "client" / "bin" / "wintun" / "bin" / "amd64" / "wintun.dll";
  const auto dev_bin =
      std::filesystem::path("cwd") / "bin" / "wintun" / "bin" / "amd64" / "wintun.dll";
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> present;  // relative to the temporary folder
    std::optional<std::filesystem::path> env;    // relative to the temporary folder
    std::filesystem::path expected;
  };
  // Most cases set two neighbouring ranks against each other, so swapping two candidates in the
  // look-up breaks the case that names them. The second case shows that a variable pointing at a
  // missing file is no error: the search just goes on.
  const std::vector<Case> cases = {
      {"variable wins over the program folder",
       {"env.dll", "program/wintun.dll"},
       "env.dll",
       "env.dll"},
      {"variable naming nothing is passed over",
       {"program/wintun.dll"},
       "missing.dll",
       "program/wintun.dll"},
      {"program folder before the written copy",
       {"program/wintun.dll", "local/KivoVPN/runtime/wintun.dll"},
       std::nullopt,
       "program/wintun.dll"},
      {"written copy before development paths",
       {"local/KivoVPN/runtime/wintun.dll", dev_src},
       std::nullopt,
       "local/KivoVPN/runtime/wintun.dll"},
      {"sources folder before bin", {dev_src, dev_bin}, std::nullopt, dev_src},
      {"bin last", {dev_bin}, std::nullopt, dev_bin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh folders for each case, so a file written for one cannot satisfy the next.
    Folders f;
    for (const auto& p : c.present) write_text(f.temp.path() / p, "dll");
    if (c.env) f.search.env_path = f.temp.path() / *c.env;
    auto found = locate_wintun_dll(f.search);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, f.temp.path() / c.expected);
  }
}

// Covers both halves of the fallback: the first look-up writes the DLL, and the second finds it as
// an ordinary candidate.
TEST(LocateWintunDll, WritesTheCarriedDllOnceWhenNoneIsFound) {
  Folders f;
  auto found = locate_wintun_dll(f.search);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, f.written());
  const std::string carried = read_text(host_path(KIVO_TEST_CARRIED_WINTUN));
  // Two empty strings would compare equal, so the reference must have content before the
  // comparison means anything.
  ASSERT_FALSE(carried.empty());
  EXPECT_EQ(read_text(*found), carried);

  // The next look-up finds it there and writes nothing.
  write_text(f.written(), "kept");
  // The text "kept" is no library, yet it is returned: the look-up tests existence and leaves
  // judging the content to load_wintun.
  auto again = locate_wintun_dll(f.search);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, f.written());
  EXPECT_EQ(read_text(f.written()), "kept");
}

// A plain file named "local" stands where a parent of the Wintun folder has to go, so no candidate
// exists and creating the folder fails before the carried DLL is fetched.
TEST(LocateWintunDll, FolderThatCannotBeMadeIsAWriteFailure) {
  Folders f;
  write_text(f.temp.path() / "local", "a file where the folder should be");
  auto found = locate_wintun_dll(f.search);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, "WINTUN_RUNTIME_WRITE_FAILED");
  EXPECT_TRUE(found.error().message.starts_with("could not create Wintun runtime directory: "))
      << found.error().message;
}

TEST(LoadWintun, ChecksTheFourEntryPointsInOrder) {
  auto full = load_wintun(standin(""));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_NE(full->create_adapter, nullptr);
  EXPECT_NE(full->open_adapter, nullptr);
  EXPECT_NE(full->close_adapter, nullptr);
  EXPECT_NE(full->delete_driver, nullptr);

  // One text serves all four variants, since the error carries the system's code and not the name
  // of the absent entry point.
  const std::string missing = "Windows error " + std::to_string(platform::kErrorProcNotFound);
  for (std::string_view variant : {"_no_create", "_no_open", "_no_close", "_no_delete"}) {
    SCOPED_TRACE(variant);
    auto partial = load_wintun(standin(variant));
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), (CodedError{"WINTUN_EXPORT_MISSING", missing}));
  }
}

// An absent file and a file of the wrong format share one error code; the Windows number in the
// message is what tells them apart.
TEST(LoadWintun, FileThatIsNoLibraryFailsToLoad) {
  TempDir temp;
  write_text(temp.path() / "text.dll", "not a library");
  for (const auto& [path, code] : std::vector<std::pair<std::filesystem::path, std::uint32_t>>{
           {temp.path() / "absent.dll", platform::kErrorModNotFound},
           {temp.path() / "text.dll", platform::kErrorBadExeFormat}}) {
    auto loaded = load_wintun(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              (CodedError{"WINTUN_DLL_LOAD_FAILED", "Windows error " + std::to_string(code)}));
  }
}

// Joins the two steps as a TUN start needs them. loaded is declared after f and so destroyed
// first, which releases the module before the temporary folder goes; Windows does not delete a DLL
// that is still loaded.
TEST(LoadWintun, LoadsTheDllItWroteOut) {
  Folders f;
  auto found = locate_wintun_dll(f.search);
  ASSERT_TRUE(found);
  auto loaded = load_wintun(*found);
  EXPECT_TRUE(loaded) << loaded.error().message;
}

TEST(CopyWintunNextToXray, CopiesOnlyWhenNoneIsThere) {
  TempDir temp;
  write_text(temp.path() / "found" / "wintun.dll", "new");
  const auto dll = temp.path() / "found" / "wintun.dll";

  // A bare file name has an empty parent path, so there is no folder to copy into.
  auto bare = copy_wintun_next_to_xray("xray.exe", dll);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "xray.exe parent directory is unavailable");

  write_text(temp.path() / "engines" / "xray.exe", "exe");
  ASSERT_TRUE(copy_wintun_next_to_xray(temp.path() / "engines" / "xray.exe", dll));
  EXPECT_EQ(read_text(temp.path() / "engines" / "wintun.dll"), "new");

  // The differing contents show that an existing DLL is left alone, not refreshed. No xray.exe is
  // written here: its path is used just to find the folder.
  write_text(temp.path() / "old" / "wintun.dll", "old");
  ASSERT_TRUE(copy_wintun_next_to_xray(temp.path() / "old" / "xray.exe", dll));
  EXPECT_EQ(read_text(temp.path() / "old" / "wintun.dll"), "old");

  // The source is read before anything is written, so the absent DLL is what fails here, not the
  // missing engines2 folder.
  auto unreadable =
      copy_wintun_next_to_xray(temp.path() / "engines2" / "xray.exe", temp.path() / "absent.dll");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("could not copy wintun.dll next to xray.exe: "))
      << unreadable.error();
}

}  // namespace
}  // namespace kivo::service
