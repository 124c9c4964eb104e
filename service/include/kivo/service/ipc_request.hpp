#pragma once
// One pipe request message in, one compact TunnelStatus reply out.
#include <filesystem>
#include <string>
#include <string_view>

#include "kivo/service/tunnel_operations.hpp"

namespace kivo::service {

struct IpcContext {
  TunnelOperations& ops;
  std::filesystem::path runtime;
};

// Never fails: every failure is an "error" reply.
std::string handle_ipc_request(const IpcContext& ctx, std::string_view request_bytes);

}  // namespace kivo::service
