/*
 * Opens a session with the Windows Filtering Platform and deletes filters, sublayers and providers
 * through it by key. The session handle belongs to the returned engine object, whose destructor
 * closes it. Status codes of the deletions go back to the caller unchanged, so "not found" is for
 * the caller to judge.
 */
#include <windows.h>
// clang-format off
#include <fwpmu.h>
// clang-format on

#include "kivo/platform/wfp.hpp"

namespace kivo::platform {
namespace {

GUID to_win(const Guid& g) {
  GUID out;
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (int i = 0; i < 8; ++i) out.Data4[i] = g.data4[i];
  return out;
}

class Win32Engine final : public WfpEngine {
 public:
  explicit Win32Engine(HANDLE handle) : handle_(handle) {}
  ~Win32Engine() override { FwpmEngineClose0(handle_); }
  std::uint32_t delete_filter_by_key(const Guid& key) override {
    GUID k = to_win(key);
    return FwpmFilterDeleteByKey0(handle_, &k);
  }
  // Windows refuses to delete a sublayer that a filter still refers to, so its filters have to go
  // first.
  std::uint32_t delete_sublayer_by_key(const Guid& key) override {
    GUID k = to_win(key);
    return FwpmSubLayerDeleteByKey0(handle_, &k);
  }
  std::uint32_t delete_provider_by_key(const Guid& key) override {
    GUID k = to_win(key);
    return FwpmProviderDeleteByKey0(handle_, &k);
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::expected<std::unique_ptr<WfpEngine>, std::uint32_t> open_filter_engine() {
  HANDLE handle = nullptr;
  // The null server name means the local machine.
  DWORD status = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &handle);
  if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
  return std::unique_ptr<WfpEngine>(new Win32Engine(handle));
}

}  // namespace kivo::platform
