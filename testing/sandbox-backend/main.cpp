// kivo-sandbox-backend: a stand-in for the back end's HTTP API, for tests and demonstrations.
// Serves HTTP (and HTTPS with a certificate) on loopback, answers from a scenario file and records
// every request as one JSON line. See README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scenario.hpp"

namespace {

using kivo::sandbox::Answer;
using kivo::sandbox::Scenario;
using nlohmann::json;

// 1,048,576 bytes. read_request tests this before each read, so the collected data can pass it by
// up to one 16,384-byte buffer before the request is refused.
constexpr std::size_t kMaxHead = 1 << 20;
// 67,108,864 bytes, compared with the declared Content-Length before the rest of the body is read,
// so an oversized request is refused without being collected.
constexpr std::size_t kMaxBody = 64 << 20;
// A held answer goes out by itself after this long, so that a test that never releases it ends.
constexpr auto kMaxHold = std::chrono::seconds(120);
// serve looks for this prefix before it asks the scenario, so a scenario route below this path is
// not reached. What follows the prefix is the gate's name: "/_sandbox/release/login" opens
// "login".
constexpr std::string_view kReleasePath = "/_sandbox/release/";

// Gates that hold answers back until a request to /_sandbox/release/NAME opens them; an open gate
// stays open.
class Gates {
 public:
  // Returns at once when the gate was opened earlier, because the predicate is tested before
  // sleeping; a release may therefore come before the request it is meant for. The result of the
  // wait is dropped: after a timeout the caller goes on just as after a release.
  void wait(const std::string& name) {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, kMaxHold, [&] { return open_.contains(name); });
  }
  void release(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      open_.insert(name);
    }
    // Waiters for different gates share this one condition variable, so all are woken and each
    // tests its own name again. Waking a single one could pick a thread whose gate is still closed
    // and leave the right one asleep.
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  // Guarded by mutex_. Names are only added, which is what keeps a gate open for later requests.
  std::set<std::string> open_;
};

// An empty path means the feature is off. Port 0 lets the system pick a free port, which main then
// reports, and max_seconds 0 means no time limit.
struct Options {
  std::string scenario;
  std::string listen = "127.0.0.1";
  int http_port = 0;
  int https_port = 0;
  std::string tls_cert;
  std::string tls_key;
  std::string requests;
  std::string port_file;
  int max_seconds = 0;
};

// Exits with status 2, while main returns 1 for failures at startup, so a script can tell a wrong
// command line from a file or port that did not work.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "kivo-sandbox-backend: " << why << "\n"
            << "usage: kivo-sandbox-backend --scenario FILE [--listen ADDRESS] [--http-port N]\n"
            << "         [--tls-cert FILE --tls-key FILE [--https-port N]] [--requests FILE]\n"
            << "         [--port-file FILE] [--max-seconds N]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    const auto number = [&]() {
      const std::string text = value();
      try {
        return std::stoi(text);
      } catch (const std::exception&) {
        // usage does not return, so the lambda needs no value on this path and its result type
        // stays int.
        usage(arg + " needs a number, not " + text);
      }
    };
    if (arg == "--scenario")
      o.scenario = value();
    else if (arg == "--listen")
      o.listen = value();
    else if (arg == "--http-port")
      o.http_port = number();
    else if (arg == "--https-port")
      o.https_port = number();
    else if (arg == "--tls-cert")
      o.tls_cert = value();
    else if (arg == "--tls-key")
      o.tls_key = value();
    else if (arg == "--requests")
      o.requests = value();
    else if (arg == "--port-file")
      o.port_file = value();
    else if (arg == "--max-seconds")
      o.max_seconds = number();
    else
      usage("unknown argument " + arg);
  }
  if (o.scenario.empty()) usage("--scenario is required");
  if (o.tls_cert.empty() != o.tls_key.empty()) usage("--tls-cert and --tls-key go together");
  return o;
}

// Reads the whole file byte for byte. An empty file gives an empty text, which the Scenario
// constructor then refuses as not being JSON.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Takes ownership of both the descriptor and the SSL object. ssl is null for plain HTTP, and
  // every method chooses its calls by that.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_ != nullptr) {
      // The TLS closing message has to go out while the socket is still open, so the shutdown
      // comes before close. SSL_free does not close a descriptor set with SSL_set_fd, hence the
      // separate close below.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  // 0 at the end of the stream or on an error.
  std::size_t read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Sends all of data or returns false. One call may take only part of it, so the loop drops what
  // was sent and goes on with the rest. Empty data returns true without touching the socket.
  bool write(std::string_view data) {
    while (!data.empty()) {
      std::size_t n = 0;
      if (ssl_ != nullptr) {
        const int w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (w <= 0) return false;
        n = static_cast<std::size_t>(w);
      } else {
        const ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        n = static_cast<std::size_t>(w);
      }
      data.remove_prefix(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// target is the request target as sent, and path and query are its two halves. Headers keep their
// order, spelling and duplicates, since the log and the scenario handlers both get them.
struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::optional<std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 127 may have.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips spaces and tabs at both ends; a blank text gives an empty one. For " 12 " first is 1 and
// last is 2, so two characters are kept.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Reads one request; the error is the answer's reason when it cannot be read.
std::optional<Request> read_request(Connection& conn, std::string& error) {
  // An empty result with error left empty means the peer stopped sending or the read failed. serve
  // then closes without an answer, whereas a filled error becomes a 400.
  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) {
      error = "request head too large";
      return std::nullopt;
    }
    const std::size_t n = conn.read(buffer, sizeof buffer);
    if (n == 0) return std::nullopt;
    data.append(buffer, n);
  }
  Request request;
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // getline splits at "\n" and leaves the "\r". The test is needed because the last line of the
  // head has none: the cut at head_end removed it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream first(line);
  std::string version;
  first >> request.method >> request.target >> version;
  if (request.method.empty() || request.target.empty() || !version.starts_with("HTTP/1.")) {
    error = "malformed request line";
    return std::nullopt;
  }
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  // "/a?" gives an empty query and "/a" gives none; the log shows these as "" and null. With no
  // "?", question is npos and the substr above takes the whole target.
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  std::size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      error = "malformed header line";
      return std::nullopt;
    }
    std::string name = line.substr(0, colon);
    std::string value = trim(std::string_view(line).substr(colon + 1));
    const std::string key = lower(name);
    if (key == "content-length") {
      try {
        length = std::stoul(value);
      } catch (const std::exception&) {
        error = "bad Content-Length";
        return std::nullopt;
      }
    } else if (key == "transfer-encoding") {
      error = "chunked request bodies are not supported";
      return std::nullopt;
    }
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  if (length > kMaxBody) {
    error = "request body too large";
    return std::nullopt;
  }
  // The reads for the head may already have fetched the start of the body, so that part is taken
  // over before more is read.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const std::size_t n = conn.read(buffer, sizeof buffer);
    if (n == 0) return std::nullopt;
    request.body.append(buffer, n);
  }
  // Cuts off bytes that arrived beyond the declared length. Without a Content-Length, length is 0
  // and the body ends up empty.
  request.body.resize(length);
  return request;
}

class RequestLog {
 public:
  // Opens for appending, so lines from an earlier run stay in the file while seq starts again at
  // 1. With an empty path file_ stays null and record writes nothing.
  explicit RequestLog(const std::string& path) {
    if (!path.empty()) {
      file_ = std::fopen(path.c_str(), "a");
      if (file_ == nullptr) throw std::runtime_error("cannot open " + path);
    }
  }

  void record(const std::string& scheme, const Request& request) {
    // Held from the numbering to the flush, so that lines of concurrent requests do not mix and
    // stand in the file in the order of their seq.
    std::lock_guard lock(mutex_);
    json headers = json::array();
    // Name and value go in as a two-element array, such as ["Accept","text/html"], because an
    // object would lose the order and repeated names.
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    // ordered_json keeps the keys in this order on the line.
    nlohmann::ordered_json line;
    line["seq"] = ++count_;
    line["scheme"] = scheme;
    line["method"] = request.method;
    line["target"] = request.target;
    line["path"] = request.path;
    line["query"] = request.query ? json(*request.query) : json(nullptr);
    line["headers"] = headers;
    line["body"] = request.body;
    // A body may hold bytes that are not UTF-8, for which dump throws by default. The replace
    // handler writes a substitute character instead; an exception here would leave the
    // connection's thread and end the process.
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (file_ != nullptr) {
      std::fwrite(text.data(), 1, text.size(), file_);
      // Lets a test read the line while the sandbox still runs, and keeps lines from being lost
      // when main ends through _Exit, which need not flush open streams.
      std::fflush(file_);
    }
  }

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  long count_ = 0;
};

// Clients go by the number, so a status not listed here still works: 429 is sent as "429 Status".
std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// "{httpOrigin}" and "{httpsOrigin}" in a header value: this sandbox's own origins.
struct Origins {
  std::string http;
  std::string https;
};

std::string with_origins(std::string value, const Origins& origins) {
  for (const auto& [token, origin] :
       {std::pair<std::string_view, const std::string&>{"{httpOrigin}", origins.http},
        std::pair<std::string_view, const std::string&>{"{httpsOrigin}", origins.https}}) {
    for (auto at = value.find(token); at != std::string::npos; at = value.find(token, at)) {
      value.replace(at, token.size(), origin);
      // Continues behind the inserted text, so an origin that itself contained the token could not
      // make the loop run forever.
      at += origin.size();
    }
  }
  return value;
}

// Plays one Answer with its faults and delays in a fixed order: first delay, head, body delay,
// then the body. The caller's Connection closes the socket afterwards, which matches the
// "Connection: close" header and also marks the end of a body sent without a length.
void answer(Connection& conn, const Answer& a, const Origins& origins = {}) {
  sleep_ms(a.delay_ms);
  if (a.close_without_answer) return;
  std::string head =
      "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
  head += "Content-Type: " + a.content_type + "\r\n";
  // Counts the full body even when truncate_body_at shortens it below. A body of 100 bytes cut at
  // 40 is announced as 100, so the client sees the connection end too early.
  if (!a.no_content_length) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  head += "Connection: close\r\n";
  for (const auto& [name, value] : a.headers) {
    head += name + ": " + with_origins(value, origins) + "\r\n";
  }
  head += "\r\n";
  if (!conn.write(head)) return;
  sleep_ms(a.body_delay_ms);
  std::string_view body = a.body;
  if (a.truncate_body_at && *a.truncate_body_at < body.size()) {
    body = body.substr(0, *a.truncate_body_at);
  }
  if (a.body_byte_delay_ms <= 0) {
    conn.write(body);
    return;
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Pauses lie between bytes, not before the first: 5 bytes at 100 ms take about 400 ms.
    if (i > 0) sleep_ms(a.body_byte_delay_ms);
    if (!conn.write(body.substr(i, 1))) return;
  }
}

// Shared by reference with every connection thread. main fills tls and origins before it starts
// the accept loops, so they are read without a lock; the log and the gates lock for themselves.
struct Server {
  Scenario& scenario;
  RequestLog& log;
  SSL_CTX* tls = nullptr;
  Gates gates;
  Origins origins;
};

// Runs in its own thread and handles one request per connection. It owns fd from the start: a
// failed handshake closes it here, and after that the Connection does.
void serve(Server& server, int fd, bool https) {
  SSL* ssl = nullptr;
  if (https) {
    ssl = SSL_new(server.tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) <= 0) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Connection conn(fd, ssl);
  std::string error;
  auto request = read_request(conn, error);
  if (!request) {
    if (!error.empty()) {
      Answer bad;
      bad.status = 400;
      bad.body = json{{"ok", false}, {"error", error}}.dump();
      answer(conn, bad);
    }
    return;
  }
  // Logged before routing, so release requests appear in the log too, and a held request is
  // already recorded while it waits. Requests that cannot be read are not logged.
  server.log.record(https ? "https" : "http", *request);
  if (request->path.starts_with(kReleasePath)) {
    const std::string gate = request->path.substr(kReleasePath.size());
    server.gates.release(gate);
    Answer released;
    released.body = json{{"ok", true}, {"released", gate}}.dump();
    answer(conn, released);
    return;
  }
  // The braces fill a Call by position, so this order must follow the fields of Call in
  // demo_state.hpp.
  const Answer next = server.scenario.respond({request->method, request->path, request->query,
                                                request->headers, request->body});
  // The scenario has already chosen the answer, so waiting here does not change which one of a
  // list this request gets. The answer's own delays start only after the gate opens.
  if (!next.hold.empty()) server.gates.wait(next.hold);
  answer(conn, next, server.origins);
}

// Returns a listening socket and sets bound_port to the port really in use. The address must be
// numeric IPv4; a host name such as "localhost" is refused by inet_pton.
int listen_on(const std::string& address, int port, int& bound_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  if (::listen(fd, 128) != 0) throw std::runtime_error("listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // For port 0 the system chose the number during bind, so it has to be asked for with
  // getsockname.
  bound_port = ntohs(addr.sin_port);
  return fd;
}

void accept_loop(Server& server, int listener, bool https) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      // These errors pass: a signal, a client that gave up, or no free descriptors. The short
      // sleep keeps the loop from spinning until other connections close. Another error ends the
      // loop.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    // One thread per connection, so an answer held at a gate or sent slowly does not block the
    // request that releases it. fd is copied because the variable ends with this pass of the loop.
    std::thread([&server, fd, https] { serve(server, fd, https); }).detach();
  }
}

// Writes beside the target and renames, so a test polling for the file does not find it half
// written. The inner block closes the stream before the rename.
void write_port_file(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text << "\n";
    if (!out) throw std::runtime_error("cannot write " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Scenario, log and server live on this stack while detached threads refer to them, so once those
// threads run this function must not return. It ends by _Exit or sleeps forever.
int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Scenario scenario(read_file(options.scenario));
    RequestLog log(options.requests);
    Server server{scenario, log, nullptr, {}, {}};

    int http_port = 0;
    const int http = listen_on(options.listen, options.http_port, http_port);
    json ports{{"http", http_port}};
    server.origins.http = "http://" + options.listen + ":" + std::to_string(http_port);
    int https = -1;
    if (!options.tls_cert.empty()) {
      server.tls = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_min_proto_version(server.tls, TLS1_2_VERSION);
      if (SSL_CTX_use_certificate_chain_file(server.tls, options.tls_cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(server.tls, options.tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the TLS certificate or key");
      }
      int https_port = 0;
      https = listen_on(options.listen, options.https_port, https_port);
      ports["https"] = https_port;
      server.origins.https = "https://" + options.listen + ":" + std::to_string(https_port);
    }
    const std::string line = ports.dump();
    if (!options.port_file.empty()) write_port_file(options.port_file, line);
    // Both sockets already listen at this point, so a client that reads the ports may connect at
    // once; the system queues it until the accept loop starts.
    std::cout << line << std::endl;

    std::thread(accept_loop, std::ref(server), http, false).detach();
    if (https >= 0) std::thread(accept_loop, std::ref(server), https, true).detach();
    if (options.max_seconds > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(options.max_seconds));
      std::cerr << "kivo-sandbox-backend: --max-seconds reached, stopping\n";
      // Ends the process without running destructors, which detached threads might still be
      // relying on.
      std::_Exit(0);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  } catch (const std::exception& e) {
    std::cerr << "kivo-sandbox-backend: " << e.what() << "\n";
    return 1;
  }
}
