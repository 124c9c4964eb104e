#pragma once
// Who listens on a loopback TCP port: the processes that would take a connection to
// 127.0.0.1:port. A port the service or the client names as an engine's counts as that engine's
// only while the engine's own process is its one listener.
// Windows: GetExtendedTcpTable with TCP_TABLE_OWNER_PID_LISTENER (IPv4 and IPv6 tables), the
// owner's image through QueryFullProcessImageNameW with limited query rights.
// POSIX: the LISTEN rows of /proc/net/tcp and /proc/net/tcp6, their socket inodes matched to the
// /proc/PID/fd links "socket:[inode]", the image from /proc/PID/exe, else comm.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::platform {

struct PortListener {
  // None when the system does not name the owner: on POSIX another user's socket seen without the
  // rights to read that user's descriptors; on Windows a row whose owner is reported as 0.
  std::optional<std::uint32_t> pid;
  std::string image;  // the owner's program file name ("xray.exe"); empty where it cannot be read
  friend bool operator==(const PortListener&, const PortListener&) = default;
};

// Every listening socket that would take a TCP connection to 127.0.0.1:port: bound to 127.0.0.1,
// to the IPv4 wildcard, or to an IPv6 address that can take IPv4 connections (the wildcard, the
// mapped 127.0.0.1 and 0.0.0.0; counted whether or not the socket is IPv6-only, which the tables do
// not tell). A socket that several processes hold gives one entry for each. Error: the table
// could not be read (the system's text).
std::expected<std::vector<PortListener>, std::string> loopback_port_listeners(std::uint16_t port);

// "process 4242 (evil.exe)"; "process 4242" without an image; "another process" without an id.
std::string port_holder_text(const PortListener& listener);

// The first listener that is not the process `pid` (one without an id never is); none when every
// listener is that process.
std::optional<PortListener> foreign_listener(std::span<const PortListener> listeners,
                                             std::uint32_t pid);

}  // namespace kivo::platform
