#pragma once
// The HTTP client of the back-end calls: libcurl on both builds, one request per client, no proxy,
// server certificates checked against a root set handed in (the built-in one by default), no
// time limit but a stall limit: a connection that moves no byte for that long fails. An answer's
// body is capped, and redirects lead from https only to https.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo/model/app_error.hpp"

namespace kivo::client {

// Header pairs in the order they are added to a request.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The Mozilla root list as Debian ships it, PEM, embedded when the client is built.
std::string_view builtin_root_certificates();

struct HttpClientSettings {
  // PEM certificates that server certificates must chain to; the caller keeps the text alive.
  std::string_view root_certificates = builtin_root_certificates();
  // How long a connection may move no byte (connecting, sending or receiving) before it fails.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  // The largest body taken; a longer one (announced or received) is a lost answer.
  std::size_t body_limit = 4 * 1024 * 1024;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  // The URL is origin + path; the origin is used as it stands.
  std::string origin;
  std::string path;
  // The path as error texts show it, when it holds a secret.
  std::optional<std::string> shown_path;
  // Form-urlencoded and appended after "?" in this order; none: no "?".
  std::vector<std::pair<std::string, std::string>> query;
  HeaderList headers;
  // Compact JSON; it brings Content-Type "application/json" unless the headers have one.
  std::optional<std::string> json_body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The kinds of failure, each with its fixed text; `url` is appended as " for url (...)".
struct HttpError {
  enum class Kind { Builder, Request, Redirect, Body, Decode };
  Kind kind = Kind::Request;
  std::optional<std::string> url;

  // A failure to build or send the request, or to get an answer (as against reading one).
  bool is_send_failure() const {
    return kind == Kind::Builder || kind == Kind::Request || kind == Kind::Redirect;
  }
  // "error sending request for url (http://...)", "error decoding response body", ...
  std::string describe() const;
};

class HttpClient {
 public:
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and reads the whole answer, whatever its status.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

 private:
  friend std::expected<HttpClient, AppError> build_http_client(const HttpClientSettings&);
  HttpClient(void* handle, const HttpClientSettings& settings);
  void* handle_ = nullptr;
  HttpClientSettings settings_;
};

// "HTTP_CLIENT_FAILED" with the client's description when it cannot be made.
std::expected<HttpClient, AppError> build_http_client(const HttpClientSettings& settings = {});

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank is "+", every other
// byte is %XX.
std::string form_urlencode(std::string_view text);
// One path segment: unreserved characters stay, every other byte is %XX.
std::string encode_path_segment(std::string_view text);

}  // namespace kivo::client
