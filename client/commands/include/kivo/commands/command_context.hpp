#pragma once
// What the command bodies reach the system through: the seams of the tunnel control (files,
// tools, pipe, registry, clock...) and the settings of the HTTP client of the back-end calls.
#include "kivo/api/http_client.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

// Both referenced objects outlive every command that runs with them.
struct CommandContext {
  const TunnelContext& tunnel;
  const HttpClientSettings& http;
};

}  // namespace kivo::client
