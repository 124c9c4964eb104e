/*
 * Checks the fixed keys of the service's filtering objects, the order in which they are deleted,
 * and one pass over the engine that the platform layer opens. The first two need no system engine:
 * keys are compared as text, and a recording engine collects the deletions it is asked for. The
 * last test picks its expectations by whether the engine opens, so it also holds on a machine
 * where the open is refused.
 */
#include "preparation/preparation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "full_tunnel/tests/route_test_support.hpp"
#include "kivo/platform/env.hpp"

namespace kivo::service {
namespace {

using testing::read_text;
using testing::TempDir;

// Answers every deletion as the engine does when nothing of ours is installed.
class RecordingEngine final : public platform::WfpEngine {
 public:
  // One entry per deletion, in call order, as the kind of object plus its key; the removal test
  // reads positions from it.
  std::vector<std::string> calls;
  std::uint32_t delete_filter_by_key(const platform::Guid& key) override {
    calls.push_back("filter " + platform::guid_text(key));
    return platform::kFwpFilterNotFound;
  }
  std::uint32_t delete_sublayer_by_key(const platform::Guid& key) override {
    calls.push_back("sublayer " + platform::guid_text(key));
    return platform::kFwpSublayerNotFound;
  }
  std::uint32_t delete_provider_by_key(const platform::Guid& key) override {
    calls.push_back("provider " + platform::guid_text(key));
    return platform::kFwpProviderNotFound;
  }
};

TEST(WfpKeys, CarryTheIndexInTheLastByte) {
  EXPECT_EQ(platform::guid_text(wfp_provider_key()), "{56A51FF0-6E39-4C1F-8F69-2E1D2CC40C01}");
  EXPECT_EQ(platform::guid_text(wfp_sublayer_key()), "{56A51FF1-6E39-4C1F-8F69-2E1D2CC40C01}");
  // Filter keys end in a zero byte and the index, where the provider and sublayer end in 0C01.
  EXPECT_EQ(platform::guid_text(wfp_ipv4_filter_key(0)), "{56A51FF2-6E39-4C1F-8F69-2E1D2CC40000}");
  // 0x7F is 127, the highest index that a count of 128 reaches.
  EXPECT_EQ(platform::guid_text(wfp_ipv4_filter_key(0x7F)),
            "{56A51FF2-6E39-4C1F-8F69-2E1D2CC4007F}");
  EXPECT_EQ(platform::guid_text(wfp_ipv6_filter_key(0x1A)),
            "{56A51FF3-6E39-4C1F-8F69-2E1D2CC4001A}");
}

// The recording engine answers each call with a not-found code, so a removal that stopped at the
// first failure would leave one entry here.
TEST(RemoveSplitFilters, DeletesEveryObjectOnItsOwnWhetherOrNotItExists) {
  RecordingEngine engine;
  remove_split_filters(engine);
  // 128 indexes with two filters each make 256 calls; one sublayer and one provider bring them to
  // 258.
  ASSERT_EQ(engine.calls.size(), 258u);
  EXPECT_EQ(engine.calls[0], "filter {56A51FF2-6E39-4C1F-8F69-2E1D2CC40000}");
  EXPECT_EQ(engine.calls[1], "filter {56A51FF3-6E39-4C1F-8F69-2E1D2CC40000}");
  EXPECT_EQ(engine.calls[2], "filter {56A51FF2-6E39-4C1F-8F69-2E1D2CC40001}");
  // Index i sits at 2i for IPv4 and 2i + 1 for IPv6, so the last IPv6 filter, index 127, is entry
  // 255.
  EXPECT_EQ(engine.calls[255], "filter {56A51FF3-6E39-4C1F-8F69-2E1D2CC4007F}");
  EXPECT_EQ(engine.calls[256], "sublayer {56A51FF1-6E39-4C1F-8F69-2E1D2CC40C01}");
  EXPECT_EQ(engine.calls[257], "provider {56A51FF0-6E39-4C1F-8F69-2E1D2CC40C01}");
}

// The system's own engine: on Windows (and Wine) the real FwpmEngineOpen0, else the stand-in.
TEST(SyncSplitFilters, OpensRemovesAndClosesOrReportsTheOpenFailure) {
  TempDir temp;
  const auto log = temp.path() / "wfp.log";
  // Set before the first open, so that the log takes in both sessions.
  ASSERT_TRUE(platform::set_env("KIVO_STANDIN_WFP_LOG", platform::path_to_utf8(log)));
  auto engine = open_wfp_engine();
  if (engine) {
    ::testing::Test::RecordProperty("wfp_engine", "opened");
    // Closes this session before sync_split_filters opens its own. The expected still holds a
    // value, now a null pointer, so the later checks of engine still count it as opened.
    engine->reset();
    EXPECT_TRUE(sync_split_filters(ProductTunnelRequest{"full", "XRAY", {}, {}}));
  } else {
    ::testing::Test::RecordProperty("wfp_engine", engine.error().message);
    EXPECT_EQ(engine.error().code, "WFP_ENGINE_OPEN_FAILED");
    EXPECT_TRUE(std::regex_match(engine.error().message,
                                 std::regex("FwpmEngineOpen0 failed: Windows error [0-9]+")))
        << engine.error().message;
    // A second open must fail with the same error number, and the code is dropped on the way: just
    // the message comes back.
    auto synced = sync_split_filters(ProductTunnelRequest{"full", "XRAY", {}, {}});
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), engine.error().message);
  }
  std::printf("filter engine: %s\n", engine ? "opened" : engine.error().message.c_str());
#ifndef _WIN32
  // The stand-in's record: two sessions, the second with every deletion.
  auto text = read_text(log);
  // The first session adds its open and close, 2 lines; the second adds those two and 258
  // deletions, 260 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 260);
  EXPECT_TRUE(
      text.ends_with("FwpmSubLayerDeleteByKey0 {56A51FF1-6E39-4C1F-8F69-2E1D2CC40C01}\n"
                     "FwpmProviderDeleteByKey0 {56A51FF0-6E39-4C1F-8F69-2E1D2CC40C01}\n"
                     "FwpmEngineClose0\n"));
#endif
  platform::unset_env("KIVO_STANDIN_WFP_LOG");
}

}  // namespace
}  // namespace kivo::service
