// The start-up load: a fresh state only for a missing file, the default rules, reconciliation.
#include <gtest/gtest.h>

#include <regex>

#include "kivo/tunnel/load_state.hpp"
#include "kivo/tunnel/split_rules.hpp"
#include "kivo/tunnel/state_file.hpp"
#include "kivo/tunnel/state_operations.hpp"
#include "tunnel_test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivo::client {
namespace {

using testing::FakeSystem;

// Seeds an empty cache, so the result holds the default rules and nothing else. Pass the same
// system that the load will use, since the rules are made from its context.
std::vector<SplitTunnelRule> defaults(FakeSystem& sys) {
  ClientCache c;
  seed_default_split_rules(sys.ctx(), c);
  return c.splitTunnelRules;
}

TEST(LoadState, NoFileMakesAndSavesAFreshState) {
  FakeSystem sys;
  auto state = load_state(sys.ctx());
  ASSERT_TRUE(state) << state.error().message;
  ClientCache cache = snapshot_client_cache(*state).value();
  EXPECT_EQ(cache.deviceId, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(cache.connectionStatus, ConnectionStatus::Idle);
  EXPECT_EQ(cache.tunnelMode, TunnelMode::Full);
  EXPECT_EQ(cache.selectedTransport, (TransportSelection{SelectionMode::Auto, std::nullopt}));
  EXPECT_EQ(cache.selectedNode, (NodeSelection{SelectionMode::Auto, std::nullopt}));
  EXPECT_TRUE(cache.catalogMigrated);
  ASSERT_EQ(cache.splitTunnelRules.size(), 4u);
  for (const auto& r : cache.splitTunnelRules) EXPECT_TRUE(r.enabled);
  // The file must hold the same cache as the one in memory, which shows that the fresh state was
  // saved and not just returned.
  EXPECT_EQ(read_state_file(sys.ctx(), sys.state_file()).value(), cache);
  EXPECT_NE(sys.state_text().find("\"catalogMigrated\": true"), std::string::npos);
}

TEST(LoadState, AFileThatCannotBeReadOrParsedEndsTheLoadUntouched) {
  // An empty or blank file counts as damaged, not as missing. The other two are valid JSON whose
  // fields have a type or a null that the state does not accept.
  for (const std::string& content :
       std::vector<std::string>{"", "  \n", "{\"deviceId\": 1}", "{\"token\": null}"}) {
    FakeSystem sys;
    sys.touch(sys.state_file(), content);
    auto state = load_state(sys.ctx());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().code, "STATE_PARSE_FAILED") << content;
    // The old content has to survive, as a fresh state written over it would lose the user's data.
    EXPECT_EQ(sys.state_text(), content);
  }
  // A file that exists but cannot be opened is not replaced by a fresh state.
  FakeSystem sys;
  // The path exists, so this is not the missing-file case, and the failure is one of reading, not
  // of parsing.
  std::filesystem::create_directories(sys.state_file());  // a folder: opening it fails
  auto state = load_state(sys.ctx());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code, "STATE_READ_FAILED");
  EXPECT_TRUE(std::filesystem::is_directory(sys.state_file()));
#ifndef _WIN32
  if (::geteuid() != 0) {  // root reads every file
    FakeSystem locked;
    locked.touch(locked.state_file(), write_client_cache_pretty(testing::sample_cache()));
    ::chmod(locked.state_file().c_str(), 0);
    EXPECT_EQ(testing::code_of(load_state(locked.ctx())), "STATE_READ_FAILED");
    ::chmod(locked.state_file().c_str(), 0600);
    // The mode is restored first, because this read needs it. The sample's device id shows that
    // the failed load left the content in place.
    EXPECT_EQ(read_state_file(locked.ctx(), locked.state_file())->deviceId,
              testing::sample_cache().deviceId);
  }
#endif
  FakeSystem no_folder;
  // Without this folder there is no place for the state file, which is an error and not a reason
  // to start with a fresh state.
  no_folder.folders.remove(platform::KnownFolder::RoamingAppData);
  EXPECT_EQ(load_state(no_folder.ctx()),
            testing::fails("CONFIG_DIR_UNAVAILABLE", "Could not locate config directory"));
}

TEST(LoadState, TheRulesAndTheMigrationFlagDecideTheSave) {
  struct Case {
    const char* what;
    bool migrated;
    bool with_defaults;
    bool saves;
  };
  // Each of the first two rows leaves one reason to save: in the first only the flag is false, in
  // the second only the default rules are absent. The third row has neither reason.
  for (const auto& c : std::vector<Case>{{"not migrated", false, true, true},
                                         {"defaults missing", true, false, true},
                                         {"nothing to do", true, true, false}}) {
    SCOPED_TRACE(c.what);
    FakeSystem sys;
    ClientCache cache = testing::sample_cache();
    cache.catalogMigrated = c.migrated;
    if (c.with_defaults) cache.splitTunnelRules = defaults(sys);
    const std::string text = write_client_cache_pretty(cache);
    sys.touch(sys.state_file(), text);
    auto state = load_state(sys.ctx());
    ASSERT_TRUE(state);
    // A save shows up as a change of the text, which was made by the same pretty writer.
    EXPECT_EQ(sys.state_text() != text, c.saves);
    EXPECT_TRUE(snapshot_client_cache(*state)->catalogMigrated);
  }
}

TEST(LoadState, ReconcilesBeforeTheWindowOpens) {
  FakeSystem sys;
  ClientCache cache = testing::sample_cache();
  // With the flag set and the default rules present, neither gives a reason to save, so a changed
  // file can be put down to the reconciliation.
  cache.catalogMigrated = true;
  cache.splitTunnelRules = defaults(sys);
  cache.connectionStatus = ConnectionStatus::Connected;
  cache.connectedTransport = Transport::Xray;
  sys.touch(sys.state_file(), write_client_cache_pretty(cache));
  auto state = load_state(sys.ctx());  // nothing runs: no service program, no legacy proxy
  ASSERT_TRUE(state);
  EXPECT_EQ(snapshot_client_cache(*state)->connectionStatus, ConnectionStatus::Idle);
  // The corrected status must reach the file too, or the next start would read Connected again.
  EXPECT_EQ(read_state_file(sys.ctx(), sys.state_file())->connectionStatus, ConnectionStatus::Idle);
}

}  // namespace
}  // namespace kivo::client
