// The partner attribution manifest: read the pending token, delete it once claimed.
#include <gtest/gtest.h>

#include "kivo/tunnel/partner_attribution.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using testing::code_of;
using testing::fails;
using testing::FakeSystem;

TEST(PartnerAttribution, ReadsTheTrimmedTokenOfAPendingManifest) {
  FakeSystem sys;
  const auto file = sys.roaming() / "partner-attribution.json";
  EXPECT_EQ(partner_attribution_path(sys.ctx()).value(), file);
  // A missing manifest is a success with no token, not an error.
  EXPECT_EQ(read_partner_attribution_token(sys.ctx()).value(), std::nullopt);
  EXPECT_FALSE(platform::path_exists(sys.roaming()));  // nothing created

  struct Case {
    std::string content;
    std::expected<std::optional<std::string>, AppError> result;
  };
  // The longest token accepted: 4096 characters pass, and the case with one more is invalid.
  const std::string max(4096, 'k');
  const auto invalid =
      fails("ATTRIBUTION_INVALID", "Partner attribution manifest has no valid token");
  // Trimming works on the decoded token, so the escaped newline goes too, and a token of blanks
  // alone ends up empty and invalid. Other fields and space after the object do no harm.
  const std::vector<Case> cases = {
      {R"({"token": "  abc \n", "partner": "x"} )", "abc"},
      {"{\"token\": \"" + max + "\"}", max},
      {"{\"token\": \"" + max + "k\"}", invalid},
      {R"({"token": " \t "})", invalid},
  };
  for (const auto& c : cases) {
    sys.touch(file, c.content);
    EXPECT_EQ(read_partner_attribution_token(sys.ctx()), c.result) << c.content.substr(0, 40);
  }
  // A byte order mark, an absent token and a token of the wrong type all fail in parsing, which
  // has a different code from a string token that is refused for its content.
  for (const std::string& bad : std::vector<std::string>{
           "\xEF\xBB\xBF{\"token\": \"a\"}", R"({"partner": "x"})", R"({"token": 5})"}) {
    sys.touch(file, bad);
    EXPECT_EQ(code_of(read_partner_attribution_token(sys.ctx())), "ATTRIBUTION_PARSE_FAILED");
    // A failed read leaves the manifest where it is.
    EXPECT_TRUE(platform::path_exists(file));
  }
  sys.touch(file, R"({"partner": "x"})");
  EXPECT_NE(testing::message_of(read_partner_attribution_token(sys.ctx())).find("token"),
            std::string::npos);
  // The byte C3 opens a two-byte UTF-8 sequence, but a quote follows it. Text that is not UTF-8 is
  // reported as a read failure, before it counts as bad JSON.
  sys.touch(file, "{\"token\": \"\xC3\"}");
  EXPECT_EQ(code_of(read_partner_attribution_token(sys.ctx())), "ATTRIBUTION_READ_FAILED");
}

TEST(PartnerAttribution, DeletingIsDoneOnceAndThenNothingToDo) {
  FakeSystem sys;
  const auto file = sys.touch(sys.roaming() / "partner-attribution.json", R"({"token":"t"})");
  EXPECT_TRUE(delete_partner_attribution_manifest(sys.ctx()));
  EXPECT_FALSE(platform::path_exists(file));
  // The manifest is already gone, and that counts as success, so a repeated delete is harmless.
  EXPECT_TRUE(delete_partner_attribution_manifest(sys.ctx()));
  // The inner folder also keeps this one from being empty, as an empty folder could be removed by
  // some calls.
  std::filesystem::create_directories(file / "inside");  // a folder cannot be removed as a file
  EXPECT_EQ(code_of(delete_partner_attribution_manifest(sys.ctx())), "ATTRIBUTION_DELETE_FAILED");
  // With no folder to look in, both calls fail, unlike the case of a known folder without a
  // manifest.
  sys.folders.remove(platform::KnownFolder::RoamingAppData);
  EXPECT_EQ(read_partner_attribution_token(sys.ctx()),
            fails("CONFIG_DIR_UNAVAILABLE", "Could not locate config directory"));
  EXPECT_EQ(delete_partner_attribution_manifest(sys.ctx()),
            fails("CONFIG_DIR_UNAVAILABLE", "Could not locate config directory"));
}

}  // namespace
}  // namespace kivo::client
