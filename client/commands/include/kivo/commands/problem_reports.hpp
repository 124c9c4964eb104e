#pragma once
// Sending one problem report, its diagnostics redacted by key.
#include <expected>

#include "kivo/commands/command_context.hpp"
#include "kivo/json/json.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/command_args.hpp"
#include "kivo/tunnel/app_state.hpp"

namespace kivo::client {

// POST /vpn/problem with the session token when the state has one; the back end's answer as any
// JSON. Changes nothing.
std::expected<json::Value, AppError> send_problem_report(const CommandContext& ctx, AppState& state,
                                                         const ProblemReportInput& input);

}  // namespace kivo::client
