#pragma once
// Removal of the service's own Windows Filtering Platform objects: its provider, its sublayer and
// the 128 IPv4 and 128 IPv6 filters keyed by index. The service never creates such objects.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "kivo/platform/wfp.hpp"
#include "kivo/service/coded_error.hpp"
#include "kivo/service/records.hpp"

namespace kivo::service {

inline constexpr int kWfpFilterCount = 128;

const platform::Guid& wfp_provider_key();
const platform::Guid& wfp_sublayer_key();
// The index is the last byte of the key.
platform::Guid wfp_ipv4_filter_key(std::uint8_t index);
platform::Guid wfp_ipv6_filter_key(std::uint8_t index);

// Error: WFP_ENGINE_OPEN_FAILED "FwpmEngineOpen0 failed: Windows error {n}". The session closes
// when the handle is dropped.
std::expected<std::unique_ptr<platform::WfpEngine>, CodedError> open_wfp_engine();

// Deletes every filter (IPv4 then IPv6 for each index), then the sublayer, then the provider, each
// call on its own; results, "not found" included, are ignored.
void remove_split_filters(platform::WfpEngine& engine);

// For a TUN connect: removes the service's objects. Error: the engine's open failure, message only.
std::expected<void, std::string> sync_split_filters(const ProductTunnelRequest& request);

}  // namespace kivo::service
