/*
 * Pins the path from a list of application paths to the bytes the driver receives.
 * build_redirect_policy checks, sorts and merges the paths, collect_root_pids adds sorted process
 * ids, and encode_split_driver_policy_record lays the result out in a fixed little-endian format.
 * Each stage enforces its own limits, so the tests also fix which stage reports which error. The
 * absolute-path test at the end covers a check that the build itself does not make.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "split/split.hpp"

namespace kivo::service {
namespace {

using ::testing::ElementsAre;

// Lowest byte first, since each cast keeps the low 8 bits of the shifted value: 65536 becomes 00
// 00 01 00.
std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The two arguments must be different vectors, because inserting a vector's own range into itself
// is undefined.
void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Uses EXPECT because ASSERT cannot return from a function with a result. A refused build is
// therefore recorded and then dereferenced anyway, so pass valid input only. The fixed PID and
// port appear in the golden bytes: 4242 is 0x1092 and 50000 is 0xC350.
SplitRedirectPolicy policy_of(std::vector<std::string> apps,
                              std::vector<std::uint32_t> roots = {}) {
  auto built = build_redirect_policy(std::move(apps), 4242, 50000);
  EXPECT_TRUE(built.has_value());
  auto with_roots = collect_root_pids(*built, std::move(roots));
  EXPECT_TRUE(with_roots.has_value());
  return *with_roots;
}

TEST(SplitPolicyRecord, OneApplicationGoldenBytes) {
  auto record = encode_split_driver_policy_record(policy_of({"C:\\Apps\\a.exe"}));
  ASSERT_TRUE(record.has_value());

  // The header takes 4 + 4 + 2 + 2 + 4 + 4 bytes plus 256 for the root slots, which is 276. One
  // entry takes 8 bytes of index and flags, 1040 of path and 256 reserved, which is 1304. Together
  // they give the 1580 checked below.
  std::vector<std::uint8_t> expected;
  append(expected, {0x02, 0x00, 0x00, 0x00});  // version
  append(expected, {0x92, 0x10, 0x00, 0x00});  // service pid 4242
  append(expected, {0x50, 0xC3});              // port 50000, little-endian
  append(expected, {0x00, 0x00});              // reserved
  append(expected, {0x01, 0x00, 0x00, 0x00});  // one application
  append(expected, {0x00, 0x00, 0x00, 0x00});  // no root ids
  expected.resize(expected.size() + 256, 0);   // 64 empty root slots
  append(expected, {0x00, 0x00, 0x00, 0x00});  // appIndex
  append(expected, {0x01, 0x00, 0x00, 0x00});  // appFlags
  // Widening a char to a UTF-16 unit by adding a zero byte holds for ASCII only, which this path
  // is.
  for (char c : std::string("C:\\Apps\\a.exe")) append(expected, {static_cast<std::uint8_t>(c), 0});
  // The path has 13 units, so 507 zero units fill its field of 520.
  expected.resize(expected.size() + 507 * 2 + 256, 0);  // NUL units, appReserved

  ASSERT_EQ(record->size(), 1580u);
  EXPECT_EQ(*record, expected);
}

TEST(SplitPolicyRecord, RootPidsAscendingInTheirSlotsAndEntriesIndexed) {
  // Unsorted on purpose, with 900 given twice and 65536 too large for 16 bits, so sorting, merging
  // and the full width of a slot are all exercised.
  auto policy = policy_of({"C:\\b.exe", "C:\\a.exe"}, {900, 7, 900, 65536});
  EXPECT_THAT(policy.rootPids, ElementsAre(7u, 900u, 65536u));
  auto record = encode_split_driver_policy_record(policy);
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->size(), 276u + 2 * 1304u);
  // Copies four bytes without a bounds check; the size assertion above must come first.
  auto at = [&](std::size_t offset) {
    return std::vector<std::uint8_t>(record->begin() + offset, record->begin() + offset + 4);
  };
  // Offsets 12 and 16 hold the two counts and the root slots start at 20. The fourth slot, at 20 +
  // 3 * 4 = 32, is unused and must be zero.
  EXPECT_EQ(at(12), le32(2));
  EXPECT_EQ(at(16), le32(3));
  EXPECT_EQ(at(20), le32(7));
  EXPECT_EQ(at(24), le32(900));
  EXPECT_EQ(at(28), le32(65536));
  EXPECT_EQ(at(32), le32(0));
  // Entries follow the sorted order: a.exe first, b.exe second with index 1.
  EXPECT_EQ((*record)[276 + 8 + 6], 'a');
  // The second entry starts one entry size after the first. Within an entry the path begins at
  // byte 8, and its fourth character, the one that differs here, lies 3 * 2 = 6 bytes further on.
  EXPECT_EQ(at(276 + 1304), le32(1));
  EXPECT_EQ((*record)[276 + 1304 + 8 + 6], 'b');
}

TEST(SplitPolicyBuild, PathsAreSortedAndSpellingsOfOnePathMerge) {
  // Paths that differ only in the kind or number of separators merge, and the spelling given first
  // is kept as it was written. Letter case is not folded, so two spellings by case stay separate
  // entries.
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"C:\\Apps\\a.exe", "C:\\Apps\\a.exe"}, {"C:\\Apps\\a.exe"}},
      {{"C:\\Apps\\a.exe", "C:/Apps/a.exe"}, {"C:\\Apps\\a.exe"}},
      {{"C:/Apps//a.exe", "C:\\Apps\\a.exe"}, {"C:/Apps//a.exe"}},
      {{"C:\\A\\x.exe", "c:\\a\\x.exe"}, {"C:\\A\\x.exe", "c:\\a\\x.exe"}},
      // Component order, not text order: "\" sorts above "-" as text but separates here.
      {{"C:\\ab-c\\x.exe", "C:\\ab\\x.exe"}, {"C:\\ab\\x.exe", "C:\\ab-c\\x.exe"}},
  };
  for (const auto& c : cases) {
    auto built = build_redirect_policy(c.in, 1, 1);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->applications, c.out) << c.in[0];
    EXPECT_TRUE(built->rootPids.empty());
  }
}

TEST(SplitPolicyBuild, RefusesWhatCannotNameAnExecutable) {
  // The INVALID_APP rows are paths with no final file name: an empty string, a bare drive, a root,
  // a dot component or a share alone. One such path fails the list even when the others are good.
  struct Case {
    std::vector<std::string> apps;
    std::uint16_t port;
    const char* code;
  } cases[] = {
      {{"C:\\a.exe"}, 0, "SPLIT_REDIRECT_INVALID_PORT"},
      {{""}, 0, "SPLIT_REDIRECT_INVALID_PORT"},  // the port is checked first
      {{"C:\\a.exe", ""}, 1, "SPLIT_REDIRECT_INVALID_APP"},
      {{"C:\\"}, 1, "SPLIT_REDIRECT_INVALID_APP"},
      {{"C:"}, 1, "SPLIT_REDIRECT_INVALID_APP"},
      {{"\\"}, 1, "SPLIT_REDIRECT_INVALID_APP"},
      {{"."}, 1, "SPLIT_REDIRECT_INVALID_APP"},
      {{"C:\\Apps\\.."}, 1, "SPLIT_REDIRECT_INVALID_APP"},
      {{"\\\\server\\share"}, 1, "SPLIT_REDIRECT_INVALID_APP"},
      {{}, 1, "SPLIT_REDIRECT_EMPTY_POLICY"},
  };
  for (const auto& c : cases) {
    auto built = build_redirect_policy(c.apps, 1, c.port);
    ASSERT_FALSE(built.has_value());
    // The guard is needed because back() on the empty list is undefined.
    EXPECT_EQ(built.error().code, c.code) << (c.apps.empty() ? "(none)" : c.apps.back());
  }
  auto invalid = build_redirect_policy({""}, 1, 1);
  EXPECT_EQ(invalid.error().text(),
            "SPLIT_REDIRECT_INVALID_APP: redirected application path must name an executable");
  auto empty = build_redirect_policy({}, 1, 1);
  EXPECT_EQ(empty.error().text(),
            "SPLIT_REDIRECT_EMPTY_POLICY: split redirect policy has no applications");
}

TEST(SplitPolicyBuild, RelativeAndExtensionlessPathsPassTheBuild) {
  // Absoluteness is checked when the policy is applied, not here, and a name without an extension
  // still counts as an executable.
  auto built =
      build_redirect_policy({"apps\\a.exe", "C:\\Tools\\runner", "\\\\srv\\s\\x.exe"}, 1, 1);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->applications.size(), 3u);
}

TEST(SplitPolicyLimits, SixtyFourApplicationsAndRootsFitAndOneMoreFails) {
  std::vector<std::string> apps;
  for (int i = 0; i < 64; ++i) apps.push_back("C:\\Apps\\app" + std::to_string(i) + ".exe");
  auto built = build_redirect_policy(apps, 1, 1);
  ASSERT_TRUE(built.has_value());
  auto record = encode_split_driver_policy_record(*built);
  ASSERT_TRUE(record.has_value());
  // 276 + 64 * 1304 = 83732, the size of a full record.
  EXPECT_EQ(record->size(), 83732u);

  apps.push_back("C:\\Apps\\app64.exe");
  auto too_many = build_redirect_policy(apps, 1, 1);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().text(),
            "SPLIT_REDIRECT_TOO_MANY_RULES: split redirect policy exceeds 64 applications");

  std::vector<std::uint32_t> pids;
  for (std::uint32_t i = 1; i <= 64; ++i) pids.push_back(i);
  pids.push_back(64);  // a duplicate does not count
  // 65 ids are passed but 64 are distinct, so the limit has to be applied after duplicates are
  // removed.
  EXPECT_TRUE(collect_root_pids(*built, pids).has_value());
  pids.push_back(65);
  auto roots = collect_root_pids(*built, pids);
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error().text(),
            "SPLIT_REDIRECT_TOO_MANY_ROOT_PIDS: split redirect policy exceeds 64 running roots");
}

TEST(SplitPolicyLimits, PathsUpTo519Utf16UnitsFit) {
  // The build must accept the path whatever its length, which leaves the encoder as the source of
  // a length error.
  auto record_for = [](const std::string& path) {
    auto built = build_redirect_policy({path}, 1, 1);
    EXPECT_TRUE(built.has_value());
    return encode_split_driver_policy_record(*built);
  };
  const std::string prefix = "C:\\";
  std::string exact = prefix + std::string(519 - prefix.size(), 'x');
  auto fits = record_for(exact);
  ASSERT_TRUE(fits.has_value());
  const std::size_t path_at = 276 + 8;
  EXPECT_EQ((*fits)[path_at + 2 * 518], 'x');
  // Units are counted from 0, so index 519 is the last of the field's 520 and must stay free for
  // the terminator.
  EXPECT_EQ((*fits)[path_at + 2 * 519], 0);  // the one NUL unit
  EXPECT_EQ((*fits)[path_at + 2 * 519 + 1], 0);

  auto too_long = record_for(exact + "x");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(),
            "SPLIT_REDIRECT_PATH_TOO_LONG: redirected application path exceeds driver capacity");

  // Units, not characters: a character outside the BMP takes two.
  std::string astral = prefix + std::string(514, 'x') + "\xF0\x9F\x98\x80";  // 3 + 514 + 2 = 519
  auto astral_fits = record_for(astral);
  ASSERT_TRUE(astral_fits.has_value());
  // U+1F600 becomes the pair D83D DE00. After 3 + 514 units, the first half sits at index 517.
  EXPECT_EQ((*astral_fits)[path_at + 2 * 517], 0x3D);  // D83D, low byte first
  EXPECT_EQ((*astral_fits)[path_at + 2 * 517 + 1], 0xD8);
  // One more x gives 520 units but just 519 characters, so a limit counted in characters would
  // wrongly accept it.
  EXPECT_FALSE(record_for(astral + "x").has_value());
}

TEST(SplitPolicyPaths, WindowsAbsolutePaths) {
  // A drive letter needs a separator after it: "C:a.exe" depends on the current directory of that
  // drive, and "\Apps\a.exe" on the current drive.
  struct Case {
    const char* path;
    bool absolute;
  } cases[] = {
      {"C:\\Apps\\a.exe", true},
      {"c:/Apps/a.exe", true},
      {"\\\\server\\share\\a.exe", true},
      {"\\\\.\\device\\a.exe", true},
      {"\\\\?\\C:\\a.exe", true},
      {"apps\\a.exe", false},
      {"C:a.exe", false},
      {"\\Apps\\a.exe", false},
      {"a.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_windows_absolute_path(c.path), c.absolute) << c.path;
}

}  // namespace
}  // namespace kivo::service
