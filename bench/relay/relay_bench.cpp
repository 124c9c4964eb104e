// Split relay benchmark. Modes (run.sh starts them inside a network namespace of its own):
//   relay_bench dest PORT...      destination server on 127.0.0.1 at each port
//   relay_bench socks PORT        a SOCKS5 server with 64 KiB copies (the relays' own ceiling)
//   relay_bench kivo SOCKS_PORT   our split relay in front of the SOCKS5 server; prints its port
//   relay_bench measure DIRECT SOCKS KIVO REDSOCKS KIVO_PID REDSOCKS_PID [scale]
//                                 bulk throughput (and the relays' CPU time for it), set-up
//                                 latency and connections per second on the three destination
//                                 ports, and through the SOCKS5 server alone (the client speaks
//                                 SOCKS5 itself to reach DIRECT: the relayed paths' floor); the
//                                 client binds 127.0.0.2, which the namespace's REDIRECT rules
//                                 match for the two relayed ports
//   relay_bench setups PORT COUNT COUNT connections in a row through PORT, each set up and used
//                                 once (syscalls.sh counts the relays' system calls for them)
//   relay_bench hold PORT KIVO_PID COUNT
//                                 COUNT connections held open at once through our relay, each
//                                 carrying bytes both when it opens and when all are open; PORT
//                                 is the echo that the SOCKS5 server of ours answers itself
// Every loop is bounded; the servers end when their standard input closes or after 15 minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo/platform/redirect_context.hpp"
#include "kivo/platform/relay.hpp"
#include "kivo/platform/sockets.hpp"
#include "split/split.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBuffer = 64 * 1024;

bool write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A detached thread with a small stack: the servers run one per connection, and a run holds ten
// thousand connections at once.
template <class F>
void run_detached(F f) {
  auto* task = new F(std::move(f));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* job = static_cast<F*>(arg);
        (*job)();
        delete job;
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "thread: %s\n", std::strerror(rc));
    delete task;
  }
}

// Waits for standard input to close, for at most 15 minutes.
void wait_for_stdin_close() {
  const auto deadline = Clock::now() + std::chrono::minutes(15);
  char c;
  while (Clock::now() < deadline) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0 && ::read(0, &c, 1) <= 0) return;
  }
}

// --- destination -------------------------------------------------------------------------------
// The first byte picks the job: 'E' echo; 'S' with an 8-byte count: read that many bytes and
// answer the count; 'D' with an 8-byte count: send that many bytes and close. Nothing relies on
// a half-close, which microsocks does not pass on.

void serve_destination(int fd) {
  std::vector<std::uint8_t> buffer(kBuffer);
  std::uint8_t job;
  if (read_all(fd, &job, 1)) {
    if (job == 'E') {
      for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !write_all(fd, buffer.data(), static_cast<std::size_t>(n))) break;
      }
    } else if (job == 'S') {
      std::uint64_t count = 0, total = 0;
      if (read_all(fd, &count, sizeof count)) {
        while (total < count) {
          std::size_t want =
              static_cast<std::size_t>(std::min<std::uint64_t>(count - total, buffer.size()));
          ssize_t n = ::recv(fd, buffer.data(), want, 0);
          if (n <= 0) break;
          total += static_cast<std::uint64_t>(n);
        }
      }
      write_all(fd, &total, sizeof total);
    } else if (job == 'D') {
      std::uint64_t count = 0;
      if (read_all(fd, &count, sizeof count)) {
        while (count > 0) {
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
          if (!write_all(fd, buffer.data(), n)) break;
          count -= n;
        }
      }
    }
  }
  ::close(fd);
}

int run_servers(const std::vector<std::uint16_t>& ports, void (*serve)(int)) {
  for (std::uint16_t port : ports) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4096) != 0) {
      std::perror("listen");
      return 1;
    }
    std::thread([l, serve] {
      for (;;) {
        int c = ::accept(l, nullptr, nullptr);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
          return;
        }
        run_detached([serve, c] { serve(c); });
      }
    }).detach();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  wait_for_stdin_close();
  return 0;
}

// A CONNECT to this port is answered by the SOCKS5 server itself, as an echo.
constexpr int kEchoInPlacePort = 20004;

// --- a SOCKS5 server without a small copy buffer ------------------------------------------------
// No authentication, CONNECT to IPv4 loopback destinations only; 64 KiB copies each way, passing
// a half-close on. It shows the relays' own ceiling, which microsocks' copy loop hides.
void pump(int from, int to) {
  std::vector<std::uint8_t> buffer(kBuffer);
  for (;;) {
    ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n <= 0 || !write_all(to, buffer.data(), static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

void serve_socks(int client) {
  std::uint8_t greeting[3], request[10];
  int upstream = -1;
  if (read_all(client, greeting, 3) && greeting[0] == 5 && write_all(client, "\x05\x00", 2) &&
      read_all(client, request, 10) && request[1] == 1 && request[3] == 1 && request[4] == 127) {
    const std::uint8_t ok[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    if (request[8] * 256 + request[9] == kEchoInPlacePort) {
      // One thread for the connection instead of three: the hold test opens ten thousand.
      if (write_all(client, ok, sizeof ok)) {
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
          ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
          if (n <= 0 || !write_all(client, buffer.data(), static_cast<std::size_t>(n))) break;
        }
      }
      ::close(client);
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, request + 4, 4);
    std::memcpy(&a.sin_port, request + 8, 2);
    upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        write_all(client, ok, sizeof ok)) {
      std::atomic<bool> up_done{false};
      run_detached([&] {
        pump(client, upstream);
        up_done = true;
        up_done.notify_one();
      });
      pump(upstream, client);
      up_done.wait(false);
    }
  }
  if (upstream >= 0) ::close(upstream);
  ::close(client);
}

// --- our relay ---------------------------------------------------------------------------------
int run_kivo(std::uint16_t socks_port) {
  kivo::platform::raise_open_file_limit();
  auto runtime = kivo::service::split_redirect_listener(
      {"127.0.0.1", socks_port, false}, kivo::platform::system_redirect_context_source());
  if (!runtime) {
    std::fprintf(stderr, "kivo relay: %s\n", runtime.error().c_str());
    return 1;
  }
  std::printf("%u\n", runtime->listenerPort);
  std::fflush(stdout);
  wait_for_stdin_close();
  runtime->stop();
  return 0;
}

// --- client ------------------------------------------------------------------------------------
// Where a client connects: a destination port, reached straight or through the SOCKS5 server at
// `socks` (the client then speaks SOCKS5 itself, as the relays do for it).
struct Route {
  std::uint16_t port;
  std::uint16_t socks = 0;
};

int dial_port(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The port is chosen at connect, knowing the destination: far faster with many TIME_WAITs.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2: matched by the REDIRECT rules
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int dial(Route route) {
  if (route.socks == 0) return dial_port(route.port);
  int fd = dial_port(route.socks);
  if (fd < 0) return -1;
  // Greeting, then CONNECT, each once the answer before it is in, as both relays do: microsocks
  // reads them apart.
  const std::uint8_t greeting[3] = {5, 1, 0};
  const std::uint8_t request[10] = {5,
                                    1,
                                    0,
                                    1,
                                    127,
                                    0,
                                    0,
                                    1,
                                    static_cast<std::uint8_t>(route.port >> 8),
                                    static_cast<std::uint8_t>(route.port & 0xff)};
  std::uint8_t method[2], reply[10];
  if (!write_all(fd, greeting, sizeof greeting) || !read_all(fd, method, sizeof method) ||
      method[0] != 5 || method[1] != 0 || !write_all(fd, request, sizeof request) ||
      !read_all(fd, reply, sizeof reply) || reply[0] != 5 || reply[1] != 0 || reply[3] != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes per second of one stream; upload: to the sink until its count comes back; download: a
// counted stream from the destination to its end.
double bulk(Route port, std::uint64_t bytes, bool upload) {
  int fd = dial(port);
  if (fd < 0) return 0;
  std::vector<std::uint8_t> buffer(kBuffer, 0x5a);
  const auto start = Clock::now();
  std::uint64_t moved = 0;
  if (upload) {
    std::uint8_t request[9] = {'S'};
    std::memcpy(request + 1, &bytes, 8);
    write_all(fd, request, sizeof request);
    for (std::uint64_t left = bytes; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (!write_all(fd, buffer.data(), n)) break;
      left -= n;
    }
    read_all(fd, &moved, sizeof moved);
  } else {
    std::uint8_t request[9] = {'D'};
    std::memcpy(request + 1, &bytes, 8);
    write_all(fd, request, sizeof request);
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      moved += static_cast<std::uint64_t>(n);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return moved == bytes ? static_cast<double>(bytes) / seconds : 0;
}

// One connection made usable: connect, one byte to the echo and back. Microseconds; <0 failed.
double setup_once(Route port) {
  const auto start = Clock::now();
  int fd = dial(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::uint8_t out[2] = {'E', 'x'};
  std::uint8_t in = 0;
  bool ok = write_all(fd, out, 2) && read_all(fd, &in, 1) && in == 'x';
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  ::close(fd);
  return ok ? us : -1;
}

struct PathFigures {
  const char* name;
  Route port;
  int pid;  // the relay's process, 0 for the direct path
  std::vector<double> upload, download, parallel, setup, conns;
  double cpu_seconds = 0;  // the relay's CPU time during the bulk transfers
  double bulk_bytes = 0;
  int failures = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// User and system CPU seconds of a process so far (all its threads).
double cpu_seconds(int pid) {
  if (pid <= 0) return 0;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char text[1024] = {};
  std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  const char* p = std::strrchr(text, ')');  // the name may hold blanks
  if (!p) return 0;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state, then ten more before utime and stime.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Aggregate download rate of `streams` connections at once.
double parallel_download(Route port, std::uint64_t bytes_each, int streams) {
  std::vector<std::thread> workers;
  std::atomic<bool> all_ok{true};
  const auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    workers.emplace_back([&] {
      if (bulk(port, bytes_each, false) <= 0) all_ok = false;
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return all_ok ? static_cast<double>(bytes_each) * streams / seconds : 0;
}

double connections_per_second(Route port, int threads, int per_thread, int& failures) {
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        if (setup_once(port) < 0) ++failed;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  failures += failed.load();
  return (threads * per_thread - failed.load()) / seconds;
}

// Both relays sit behind the same SOCKS5 server, whose own copy loop is the ceiling of every
// relayed stream; differences of a few per cent between them are noise of the machine.
constexpr double kNoise = 0.05;

// The goals against redsocks, as ratios of our figure to redsocks' in the same run.
constexpr double kConnsGoal = 1.2;  // connections per second: at least
constexpr double kSetupGoal = 1.0;  // set-up time p99: at most
constexpr double kCpuGoal = 0.6;    // CPU time per byte: at most
// Our relay's single stream against the SOCKS5 server reached straight: at least.
constexpr double kSingleStreamGoal = 0.8;

// The threads of a process, as the system counts them.
int thread_count(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

int run_measure(std::uint16_t direct, std::uint16_t socks, std::uint16_t kivo,
                std::uint16_t redsocks, int kivo_pid, int redsocks_pid, int scale) {
  PathFigures paths[] = {{"direct", {direct}, 0, {}, {}, {}, {}, {}},
                         {"socks alone", {direct, socks}, 0, {}, {}, {}, {}, {}},
                         {"kivo relay", {kivo}, kivo_pid, {}, {}, {}, {}, {}},
                         {"redsocks", {redsocks}, redsocks_pid, {}, {}, {}, {}, {}}};
  const std::uint64_t bulk_bytes = 128ull * 1024 * 1024 * static_cast<std::uint64_t>(scale);
  const int rounds = 7;
  const int streams = 4;

  // Warm-up, then the paths in turn, one measurement each, so that load from elsewhere on the
  // machine falls on all of them alike.
  for (auto& p : paths) setup_once(p.port);
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : paths) {
      const double before = cpu_seconds(p.pid);
      p.upload.push_back(bulk(p.port, bulk_bytes, true));
      p.download.push_back(bulk(p.port, bulk_bytes, false));
      p.parallel.push_back(parallel_download(p.port, bulk_bytes / streams, streams));
      p.cpu_seconds += cpu_seconds(p.pid) - before;
      p.bulk_bytes += 3.0 * static_cast<double>(bulk_bytes);
    }
  }
  // Set-up times and connection rates swing with whatever else the machine runs: many samples,
  // taken in turns, keep the tail and the medians steady.
  for (int i = 0; i < rounds * 400 * scale; ++i) {
    for (auto& p : paths) {
      double us = setup_once(p.port);
      if (us < 0) {
        ++p.failures;
      } else {
        p.setup.push_back(us);
      }
    }
  }
  for (int r = 0; r < 3 * rounds; ++r) {
    for (auto& p : paths)
      p.conns.push_back(connections_per_second(p.port, 8, 50 * scale, p.failures));
  }

  std::printf("%-11s %10s %10s %10s %11s %10s %10s %9s %8s\n", "path", "up MB/s", "down MB/s",
              "4x MB/s", "CPU ms/GiB", "setup p50", "setup p99", "conns/s", "failed");
  for (auto& p : paths) {
    char cpu[32] = "-";
    if (p.pid > 0)
      std::snprintf(cpu, sizeof cpu, "%.0f", 1000 * p.cpu_seconds / (p.bulk_bytes / (1 << 30)));
    std::printf("%-11s %10.0f %10.0f %10.0f %11s %8.0fus %8.0fus %9.0f %8d\n", p.name,
                median(p.upload) / 1e6, median(p.download) / 1e6, median(p.parallel) / 1e6, cpu,
                percentile(p.setup, 0.5), percentile(p.setup, 0.99), median(p.conns), p.failures);
  }
  const PathFigures& d = paths[0];
  const PathFigures& alone = paths[1];
  const PathFigures& k = paths[2];
  const PathFigures& s = paths[3];
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const double up = ratio(median(k.upload), median(s.upload));
  const double down = ratio(median(k.download), median(s.download));
  const double par = ratio(median(k.parallel), median(s.parallel));
  const double p50 = ratio(percentile(s.setup, 0.5), percentile(k.setup, 0.5));
  const double p99 = ratio(percentile(s.setup, 0.99), percentile(k.setup, 0.99));
  std::printf(
      "kivo/redsocks throughput: up %.2f, down %.2f, 4 streams %.2f; conns/s %.2f"
      " (above 1: kivo faster)\n",
      up, down, par, ratio(median(k.conns), median(s.conns)));
  std::printf("redsocks/kivo set-up time: p50 %.2f, p99 %.2f (above 1: kivo faster)\n", p50, p99);
  std::printf("redsocks/kivo CPU per byte: %.2f (above 1: kivo cheaper)\n",
              ratio(s.cpu_seconds / s.bulk_bytes, k.cpu_seconds / k.bulk_bytes));
  std::printf("kivo/direct: up %.2f, down %.2f, 4 streams %.2f; set-up p50 %.1fx the direct time\n",
              ratio(median(k.upload), median(d.upload)),
              ratio(median(k.download), median(d.download)),
              ratio(median(k.parallel), median(d.parallel)),
              ratio(percentile(k.setup, 0.5), percentile(d.setup, 0.5)));

  // The goals, as our figure over redsocks'.
  const double conns = ratio(median(k.conns), median(s.conns));
  const double setup_p99 = ratio(percentile(k.setup, 0.99), percentile(s.setup, 0.99));
  const double cpu = ratio(k.cpu_seconds / k.bulk_bytes, s.cpu_seconds / s.bulk_bytes);
  auto mark = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf(
      "goals, kivo as a ratio of redsocks: connections/s %.2f (at least %.1f: %s), "
      "set-up p99 %.2f (at most %.1f: %s), CPU per byte %.2f (at most %.1f: %s)\n",
      conns, kConnsGoal, mark(conns >= kConnsGoal), setup_p99, kSetupGoal,
      mark(setup_p99 <= kSetupGoal), cpu, kCpuGoal, mark(cpu <= kCpuGoal));
  // One stream's rate against the SOCKS5 server reached without any relay: what the relay's own
  // hop costs on top of the server's.
  const double alone_up = ratio(median(k.upload), median(alone.upload));
  const double alone_down = ratio(median(k.download), median(alone.download));
  std::printf(
      "goal, kivo single stream as a ratio of the SOCKS5 server alone: up %.2f, down %.2f "
      "(at least %.1f: %s); the server alone as a ratio of direct: up %.2f, down %.2f\n",
      alone_up, alone_down, kSingleStreamGoal,
      mark(alone_up >= kSingleStreamGoal && alone_down >= kSingleStreamGoal),
      ratio(median(alone.upload), median(d.upload)),
      ratio(median(alone.download), median(d.download)));

  const bool ok = k.failures == 0 && up >= 1 - kNoise && down >= 1 - kNoise && par >= 1 - kNoise &&
                  p50 >= 1 - kNoise;
  std::printf("%s (ties within %.0f%% count as even)\n",
              ok ? "kivo relay at least as fast as redsocks on throughput and set-up"
                 : "KIVO RELAY SLOWER THAN REDSOCKS, or connections failed",
              100 * kNoise);
  return ok ? 0 : 1;
}

// `count` connections through the relay, all open at once: each carries a byte to the echo and
// back when it opens and again when all are open.
int run_hold(std::uint16_t port, int relay_pid, int count) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  int opened_failed = 0;
  for (int i = 0; i < count; ++i) {
    int fd = dial_port(port);
    std::uint8_t out = static_cast<std::uint8_t>(i);
    std::uint8_t in = 0;
    const bool dialed = fd >= 0;
    const bool wrote = dialed && write_all(fd, &out, 1);
    const bool read = wrote && read_all(fd, &in, 1);
    if (!read || in != out) {
      if (opened_failed < 5) {
        std::fprintf(stderr, "connection %d failed: %s (%s)\n", i,
                     !dialed  ? "connect"
                     : !wrote ? "write"
                     : !read  ? "read"
                              : "wrong byte",
                     std::strerror(errno));
      }
      if (fd >= 0) ::close(fd);
      ++opened_failed;
      continue;
    }
    fds.push_back(fd);
  }
  const int threads = thread_count(relay_pid);
  int carried = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    std::uint8_t out = static_cast<std::uint8_t>(i * 7), in = 0;
    if (write_all(fds[i], &out, 1) && read_all(fds[i], &in, 1) && in == out) ++carried;
  }
  for (int fd : fds) ::close(fd);
  const bool ok = carried == count && threads > 0 && threads < count / 100;
  std::printf(
      "%d concurrent connections through kivo: %d open at once carried every byte (%d "
      "failed to open); relay threads meanwhile: %d\n",
      count, carried, opened_failed, threads);
  return ok ? 0 : 1;
}

std::uint16_t port_arg(const char* text) {
  return static_cast<std::uint16_t>(std::atoi(text));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dest" && argc > 2) {
    std::vector<std::uint16_t> ports;
    for (int i = 2; i < argc; ++i) ports.push_back(port_arg(argv[i]));
    return run_servers(ports, serve_destination);
  }
  if (mode == "socks" && argc == 3) return run_servers({port_arg(argv[2])}, serve_socks);
  if (mode == "kivo" && argc == 3) return run_kivo(port_arg(argv[2]));
  if (mode == "measure" && argc >= 8) {
    int scale = argc > 8 ? std::max(1, std::atoi(argv[8])) : 1;
    return run_measure(port_arg(argv[2]), port_arg(argv[3]), port_arg(argv[4]), port_arg(argv[5]),
                       std::atoi(argv[6]), std::atoi(argv[7]), scale);
  }
  if (mode == "setups" && argc == 4) {
    // Connections in a row, each used once: for counting what one connection costs a relay.
    int failures = 0;
    const int count = std::max(1, std::atoi(argv[3]));
    const double rate = connections_per_second({port_arg(argv[2])}, 1, count, failures);
    std::printf("%d connections, %.0f/s, %d failed\n", count, rate, failures);
    return failures == 0 ? 0 : 1;
  }
  if (mode == "hold" && argc == 5) {
    return run_hold(port_arg(argv[2]), std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
  }
  std::fprintf(stderr,
               "usage: relay_bench dest PORT... | socks PORT | kivo SOCKS_PORT | "
               "measure DIRECT SOCKS KIVO REDSOCKS KIVO_PID REDSOCKS_PID [scale] | "
               "setups PORT COUNT | hold KIVO KIVO_PID COUNT\n");
  return 2;
}
