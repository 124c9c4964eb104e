/*
 * Builds the keys of the service's filtering objects and deletes those objects through a platform
 * engine session. The keys are computed, not stored, so removal needs no record of what was
 * installed: it walks the whole index range. sync_split_filters ties the steps together by opening
 * a session, removing, and letting the handle close it.
 */
#include "preparation/preparation.hpp"

namespace kivo::service {
namespace {

// The four kinds of object differ in data1; the last two bytes tell filters of one kind apart.
// Changing a shared byte would make removal miss objects installed under the old keys.
platform::Guid key(std::uint32_t data1, std::uint8_t byte6, std::uint8_t byte7) {
  return platform::Guid{data1, 0x6E39, 0x4C1F, {0x8F, 0x69, 0x2E, 0x1D, 0x2C, 0xC4, byte6, byte7}};
}

}  // namespace

const platform::Guid& wfp_provider_key() {
  static const platform::Guid k = key(0x56A51FF0, 0x0C, 0x01);
  return k;
}

const platform::Guid& wfp_sublayer_key() {
  static const platform::Guid k = key(0x56A51FF1, 0x0C, 0x01);
  return k;
}

// Index 26 (0x1A) gives a key ending in 2CC4001A.
platform::Guid wfp_ipv4_filter_key(std::uint8_t index) {
  return key(0x56A51FF2, 0x00, index);
}
platform::Guid wfp_ipv6_filter_key(std::uint8_t index) {
  return key(0x56A51FF3, 0x00, index);
}

std::expected<std::unique_ptr<platform::WfpEngine>, CodedError> open_wfp_engine() {
  auto engine = platform::open_filter_engine();
  if (!engine) {
    return std::unexpected(
        CodedError{"WFP_ENGINE_OPEN_FAILED",
                   "FwpmEngineOpen0 failed: Windows error " + std::to_string(engine.error())});
  }
  return std::move(*engine);
}

// Filters go first because the filtering platform refuses to delete a sublayer or provider that
// other objects still refer to.
void remove_split_filters(platform::WfpEngine& engine) {
  // No transaction: each deletion stands alone, so a missing object never blocks the others.
  for (int i = 0; i < kWfpFilterCount; ++i) {
    // Fits a byte without loss, as i runs from 0 to 127.
    const auto index = static_cast<std::uint8_t>(i);
    (void)engine.delete_filter_by_key(wfp_ipv4_filter_key(index));
    (void)engine.delete_filter_by_key(wfp_ipv6_filter_key(index));
  }
  (void)engine.delete_sublayer_by_key(wfp_sublayer_key());
  (void)engine.delete_provider_by_key(wfp_provider_key());
}

// The request is unnamed because nothing in it affects the removal. The engine handle lives until
// the return, so the session stays open for all the deletions.
std::expected<void, std::string> sync_split_filters(const ProductTunnelRequest&) {
  auto engine = open_wfp_engine();
  if (!engine) return std::unexpected(engine.error().message);
  remove_split_filters(**engine);
  return {};
}

}  // namespace kivo::service
