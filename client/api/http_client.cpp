/*
 * Sends one request at a time over a libcurl easy handle and sorts failures into a few error
 * kinds. build_http_client sets the lasting options (trusted roots, TLS, redirects), while `send`
 * validates the request, sets the options of that request and runs the transfer. During the
 * transfer the header, body and progress callbacks write to one Transfer record on the stack of
 * `send`, which enforces the size cap, the stall limit and the ban on leaving https. Afterwards
 * `send` reads that record with curl's result to choose the error kind.
 */
#include "kivo/api/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kJsonType = "application/json";

// Global initialisation runs once per process even if several threads arrive together. Its result
// is remembered, so a failure is not retried and every later client build fails too.
bool curl_ready() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: passing a negative char to std::tolower is undefined behaviour.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c) == 0 &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Control characters other than tab end the request; any other byte may stand in a value.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The high four bits pick the first digit and the low four the second: '/' is 0x2F, giving 2 and
// 15, hence "%2F".
std::string hex_escape(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 0xf]};
}

// 304 is absent, so such an answer counts as final even if it carries a Location.
bool is_redirect_status(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// The scheme of an absolute reference, lower case; none for a relative one (which keeps the
// scheme of the address it came from).
std::optional<std::string> reference_scheme(std::string_view reference) {
  const auto colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(reference[0])) == 0) {
    return std::nullopt;
  }
  std::string scheme;
  for (unsigned char c : reference.substr(0, colon)) {
    if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

// Returns a view into the same bytes. Line endings are cut only at the back, so " /x\r\n" becomes
// "/x".
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What one transfer has seen so far; the callbacks' shared record.
struct Transfer {
  std::chrono::milliseconds stall_limit{};
  // Restarted by headers, by body data and by any change in the byte counters; on_progress
  // measures the stall from here.
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  bool stalled = false;
  std::size_t body_limit = 0;
  bool too_large = false;
  // Whether the response being received came from an https address, and where its Location
  // leads (none: relative, or no Location).
  bool secure = false;
  std::optional<std::string> location_scheme;
  bool downgrade = false;
  // The answer's head: the status of the response being received, whether it names a Location,
  // whether a final head (not a redirect that is followed) has arrived.
  long status = 0;
  bool location = false;
  bool head_complete = false;
  // Stays set once a redirect has been accepted, which lets `send` tell a protocol refused on a
  // later hop from one refused at the start.
  bool redirected = false;
  std::string body;

  void touch() { last_activity = Clock::now(); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->touch();
  const std::size_t n = size * count;
  // The body never grows past the limit, so the subtraction cannot wrap, whereas adding `n` to the
  // size could. With a limit of 100 and 90 bytes held, 10 more fit and 11 end the transfer.
  if (n > t->body_limit - t->body.size()) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->touch();
  const std::string_view line(data, size * count);
  // One transfer can deliver several heads, such as an interim 100, a redirect and the final
  // answer. Each status line therefore resets the per-response fields and drops body bytes
  // collected so far.
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    t->status = 0;
    if (space != std::string_view::npos) {
      // Reads at most three digits after the first space. For "HTTP/1.1 301 Moved" the space is at
      // 8, so positions 9 to 11 build 3, 30, 301.
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (std::isdigit(static_cast<unsigned char>(line[i])) == 0) break;
        t->status = t->status * 10 + (line[i] - '0');
      }
    }
    t->location = false;
    t->location_scheme.reset();
    t->body.clear();
  } else if (line == "\r\n" || line == "\n") {
    if (is_redirect_status(t->status) && t->location) {
      // From https only to https; libcurl follows this redirect once this head is done.
      if (t->secure && t->location_scheme && *t->location_scheme != "https") {
        t->downgrade = true;
        return 0;
      }
      // A relative Location leaves the flag as it was. A chain that starts on http and moves to
      // https turns it on, so a later hop back to http is refused even though libcurl's own
      // redirect setting for that request would allow it.
      if (t->location_scheme) t->secure = *t->location_scheme == "https";
      t->redirected = true;
    } else if (t->status >= 200) {
      t->head_complete = true;
    }
  } else if (line.size() > 9 && ascii_iequals(line.substr(0, 9), "location:")) {
    t->location = true;
    t->location_scheme = reference_scheme(trimmed(line.substr(9)));
  }
  return size * count;
}

// Called at least once a second while a connection exists; any byte counted up is activity.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  // Compares for difference, not growth, so a counter that drops back also counts as activity.
  if (down != t->seen_down || up != t->seen_up) {
    t->seen_down = down;
    t->seen_up = up;
    t->touch();
    return 0;
  }
  // With a limit of 30 seconds, a call 29 seconds after the last activity lets the transfer go on
  // and one at 30 seconds aborts it. This bounds silence, not total time: a slow but steady
  // download can run on.
  if (Clock::now() - t->last_activity >= t->stall_limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Keeps the order of the pairs and any repeated names. The pairs node="a b" and all="1" give
// "node=a+b&all=1"; an empty list gives an empty string, without a question mark.
std::string query_text(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

HttpError builder_error(std::optional<std::string> url = std::nullopt) {
  return HttpError{HttpError::Kind::Builder, std::move(url)};
}

}  // namespace

// Differs from encode_path_segment in three characters: here a space becomes '+', '*' stays and
// '~' becomes "%7E"; there they become "%20", "%2A" and '~'. The two are not interchangeable.
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += hex_escape(c);
    }
  }
  return out;
}

// A slash is escaped as well, so the text stays a single segment whatever it contains. Bytes are
// escaped one by one, so a two-byte UTF-8 character becomes two escapes.
std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += hex_escape(c);
    }
  }
  return out;
}

// The URL is appended when there is one, and this text ends up in AppError messages. Errors must
// therefore carry the display form of the URL, not the one sent.
std::string HttpError::describe() const {
  std::string text;
  switch (kind) {
    case Kind::Builder:
      text = "builder error";
      break;
    case Kind::Request:
      text = "error sending request";
      break;
    case Kind::Redirect:
      text = "error following redirect";
      break;
    case Kind::Body:
      text = "request or response body error";
      break;
    case Kind::Decode:
      text = "error decoding response body";
      break;
  }
  if (url) text += " for url (" + *url + ")";
  return text;
}

HttpClient::HttpClient(void* handle, const HttpClientSettings& settings)
    : handle_(handle), settings_(settings) {}

// Emptying the source keeps the handle with a single owner. A moved-from client may still be
// destroyed, and its `send` returns a builder error.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), settings_(other.settings_) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    // The handle held until now is released first, since overwriting the pointer would leak it.
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    settings_ = other.settings_;
  }
  return *this;
}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::expected<HttpClient, AppError> build_http_client(const HttpClientSettings& settings) {
  const auto failed = [] {
    return std::unexpected(app_error_new("HTTP_CLIENT_FAILED", builder_error().describe()));
  };
  // A root set without a certificate could verify nothing.
  if (!curl_ready() ||
      settings.root_certificates.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    return failed();
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return failed();
  // Takes ownership at once, so each later failure return cleans up the handle through the
  // destructor.
  HttpClient client(curl, settings);

  // Only the root set handed in: no compiled-in bundle or folder, no system store.
  curl_blob roots{const_cast<char*>(settings.root_certificates.data()),
                  settings.root_certificates.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  bool ok = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  // The value 2 requires the certificate to match the host name; a valid chain alone is not
  // enough.
  ok = ok && curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  // Sets the lowest accepted version, so newer TLS versions can still be negotiated.
  ok = ok && curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                              static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
  // An empty proxy switches every proxy off, the environment's included.
  ok = ok && curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                              static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // Progress reporting is off by default in libcurl; without this line on_progress would not run
  // and the stall limit would have no effect.
  ok = ok && curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!ok) return failed();
  return client;
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  auto* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) return std::unexpected(builder_error());

  // The request is checked whole before anything goes on the wire.
  Slist headers;
  bool has_content_type = false;
  const auto append = [&headers](const std::string& line) {
    // On failure libcurl returns null and leaves the old list alone, so `headers` still owns and
    // frees it.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    // The old pointer had to be released first: appending to a non-empty list returns the same
    // head, and a plain reset would free the list just extended.
    headers.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      return std::unexpected(builder_error());
    }
    // Remembers a content type given in any letter case, so the JSON default below is not added as
    // a second one.
    has_content_type = has_content_type || ascii_iequals(name, "Content-Type");
    // "Name;" is libcurl's form for a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(builder_error());
    }
  }
  if (request.json_body && !has_content_type &&
      !append("Content-Type: " + std::string(kJsonType))) {
    return std::unexpected(builder_error());
  }
  // No "Expect: 100-continue" before large bodies.
  if (!append("Expect:")) return std::unexpected(builder_error());

  std::string query = query_text(request.query);
  if (!query.empty()) query.insert(0, "?");
  const std::string url = request.origin + request.path + query;
  // Same URL with shown_path in place of the path if one is set. The query appears in both, so a
  // secret placed there would show up in error texts.
  const std::string shown = request.origin + request.shown_path.value_or(request.path) + query;

  // Allowing unknown schemes at parse time separates two cases: text that does not parse gives an
  // error without a URL, while a well-formed address with another scheme reaches the check below
  // and is named in the error.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return std::unexpected(builder_error());
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::unexpected(builder_error());
  }
  const bool secure = std::string_view(scheme) == "https";
  const bool web_scheme = secure || std::string_view(scheme) == "http";
  // libcurl allocated this string, so it is freed here, after both comparisons and before the next
  // return.
  curl_free(scheme);
  if (!web_scheme) return std::unexpected(builder_error(shown));

  Transfer transfer;
  transfer.stall_limit = settings_.stall_limit;
  transfer.body_limit = settings_.body_limit;
  transfer.secure = secure;
  bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
  // libcurl's own check as well: a request that starts on https is never led off it.
  ok = ok && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") ==
                 CURLE_OK;
  // An announced length past the cap ends the transfer before its body.
  ok = ok && curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                              static_cast<curl_off_t>(settings_.body_limit)) == CURLE_OK;
  if (request.method == "GET") {
    ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else if (request.method == "POST") {
    // Without a JSON body this is an empty literal, so libcurl gets a valid pointer with length 0.
    const std::string_view body = request.json_body ? std::string_view(*request.json_body) : "";
    ok = ok && curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(body.size())) == CURLE_OK;
    // libcurl does not copy these bytes. They belong to `request`, which outlives the blocking
    // transfer below.
    ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
  } else {
    return std::unexpected(builder_error());
  }
  ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
  if (!ok) return std::unexpected(builder_error());

  // Restarts the stall clock so that the setup above does not count as silence.
  transfer.touch();
  const CURLcode result = curl_easy_perform(curl);
  // The handle outlives this call but the list is freed on return, so the handle must let go of it
  // first.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // Any completed answer is a success at this level, a 404 or 500 included; the status is handed
  // to the caller to judge.
  if (result == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{status, std::move(transfer.body)};
  }
  // A refused downgrade ends the transfer from inside on_header, and curl's code alone would not
  // name the cause, so the flag is tested. This comes before the other checks because a redirect
  // that failed has no final head to report on.
  if (result == CURLE_TOO_MANY_REDIRECTS || transfer.downgrade ||
      (transfer.redirected && result == CURLE_UNSUPPORTED_PROTOCOL)) {
    return std::unexpected(HttpError{HttpError::Kind::Redirect, shown});
  }
  // A body past the cap is not taken at all: the answer is lost, as if it never came.
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(HttpError{HttpError::Kind::Request, shown});
  }
  // Once the answer's head is in, a failure (a stall included) is one of reading its body.
  if (transfer.head_complete)
    return std::unexpected(HttpError{HttpError::Kind::Body, std::nullopt});
  return std::unexpected(HttpError{HttpError::Kind::Request, shown});
}

}  // namespace kivo::client
