// Sending problem reports.
#include "kivo/commands/problem_reports.hpp"

#include "kivo/api/backend_api.hpp"
#include "kivo/commands/redaction.hpp"
#include "kivo/tunnel/state_operations.hpp"

namespace kivo::client {

// Takes the token from the state first, so an error there ends the call before a report is built
// or sent. The caller's input stays unredacted; only the posted report is.
std::expected<json::Value, AppError> send_problem_report(const CommandContext& ctx, AppState& state,
                                                         const ProblemReportInput& input) {
  auto token = current_session_token(state);
  if (!token) return std::unexpected(token.error());
  return post_problem_report(ctx.http, *token, build_problem_report(input));
}

}  // namespace kivo::client
