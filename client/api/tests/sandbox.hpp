/*
 * Tells tests where a running back end listens, which CA certificate to trust for its https side
 * and what requests it has received. One shared Sandbox, built on the first get(), reads the ports
 * and the certificate once from the directory named in the environment, so the variable has to be
 * set before then. The request log is different: requests() reads and parses it from disk on every
 * call, so a test sees what has been logged up to that moment.
 */
#pragma once
// The sandbox back end that the test harness started for this program (KIVO_SANDBOX_DIR).
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/platform/env.hpp"

namespace kivo::client::testing {

struct RecordedRequest {
  std::string scheme;
  std::string method;
  std::string target;
  std::string path;
  std::optional<std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of the header with this name (ASCII case-insensitive).
  std::vector<std::string> header(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
      // The sizes are compared first because std::equal reads as many characters from name as n
      // has.
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        values.push_back(v);
      }
    }
    return values;
  }
};

class Sandbox {
 public:
  static const Sandbox& get() {
    static const Sandbox sandbox;
    return sandbox;
  }

  std::string http_origin(std::string_view prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(prefix);
  }
  std::string https_origin(std::string_view prefix = "") const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(prefix);
  }
  const std::string& ca_pem() const { return ca_pem_; }

  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(dir_ + "/requests.jsonl", std::ios::binary);
    std::string line;
    // A log file that cannot be opened gives an empty list, the same as no requests.
    while (std::getline(in, line)) {
      const auto v = json::Value::parse(line);
      RecordedRequest r;
      r.scheme = v.at("scheme");
      r.method = v.at("method");
      r.target = v.at("target");
      r.path = v.at("path");
      // A null query leaves the field unset, which keeps "no query" apart from an empty one.
      if (!v.at("query").is_null()) r.query = v.at("query").get<std::string>();
      for (const auto& h : v.at("headers")) r.headers.emplace_back(h.at(0), h.at(1));
      r.body = v.at("body");
      out.push_back(std::move(r));
    }
    return out;
  }
  std::size_t request_count() const { return requests().size(); }

 private:
  Sandbox() {
    const auto dir = platform::get_env_utf8("KIVO_SANDBOX_DIR");
    if (!dir) {
      ADD_FAILURE() << "KIVO_SANDBOX_DIR is not set: run this program through with-sandbox.sh";
      // The ports stay 0 and the certificate empty. The failure is reported once, in the test that
      // first calls get(); later tests get this same object.
      return;
    }
    dir_ = *dir;
    const auto ports = json::Value::parse(read(dir_ + "/ports.json"));
    http_port_ = ports.at("http");
    https_port_ = ports.at("https");
    ca_pem_ = read(dir_ + "/ca.pem");
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  int http_port_ = 0;
  int https_port_ = 0;
  std::string ca_pem_;
};

}  // namespace kivo::client::testing
