#pragma once
// Windows Filtering Platform management: a session with the local filter engine that deletes
// objects by key. The service creates no WFP objects; deleting its own is all it needs. The POSIX
// stand-in opens at once, answers every deletion with "not found" and, when KIVO_STANDIN_WFP_LOG
// names a file, appends one line per call to it ("FwpmFilterDeleteByKey0 {GUID}").
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace kivo::platform {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// "{56A51FF0-6E39-4C1F-8F69-2E1D2CC40C01}": upper-case hexadecimal in braces.
std::string guid_text(const Guid& guid);

// One open engine session; destroying it closes the session (FwpmEngineClose0).
class WfpEngine {
 public:
  virtual ~WfpEngine() = default;
  // Each returns the engine's status: 0 when the object was deleted, else the error (a missing
  // object gives FWP_E_FILTER_NOT_FOUND, FWP_E_SUBLAYER_NOT_FOUND or FWP_E_PROVIDER_NOT_FOUND).
  virtual std::uint32_t delete_filter_by_key(const Guid& key) = 0;
  virtual std::uint32_t delete_sublayer_by_key(const Guid& key) = 0;
  virtual std::uint32_t delete_provider_by_key(const Guid& key) = 0;
};

inline constexpr std::uint32_t kFwpFilterNotFound = 0x80320003u;
inline constexpr std::uint32_t kFwpProviderNotFound = 0x80320005u;
inline constexpr std::uint32_t kFwpSublayerNotFound = 0x80320007u;

// FwpmEngineOpen0 on the local machine with RPC_C_AUTHN_WINNT and no other argument.
// Error: the status the call returned.
std::expected<std::unique_ptr<WfpEngine>, std::uint32_t> open_filter_engine();

}  // namespace kivo::platform
