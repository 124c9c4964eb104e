/*
 * Runs Windows tools hidden and draws plain answers from their output: a trimmed text, whether a
 * process id is listed, and which known VPN clients are running. A tool that cannot start or exits
 * with a failure gives the same negative answer as one that finds nothing, so callers cannot tell
 * the two apart. The CSV parsing works on text alone and needs no context.
 */
#include "common/common.hpp"

#include "kivo/platform/paths.hpp"

namespace kivo::service {
namespace {

constexpr std::string_view kOtherVpnClients[] = {
    "openvpn.exe",   "itopvpn.exe",   "nordvpn.exe",    "wireguard.exe",
    "protonvpn.exe", "surfshark.exe", "expressvpn.exe",
};

platform::RunOptions hidden_capture() {
  platform::RunOptions options;
  options.stdin_mode = platform::StdinMode::Null;
  options.output = platform::OutputMode::Capture;
  options.hidden = true;
  return options;
}

}  // namespace

std::optional<std::string> run_hidden_output(const ServiceContext& ctx,
                                             const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
  auto result = ctx.runner.run(program, args, hidden_capture());
  if (!result || !result->status.success()) return std::nullopt;
  // Invalid UTF-8 is replaced before trimming, and output of whitespace alone counts as none.
  std::string out(platform::trim(platform::utf8_lossy(result->out)));
  if (out.empty()) return std::nullopt;
  return out;
}

bool process_is_running(const ServiceContext& ctx, std::uint32_t pid) {
  std::string id = std::to_string(pid);
  auto result = ctx.runner.run(ctx.tools.locate("tasklist"),
                               {"/FI", "PID eq " + id, "/FO", "CSV", "/NH"}, hidden_capture());
  // A successful run is not enough: with no match tasklist prints an INFO line instead of a row,
  // so the id itself must be in the output.
  if (!result || !result->status.success()) return false;
  return platform::utf8_lossy(result->out).find(id) != std::string::npos;
}

std::optional<std::string> first_csv_field(std::string_view line) {
  line = platform::trim(line);
  if (line.empty()) return std::nullopt;
  // A quoted field is returned untrimmed and may be empty, while an unquoted one is trimmed and
  // must not be empty. A missing closing quote gives no field.
  if (line.front() == '"') {
    auto rest = line.substr(1);
    auto close = rest.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, close));
  }
  auto field = platform::trim(line.substr(0, line.find(',')));
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

std::vector<std::string> find_conflicting_vpn_processes(std::string_view tasklist_output) {
  std::vector<std::string> found;
  while (!tasklist_output.empty()) {
    auto end = tasklist_output.find('\n');
    auto line = tasklist_output.substr(0, end);
    // The last line may lack a newline; the view is then emptied, which ends the loop.
    tasklist_output =
        end == std::string_view::npos ? std::string_view{} : tasklist_output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto name = first_csv_field(line);
    if (!name) continue;
    bool conflicting = false;
    for (auto known : kOtherVpnClients) conflicting |= platform::ascii_iequals(*name, known);
    if (!conflicting) continue;
    bool seen = false;
    // Keeps the first spelling: NordVPN.exe followed by nordvpn.exe yields NordVPN.exe alone.
    for (const auto& kept : found) seen |= platform::ascii_iequals(kept, *name);
    if (!seen) found.push_back(*name);
  }
  return found;
}

}  // namespace kivo::service
