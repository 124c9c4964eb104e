// state.json: atomic whole writes, the pretty form, at-rest protection, and reads that fail with
// the right code and leave the file as it was.
#include <gtest/gtest.h>

#include "kivo/tunnel/state_file.hpp"
#include "tunnel_test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kivo::client {
namespace {

using testing::code_of;
using testing::fails;
using testing::FakeSystem;
using testing::message_of;
using testing::sample_cache;

TEST(StateFile, SaveCreatesTheFolderAndWritesThePrettyFormWithSecretsProtected) {
  FakeSystem sys;
  ClientCache cache = sample_cache();
  cache.token = "session-token";
  cache.vpnConfig = json::Value{{"server", {{"host", "h"}}}};
  ASSERT_TRUE(save_state(sys.ctx(), cache));

  const std::string text = sys.state_text();
  EXPECT_EQ(text.rfind("{\n  \"deviceId\": \"11111111-2222-4333-8444-555555555555\",\n  \"token\": "
                       "\"kivo-protected:v1:",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("session-token"), std::string::npos);
  EXPECT_EQ(text.find("\"host\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(sys.protector.last_folder, sys.roaming());
  // Nothing but the state file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sys.roaming()),
                          std::filesystem::directory_iterator()),
            1);

  auto back = read_state_file(sys.ctx(), sys.state_file());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, cache);
}

#ifndef _WIN32
// The device id in the file is enough to renew a token: on the stand-in the file is the user's
// alone (0600), in a folder of theirs alone (0700), as the per-user folder keeps it on Windows.
TEST(StateFile, TheFileAndItsFolderAreTheUsersAlone) {
  FakeSystem sys;
  ASSERT_TRUE(save_state(sys.ctx(), sample_cache()));
  auto mode = [](const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
  };
  EXPECT_EQ(mode(sys.state_file()), 0600u);
  EXPECT_EQ(mode(sys.state_file().parent_path()), 0700u);
  ::chmod(sys.state_file().c_str(), 0644);  // as an older client left it
  ASSERT_TRUE(save_state(sys.ctx(), sample_cache()));
  EXPECT_EQ(mode(sys.state_file()), 0600u);
}
#endif

TEST(StateFile, PlainValuesOfOlderFilesAreReadAsTheyAreAndProtectedAtTheNextSave) {
  FakeSystem sys;
  ClientCache cache = sample_cache();
  cache.token = "plain-token";
  cache.vpnConfig = json::Value{{"server", {{"host", "h"}}}};
  sys.touch(sys.state_file(),
            "\xEF\xBB\xBF\xEF\xBB\xBF" + write_client_cache_pretty(cache) + "\n ");
  auto read = read_state_file(sys.ctx(), sys.state_file());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, cache);
  ASSERT_TRUE(save_state(sys.ctx(), *read));
  EXPECT_EQ(sys.state_text().rfind("{", 0), 0u);  // no byte-order mark any more
  EXPECT_EQ(sys.state_text().find("plain-token"), std::string::npos);
}

TEST(StateFile, AProtectedValueThatDoesNotUnprotectIsDroppedAsAbsent) {
  FakeSystem sys;
  ClientCache cache = sample_cache();
  cache.token = "t";
  cache.vpnConfig = json::Value::object();
  ASSERT_TRUE(save_state(sys.ctx(), cache));
  // Another account's protection: the marker is there but the bytes do not open.
  std::string text = sys.state_text();
  for (std::size_t at = text.find("kivo-protected:v1:"); at != std::string::npos;
       at = text.find("kivo-protected:v1:", at + 1)) {
    text.replace(at, 18 + 4, "kivo-protected:v1:QUJD");  // "ABC" after the marker
  }
  sys.touch(sys.state_file(), text);
  auto read = read_state_file(sys.ctx(), sys.state_file());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->token, std::nullopt);
  EXPECT_EQ(read->vpnConfig, std::nullopt);
  EXPECT_EQ(read->deviceId, cache.deviceId);
}

TEST(StateFile, BadFilesFailWithTheirCodeAndStayByteForByte) {
  struct Case {
    const char* what;
    std::string content;
    const char* code;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"empty", "", "STATE_PARSE_FAILED", "EOF while parsing"},
      {"white space", " \n\t ", "STATE_PARSE_FAILED", "EOF while parsing"},
      {"torn", "{\"deviceId\": \"abc\", \"tok", "STATE_PARSE_FAILED", "line 1"},
      {"no device id", "{\"token\": null}", "STATE_PARSE_FAILED", "deviceId"},
      {"not UTF-8", "{\"deviceId\": \"\xFF\"}", "STATE_READ_FAILED", "valid UTF-8"},
      {"trailing", write_client_cache_pretty(sample_cache()) + "x", "STATE_PARSE_FAILED",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem sys;
    sys.touch(sys.state_file(), c.content);
    auto read = read_state_file(sys.ctx(), sys.state_file());
    ASSERT_FALSE(read);
    EXPECT_EQ(code_of(read), c.code);
    EXPECT_NE(message_of(read).find(c.message_part), std::string::npos) << read.error().message;
    EXPECT_EQ(sys.state_text(), c.content);
  }
}

TEST(StateFile, SaveErrors) {
  {
    FakeSystem sys;
    sys.folders.remove(platform::KnownFolder::RoamingAppData);
    auto saved = save_state(sys.ctx(), sample_cache());
    EXPECT_EQ(saved, fails("CONFIG_DIR_UNAVAILABLE", "Could not locate config directory"));
    EXPECT_EQ(code_of(state_file_path(sys.ctx())), "CONFIG_DIR_UNAVAILABLE");
  }
  {
    FakeSystem sys;
    sys.touch(sys.temp / "roaming");  // a file where the folder should be
    auto saved = save_state(sys.ctx(), sample_cache());
    EXPECT_EQ(code_of(saved), "STATE_DIR_FAILED");
    EXPECT_FALSE(message_of(saved).empty());
  }
  {
    FakeSystem sys;
    sys.protector.fail_protect = true;
    ClientCache cache = sample_cache();
    cache.token = "t";
    auto saved = save_state(sys.ctx(), cache);
    EXPECT_EQ(saved, fails("STATE_SERIALIZE_FAILED", "protection refused"));
    EXPECT_FALSE(platform::path_exists(sys.state_file()));
  }
  {
    FakeSystem sys;
    std::filesystem::create_directories(sys.state_file());  // a folder where the file should be
    auto saved = save_state(sys.ctx(), sample_cache());
    EXPECT_EQ(code_of(saved), "STATE_WRITE_FAILED");
  }
}

// The user's real data protection (DPAPI under Wine, the secretbox stand-in on POSIX).
TEST(StateFile, TheUsersOwnDataProtectionRoundTrips) {
  FakeSystem sys;
  sys.active_protector = &platform::user_data_protector();
  TunnelContext real = sys.ctx();
  ClientCache cache = sample_cache();
  cache.token = "real-token";
  cache.vpnConfig = testing::xray_config();
  ASSERT_TRUE(save_state(real, cache));
  EXPECT_EQ(sys.state_text().find("real-token"), std::string::npos);
  auto back = read_state_file(real, sys.state_file());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cache);
  // The fake protector cannot open what the user's protection made: dropped, not an error.
  sys.active_protector = &sys.protector;
  auto other = read_state_file(sys.ctx(), sys.state_file());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->token, std::nullopt);
}

}  // namespace
}  // namespace kivo::client
