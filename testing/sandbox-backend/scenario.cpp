/*
 * Turns the scenario text into a list of routes and picks the answer for each request. The
 * constructor checks the whole document and throws at the first mistake, so respond can rely on
 * well-formed routes. Routes are tried in file order and the first match wins; it yields either a
 * prepared answer or the result of a demo handler, and the fallback serves requests that match
 * nothing. How often each route was used is shared between threads and guarded by mutex_.
 */
#include "scenario.hpp"

#include <stdexcept>

namespace kivo::sandbox {

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& why) {
  throw std::runtime_error(why);
}

// A missing key gives the fallback, but a present one must be an integer: 1.5, "5" and null are
// all refused.
int int_field(const json& object, const char* key, int fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (!found->is_number_integer()) fail(std::string("\"") + key + "\" must be an integer");
  return found->get<int>();
}

// Only describes the answer: delays, truncation and holding are stored here and carried out by
// main.cpp when it is sent. The padding is the exception and is applied to the body at once.
Answer parse_answer(const json& object) {
  if (!object.is_object()) fail("an answer must be an object");
  Answer answer;
  answer.status = int_field(object, "status", 200);
  if (object.contains("body") && object.contains("bodyText")) {
    fail("an answer has either \"body\" or \"bodyText\"");
  }
  if (const auto body = object.find("body"); body != object.end()) {
    answer.body = body->dump();
  }
  if (const auto text = object.find("bodyText"); text != object.end()) {
    if (!text->is_string()) fail("\"bodyText\" must be a string");
    answer.body = text->get<std::string>();
    answer.content_type = "text/plain; charset=utf-8";
  }
  // Read after "bodyText", so an explicit type replaces the plain text default set there.
  if (const auto type = object.find("contentType"); type != object.end()) {
    if (!type->is_string()) fail("\"contentType\" must be a string");
    answer.content_type = type->get<std::string>();
  }
  if (const auto headers = object.find("headers"); headers != object.end()) {
    if (!headers->is_object()) fail("\"headers\" must be an object of texts");
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) fail("\"headers\" must be an object of texts");
      answer.headers.emplace_back(name, value.get<std::string>());
    }
  }
  answer.delay_ms = int_field(object, "delayMs", 0);
  answer.body_delay_ms = int_field(object, "bodyDelayMs", 0);
  answer.body_byte_delay_ms = int_field(object, "bodyByteDelayMs", 0);
  if (object.contains("truncateBodyAt")) {
    const int at = int_field(object, "truncateBodyAt", 0);
    if (at < 0) fail("\"truncateBodyAt\" must not be negative");
    answer.truncate_body_at = static_cast<std::size_t>(at);
  }
  if (const auto close = object.find("closeWithoutAnswer"); close != object.end()) {
    if (!close->is_boolean()) fail("\"closeWithoutAnswer\" must be a boolean");
    answer.close_without_answer = close->get<bool>();
  }
  if (object.contains("padBodyTo")) {
    const int size = int_field(object, "padBodyTo", 0);
    if (size < 0) fail("\"padBodyTo\" must not be negative");
    answer.pad_body_to = static_cast<std::size_t>(size);
    // Pads with spaces, which leave a JSON body valid. {"ok":true} has 11 bytes, so a padBodyTo of
    // 20 adds 9. A body that is already longer is left alone.
    if (answer.body.size() < *answer.pad_body_to) answer.body.resize(*answer.pad_body_to, ' ');
  }
  if (const auto none = object.find("noContentLength"); none != object.end()) {
    if (!none->is_boolean()) fail("\"noContentLength\" must be a boolean");
    answer.no_content_length = none->get<bool>();
  }
  if (const auto hold = object.find("hold"); hold != object.end()) {
    if (!hold->is_string() || hold->get<std::string>().empty()) {
      fail("\"hold\" must be a gate's name");
    }
    answer.hold = hold->get<std::string>();
  }
  return answer;
}

bool path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

}  // namespace

Scenario::Scenario(const std::string& text) {
  // The false turns off the parser's exceptions, so bad input comes back as a discarded value and
  // gets this class's own message.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) fail("the scenario is not JSON");
  if (!doc.is_object()) fail("the scenario must be an object");
  fallback_.status = 404;
  fallback_.body = R"({"ok":false,"error":"the sandbox's scenario has no route for this request"})";
  if (const auto fallback = doc.find("fallback"); fallback != doc.end()) {
    fallback_ = parse_answer(*fallback);
  }
  // Must come before the routes, because a route with a handler is refused when demo_ is not set.
  if (const auto demo = doc.find("demo"); demo != doc.end()) {
    demo_ = std::make_unique<DemoState>(*demo);
  }
  const auto routes = doc.find("routes");
  if (routes == doc.end() || !routes->is_array()) fail("\"routes\" must be an array");
  for (const auto& item : *routes) {
    if (!item.is_object()) fail("a route must be an object");
    Route route;
    if (const auto method = item.find("method"); method != item.end()) {
      if (!method->is_string()) fail("\"method\" must be a string");
      route.method = method->get<std::string>();
    }
    const auto path = item.find("path");
    if (path == item.end() || !path->is_string()) fail("a route needs a \"path\" string");
    route.path = path->get<std::string>();
    const bool one = item.contains("response");
    const bool many = item.contains("responses");
    const bool handled = item.contains("handler");
    // The booleans add up as 0 or 1, so both none and more than one of the three keys are refused.
    if (one + many + handled != 1) {
      fail("route " + route.path + ": give \"response\", \"responses\" or \"handler\"");
    }
    if (handled) {
      const auto& name = item.at("handler");
      if (!name.is_string() || !DemoState::knows(name.get<std::string>())) {
        fail("route " + route.path + ": unknown \"handler\"");
      }
      if (!demo_) fail("route " + route.path + ": a \"handler\" needs the scenario's \"demo\" object");
      route.handler = name.get<std::string>();
    } else if (one) {
      route.answers.push_back(parse_answer(item.at("response")));
    } else {
      const auto& list = item.at("responses");
      // An empty list would make respond compute size() - 1 from 0, which wraps round to a huge
      // index.
      if (!list.is_array() || list.empty()) fail("\"responses\" must be a non-empty array");
      for (const auto& answer : list) route.answers.push_back(parse_answer(answer));
    }
    routes_.push_back(std::move(route));
  }
}

// Goes through respond, so it uses up answers in the same way. A handler reached from here sees no
// query, no headers and an empty body.
Answer Scenario::next(const std::string& method, const std::string& path) {
  return respond(Call{method, path, std::nullopt, {}, {}});
}

Answer Scenario::respond(const Call& call) {
  std::unique_lock lock(mutex_);
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    // An empty method matches any; otherwise letter case counts.
    if ((!route.method.empty() && route.method != call.method) ||
        !path_matches(route.path, call.path)) {
      continue;
    }
    if (!route.handler.empty()) {
      const std::string handler = route.handler;
      // The handler works on DemoState, which has a mutex of its own, so other requests can be
      // routed meanwhile. demo_ is set here, since the constructor refuses handler routes without
      // it.
      lock.unlock();
      Answer answer;
      answer.body = demo_->handle(handler, call).dump();
      return answer;
    }
    const std::size_t n = served_[i]++;
    // Answers are used in order and the last one repeats: with three, the calls get indexes 0, 1,
    // 2, 2 and so on. A route with a single "response" repeats it from the start.
    return route.answers[std::min(n, route.answers.size() - 1)];
  }
  return fallback_;
}

}  // namespace kivo::sandbox
