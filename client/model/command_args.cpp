/*
 * Words the error texts for command arguments and reads one named argument of a payload as a given
 * type. The typed readers hand the command, the key and the payload on to the same read_argument
 * template and differ only in the type they ask for, so they share one way of failing: an error
 * text in place of the value.
 */
#include "kivo/model/command_args.hpp"

namespace kivo::client {

// For command "connect" and key "mode" this gives: command connect is missing the argument `mode`.
std::string missing_argument_text(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " is missing the argument `";
  text += key;
  text += '`';
  return text;
}

// Raw bytes are told apart from a missing key, so the text names the wrong kind of payload as the
// cause.
std::string raw_payload_text(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " needs the argument `";
  text += key;
  text += "` but was called with raw bytes instead of JSON arguments";
  return text;
}

// Here the key comes before the command, and the reading error ends the text unchanged: key
// "mode", command "connect" and error "bad value" give: invalid argument `mode` for command
// connect: bad value.
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reading_error) {
  std::string text = "invalid argument `";
  text += key;
  text += "` for command ";
  text += command;
  text += ": ";
  text += reading_error;
  return text;
}

std::expected<std::string, std::string> text_argument(std::string_view command,
                                                      std::string_view key,
                                                      const CommandPayload& payload) {
  return read_argument<std::string>(command, key, payload);
}

// The result tests true whenever the argument was read, even if its value is false, so callers
// must check for success first and then dereference for the value.
std::expected<bool, std::string> bool_argument(std::string_view command, std::string_view key,
                                               const CommandPayload& payload) {
  return read_argument<bool>(command, key, payload);
}

std::expected<TunnelMode, std::string> tunnel_mode_argument(std::string_view command,
                                                            std::string_view key,
                                                            const CommandPayload& payload) {
  return read_argument<TunnelMode>(command, key, payload);
}

std::expected<SplitTunnelMode, std::string> split_tunnel_mode_argument(
    std::string_view command, std::string_view key, const CommandPayload& payload) {
  return read_argument<SplitTunnelMode>(command, key, payload);
}

std::expected<TransportSelection, std::string> parse_transport_selection_argument(
    std::string_view command, std::string_view key, const CommandPayload& payload) {
  return read_argument<TransportSelection>(command, key, payload);
}

std::expected<NodeSelection, std::string> parse_node_selection_argument(
    std::string_view command, std::string_view key, const CommandPayload& payload) {
  return read_argument<NodeSelection>(command, key, payload);
}

std::expected<ConnectionFilter, std::string> parse_connection_filter(
    std::string_view command, std::string_view key, const CommandPayload& payload) {
  return read_argument<ConnectionFilter>(command, key, payload);
}

// Takes the rule from a command payload, whereas parse_split_tunnel_rule reads one from bare JSON
// text.
std::expected<SplitTunnelRule, std::string> parse_split_tunnel_rule_argument(
    std::string_view command, std::string_view key, const CommandPayload& payload) {
  return read_argument<SplitTunnelRule>(command, key, payload);
}

// Nothing is redacted here: the diagnostics are as the caller sent them until build_problem_report
// makes the report.
std::expected<ProblemReportInput, std::string> parse_problem_report_input(
    std::string_view command, std::string_view key, const CommandPayload& payload) {
  return read_argument<ProblemReportInput>(command, key, payload);
}

}  // namespace kivo::client
