// How an operation ends early: a connect asked to stop, and an exception turned into its text.
#include <exception>

#include "common/common.hpp"

namespace kivo::service {

bool connect_stop_asked(const ServiceContext& ctx) {
  return ctx.connect_stop != nullptr && ctx.connect_stop->load();
}

std::expected<void, std::string> check_connect_stop(const ServiceContext& ctx) {
  if (connect_stop_asked(ctx)) return std::unexpected(std::string(kConnectStoppedText));
  return {};
}

std::string exception_text(std::string_view what_failed) {
  std::string text = "could not " + std::string(what_failed) + ": ";
  try {
    throw;
  } catch (const std::exception& e) {
    return text + e.what();
  } catch (...) {
    return text + "unexpected failure";
  }
}

}  // namespace kivo::service
