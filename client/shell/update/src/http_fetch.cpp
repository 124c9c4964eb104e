/*
 * Fetches a URL with libcurl's blocking easy interface and hands back status and body in memory,
 * or an error text. Each get call builds its own handle and a Transfer on its stack, which both
 * callbacks reach through their user pointer while the transfer runs. The header callback resets
 * that record at each status line, and the body callback announces the length before it stores the
 * first piece. The size cap is thus kept per response, and progress callbacks run inside get, on
 * the caller's thread.
 */
#include "kivo/shell/update/http_fetch.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace kivo::shell {
namespace {

constexpr long kStallSeconds = 60;

struct Transfer {
  std::string body;
  const BodyProgress* progress = nullptr;
  CURL* curl = nullptr;
  bool started = false;
  // The cap of this body: the request's, lowered to the announced length once that is known.
  std::uint64_t request_limit = 0;
  std::uint64_t limit = 0;
  bool too_large = false;
};

// Runs once per response, guarded by `started`. curl reports -1 for an unknown length, which
// leaves the cap alone and reaches the listener as nullopt. With a cap of 1048576 and an announced
// length of 10, the limit drops to 10.
void announce(Transfer& t) {
  if (t.started) return;
  t.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0 && static_cast<std::uint64_t>(length) < t.limit) {
    t.limit = static_cast<std::uint64_t>(length);
  }
  if (!t.progress || !t.progress->started) return;
  t.progress->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                  : std::nullopt);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  announce(t);
  // The subtraction cannot wrap: the limit is lowered only while the body is empty, and no piece
  // is appended beyond it. With limit 10 and 8 bytes held, a piece of 3 is refused because 3 > 2.
  if (n > t.limit - t.body.size()) {
    t.too_large = true;
    // curl reports a short count as a plain write error, so `too_large` keeps the real reason for
    // the error text.
    return 0;  // ends the transfer
  }
  t.body.append(data, n);
  if (t.progress && t.progress->chunk) t.progress->chunk(n);
  return n;
}

// A redirect's body is not the answer's.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.body.clear();
    t.started = false;
    // A length announced by an earlier response must not cap the next one.
    t.limit = t.request_limit;
  }
  return size * count;
}

class CurlFetcher final : public HttpFetcher {
 public:
  CurlFetcher(std::string roots, std::string user_agent)
      : roots_(std::move(roots)), user_agent_(std::move(user_agent)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<HttpAnswer, std::string> get(const HttpGet& request,
                                             const BodyProgress* progress) override {
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected("error sending request for url (" + request.url + ")");
    Transfer t;
    t.progress = progress;
    t.curl = curl;
    t.request_limit = request.body_limit;
    t.limit = request.body_limit;
    char error[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    curl_blob roots{};
    // curl reads the certificates straight from `roots_`, which therefore has to stay unchanged
    // until the transfer ends.
    roots.data = roots_.data();
    roots.len = roots_.size();
    roots.flags = CURL_BLOB_NOCOPY;

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The star matches every host, so proxy settings from the environment have no effect either.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clears the default certificate paths built into libcurl, leaving the blob as the source of
    // roots.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kStallSeconds);
    // Under 1 byte per second for 60 seconds aborts; there is no limit on total time, so a slow
    // but steady download may finish.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An announced length past the cap ends the transfer before its body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // HTTP error statuses do not come here: a 404 is returned as an answer, and the caller must
    // check its status.
    if (rc != CURLE_OK) {
      std::string text = "error sending request for url (" + request.url + "): ";
      if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        text += "the body is longer than " + std::to_string(t.limit) + " bytes";
      } else {
        text += error[0] ? error : curl_easy_strerror(rc);
      }
      return std::unexpected(std::move(text));
    }
    announce(t);
    return HttpAnswer{status, std::move(t.body)};
  }

 private:
  std::string roots_;
  std::string user_agent_;
};

}  // namespace

std::unique_ptr<HttpFetcher> make_https_fetcher(std::string root_certificates,
                                                std::string user_agent) {
  return std::make_unique<CurlFetcher>(std::move(root_certificates), std::move(user_agent));
}

}  // namespace kivo::shell
