// Split relay benchmark. Modes (run.sh starts them inside a network namespace of its own):
//   relay_bench dest PORT...      destination server on 127.0.0.1 at each port
//   relay_bench socks PORT        a SOCKS5 server with 64 KiB copies (the relays' own ceiling)
//   relay_bench kivo SOCKS_PORT   our split relay in front of the SOCKS5 server; prints its port
//   relay_bench measure DIRECT KIVO REDSOCKS KIVO_PID REDSOCKS_PID [scale]
//                                 bulk throughput (and the relays' CPU time for it), set-up
//                                 latency and connections per second on the three destination
//                                 ports; the client binds 127.0.0.2, which the namespace's
//                                 REDIRECT rules match for the two relayed ports
// Every loop is bounded; the servers end when their standard input closes or after 15 minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kivo/platform/redirect_context.hpp"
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
        std::thread(serve, c).detach();
      }
    }).detach();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  wait_for_stdin_close();
  return 0;
}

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
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, request + 4, 4);
    std::memcpy(&a.sin_port, request + 8, 2);
    upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    const std::uint8_t ok[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        write_all(client, ok, sizeof ok)) {
      std::thread up([&] { pump(client, upstream); });
      pump(upstream, client);
      up.join();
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
int dial(std::uint16_t port) {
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

// Bytes per second of one stream; upload: to the sink until its count comes back; download: a
// counted stream from the destination to its end.
double bulk(std::uint16_t port, std::uint64_t bytes, bool upload) {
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
double setup_once(std::uint16_t port) {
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
  std::uint16_t port;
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
double parallel_download(std::uint16_t port, std::uint64_t bytes_each, int streams) {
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

double connections_per_second(std::uint16_t port, int threads, int per_thread, int& failures) {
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

int run_measure(std::uint16_t direct, std::uint16_t kivo, std::uint16_t redsocks, int kivo_pid,
                int redsocks_pid, int scale) {
  PathFigures paths[] = {{"direct", direct, 0, {}, {}, {}, {}, {}},
                         {"kivo relay", kivo, kivo_pid, {}, {}, {}, {}, {}},
                         {"redsocks", redsocks, redsocks_pid, {}, {}, {}, {}, {}}};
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
  for (int i = 0; i < rounds * 150 * scale; ++i) {
    for (auto& p : paths) {
      double us = setup_once(p.port);
      if (us < 0) {
        ++p.failures;
      } else {
        p.setup.push_back(us);
      }
    }
  }
  for (int r = 0; r < rounds; ++r) {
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
  const PathFigures& k = paths[1];
  const PathFigures& s = paths[2];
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

  const bool ok = k.failures == 0 && up >= 1 - kNoise && down >= 1 - kNoise && par >= 1 - kNoise &&
                  p50 >= 1 - kNoise;
  std::printf("%s (ties within %.0f%% count as even)\n",
              ok ? "kivo relay at least as fast as redsocks on throughput and set-up"
                 : "KIVO RELAY SLOWER THAN REDSOCKS, or connections failed",
              100 * kNoise);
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
  if (mode == "measure" && argc >= 7) {
    int scale = argc > 7 ? std::max(1, std::atoi(argv[7])) : 1;
    return run_measure(port_arg(argv[2]), port_arg(argv[3]), port_arg(argv[4]), std::atoi(argv[5]),
                       std::atoi(argv[6]), scale);
  }
  std::fprintf(stderr,
               "usage: relay_bench dest PORT... | socks PORT | kivo SOCKS_PORT | "
               "measure DIRECT KIVO REDSOCKS KIVO_PID REDSOCKS_PID [scale]\n");
  return 2;
}
