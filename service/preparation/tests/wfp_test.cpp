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
  EXPECT_EQ(platform::guid_text(wfp_ipv4_filter_key(0)), "{56A51FF2-6E39-4C1F-8F69-2E1D2CC40000}");
  EXPECT_EQ(platform::guid_text(wfp_ipv4_filter_key(0x7F)),
            "{56A51FF2-6E39-4C1F-8F69-2E1D2CC4007F}");
  EXPECT_EQ(platform::guid_text(wfp_ipv6_filter_key(0x1A)),
            "{56A51FF3-6E39-4C1F-8F69-2E1D2CC4001A}");
}

TEST(RemoveSplitFilters, DeletesEveryObjectOnItsOwnWhetherOrNotItExists) {
  RecordingEngine engine;
  remove_split_filters(engine);
  ASSERT_EQ(engine.calls.size(), 258u);
  EXPECT_EQ(engine.calls[0], "filter {56A51FF2-6E39-4C1F-8F69-2E1D2CC40000}");
  EXPECT_EQ(engine.calls[1], "filter {56A51FF3-6E39-4C1F-8F69-2E1D2CC40000}");
  EXPECT_EQ(engine.calls[2], "filter {56A51FF2-6E39-4C1F-8F69-2E1D2CC40001}");
  EXPECT_EQ(engine.calls[255], "filter {56A51FF3-6E39-4C1F-8F69-2E1D2CC4007F}");
  EXPECT_EQ(engine.calls[256], "sublayer {56A51FF1-6E39-4C1F-8F69-2E1D2CC40C01}");
  EXPECT_EQ(engine.calls[257], "provider {56A51FF0-6E39-4C1F-8F69-2E1D2CC40C01}");
}

// One session for the whole removal, closed again; an engine that will not open is an error
// that only its message carries.
TEST(RemoveServiceWfpObjects, OpensRemovesAndClosesOrReportsTheOpenFailure) {
  testing::Fixture f;
  auto ctx = f.context();
  ASSERT_TRUE(remove_service_wfp_objects(ctx));
  auto calls = f.wfp.calls();
  ASSERT_EQ(calls.size(), 2u + 258u);
  EXPECT_EQ(calls.front(), "open");
  EXPECT_EQ(calls[1], "filter {56A51FF2-6E39-4C1F-8F69-2E1D2CC40000}");
  EXPECT_EQ(calls.back(), "close");

  f.wfp.set_open_status(0x80320009u);
  auto failed = remove_service_wfp_objects(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "FwpmEngineOpen0 failed: Windows error 2150760457");
  EXPECT_EQ(open_wfp_engine(ctx).error().code, "WFP_ENGINE_OPEN_FAILED");
}

// The system's own engine: on Windows (and Wine) the real FwpmEngineOpen0, else the stand-in,
// which records each call.
TEST(RemoveServiceWfpObjects, TheSystemEngine) {
  TempDir temp;
  const auto log = temp.path() / "wfp.log";
  ASSERT_TRUE(platform::set_env("KIVO_STANDIN_WFP_LOG", platform::path_to_utf8(log)));
  testing::Fixture f;
  auto ctx = f.context();
  ctx.open_filter_engine = platform::open_filter_engine;
  auto removed = remove_service_wfp_objects(ctx);
  if (!removed) {
    EXPECT_TRUE(std::regex_match(removed.error(),
                                 std::regex("FwpmEngineOpen0 failed: Windows error [0-9]+")))
        << removed.error();
  }
  std::printf("filter engine: %s\n", removed ? "opened" : removed.error().c_str());
#ifndef _WIN32
  auto text = read_text(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 258 + 1);
  EXPECT_TRUE(
      text.ends_with("FwpmSubLayerDeleteByKey0 {56A51FF1-6E39-4C1F-8F69-2E1D2CC40C01}\n"
                     "FwpmProviderDeleteByKey0 {56A51FF0-6E39-4C1F-8F69-2E1D2CC40C01}\n"
                     "FwpmEngineClose0\n"));
#endif
  platform::unset_env("KIVO_STANDIN_WFP_LOG");
}

}  // namespace
}  // namespace kivo::service
