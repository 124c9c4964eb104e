#pragma once
// HTTPS GET for the updater: the manifest requests and the installer download.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::shell {

struct HttpGet {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The largest body taken. A body announced or found longer, or longer than its own announced
  // length, fails like an answer that never came.
  std::uint64_t body_limit = 1024 * 1024;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Progress of a body: its announced length when the answer has one, then each piece received.
struct BodyProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
};

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  // Error: the request could not be sent or its answer could not be read (the text says why).
  virtual std::expected<HttpAnswer, std::string> get(const HttpGet& request,
                                                     const BodyProgress* progress = nullptr) = 0;
};

// libcurl: HTTPS only (redirects too), the body capped, server certificates checked against
// `root_certificates` (PEM) and never the system's store, no proxy, and a transfer that moves no
// byte for 60 seconds fails.
std::unique_ptr<HttpFetcher> make_https_fetcher(std::string root_certificates,
                                                std::string user_agent);

}  // namespace kivo::shell
