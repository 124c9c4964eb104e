#pragma once
// The sandbox's scenario: which answer each request gets (see README.md for the file's form).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "demo_state.hpp"

namespace kivo::sandbox {

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;            // before anything is sent
  int body_delay_ms = 0;       // after the head, before the body
  int body_byte_delay_ms = 0;  // the body sent one byte at a time, with this pause between
  std::optional<std::size_t> truncate_body_at;  // send only this many body bytes, then close
  bool close_without_answer = false;
  std::optional<std::size_t> pad_body_to;  // blanks appended until the body has this many bytes
  bool no_content_length = false;          // the body ends where the connection closes
  std::string hold;  // held, before anything is sent, until this gate is released
};

struct Route {
  std::string method;           // empty: any
  std::string path;             // exact, or a prefix when it ends in "*"
  std::vector<Answer> answers;  // the n-th matching request gets the n-th; the last repeats
  std::string handler;          // set: the scenario's "demo" state answers, not `answers`
};

class Scenario {
 public:
  // Throws std::runtime_error with the reason when the text is not a valid scenario.
  explicit Scenario(const std::string& text);

  // The answer for the next request to this method and path (the fallback when no route
  // matches); counts the request.
  Answer next(const std::string& method, const std::string& path);

  // The same for a whole request, which a route with a handler needs.
  Answer respond(const Call& call);

 private:
  std::vector<Route> routes_;
  Answer fallback_;
  std::mutex mutex_;
  std::map<std::size_t, std::size_t> served_;
  std::unique_ptr<DemoState> demo_;  // only when the scenario has a "demo" object
};

}  // namespace kivo::sandbox
