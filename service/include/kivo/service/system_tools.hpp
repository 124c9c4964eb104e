#pragma once
// Small operations over Windows tools: captured output, a process check by id, and the look for
// other VPN clients in tasklist's CSV output.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/service/context.hpp"

namespace kivo::service {

// Runs the program hidden with null standard input and captures its output. None when it cannot
// be started, exits nonzero, or prints only white space; else standard output (lossy UTF-8),
// trimmed.
std::optional<std::string> run_hidden_output(const ServiceContext& ctx,
                                             const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

// tasklist /FI "PID eq <pid>" /FO CSV /NH; yes when it ran and its output holds the id.
bool process_is_running(const ServiceContext& ctx, std::uint32_t pid);

// Image names of other VPN clients in tasklist /FO CSV /NH output, as printed, first spelling of
// each only, in order of appearance.
std::vector<std::string> find_conflicting_vpn_processes(std::string_view tasklist_output);

// The first field of one CSV line of tasklist; none for an empty line, an empty unquoted field or
// an unclosed quote.
std::optional<std::string> first_csv_field(std::string_view line);

}  // namespace kivo::service
