#include <cstdio>
#include <cstdlib>

#include "kivo/platform/wfp.hpp"

namespace kivo::platform {
namespace {

// No filter engine here: every object is already absent. Each call is appended to the log named by
// KIVO_STANDIN_WFP_LOG so that tests of whole programs can see the clean-up happen.
class StandInEngine final : public WfpEngine {
 public:
  StandInEngine() { note("FwpmEngineOpen0", nullptr); }
  ~StandInEngine() override { note("FwpmEngineClose0", nullptr); }
  std::uint32_t delete_filter_by_key(const Guid& key) override {
    note("FwpmFilterDeleteByKey0", &key);
    return kFwpFilterNotFound;
  }
  std::uint32_t delete_sublayer_by_key(const Guid& key) override {
    note("FwpmSubLayerDeleteByKey0", &key);
    return kFwpSublayerNotFound;
  }
  std::uint32_t delete_provider_by_key(const Guid& key) override {
    note("FwpmProviderDeleteByKey0", &key);
    return kFwpProviderNotFound;
  }

 private:
  static void note(const char* call, const Guid* key) {
    const char* log = std::getenv("KIVO_STANDIN_WFP_LOG");
    if (!log || !*log) return;
    if (std::FILE* f = std::fopen(log, "a")) {
      if (key) {
        std::fprintf(f, "%s %s\n", call, guid_text(*key).c_str());
      } else {
        std::fprintf(f, "%s\n", call);
      }
      std::fclose(f);
    }
  }
};

}  // namespace

std::expected<std::unique_ptr<WfpEngine>, std::uint32_t> open_filter_engine() {
  return std::unique_ptr<WfpEngine>(new StandInEngine());
}

}  // namespace kivo::platform
