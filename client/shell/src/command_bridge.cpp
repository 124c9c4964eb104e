/*
 * Makes sure that a command gets one answer at most, and a rejection if its handler forgets it.
 * Copies of a Responder share one state, so any copy may answer, on any thread.
 */
#include "kivo/shell/command_bridge.hpp"

#include <atomic>

namespace kivo::shell {

struct Responder::Shared {
  std::function<void(Answer)> deliver;
  std::atomic<bool> answered{false};

  // Runs when the last copy goes, so the page's promise does not stay pending.
  ~Shared() {
    if (!answered.exchange(true) && deliver) {
      deliver(Answer::reject_text("the command ended without an answer"));
    }
  }
};

Answer Answer::reject_text(std::string_view text) {
  // The page parses each answer as JSON, so plain text must become a quoted, escaped JSON string.
  return {false, json::dump_compact(json::Value(std::string(text)))};
}

Responder::Responder(std::function<void(Answer)> deliver) : shared_(std::make_shared<Shared>()) {
  shared_->deliver = std::move(deliver);
}

void Responder::operator()(Answer answer) const {
  // The exchange lets just the first answer through; later ones are dropped silently.
  if (!shared_ || shared_->answered.exchange(true)) return;
  if (shared_->deliver) shared_->deliver(std::move(answer));
}

bool Responder::answered() const {
  return shared_ && shared_->answered.load();
}

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace kivo::shell
