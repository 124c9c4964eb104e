#pragma once
// A local message pipe: one request message in, one reply message out, per connection.
//
// Windows: a named pipe in message mode with overlapped I/O, so the server waits on events (the
// client, its data, or the server's stop event) and never sleeps between looks. Its security
// descriptor grants SYSTEM and Administrators full control and authenticated users reading and
// writing of messages only; remote clients are rejected and every instance is created as the
// first instance of its name, so no other process can hold the name.
// POSIX stand-in: an AF_UNIX SOCK_SEQPACKET socket in the folder named by KIVO_PIPE_DIR (else
// /tmp), bound while an instance waits and unbound as soon as a client is taken, so a second client
// finds the pipe absent, as it finds it busy on Windows; the waits are poll() on the socket and an
// event descriptor.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kivo/platform/files.hpp"

namespace kivo::platform {

// The service's pipe.
inline constexpr std::string_view kTunnelServicePipeName = R"(\\.\pipe\KivoTunnelService)";

enum class PipeConnect {
  Connected,  // a client is there
  Stopped,    // the server was told to stop waiting
  Failed,     // this instance is no use any more (a client came and went, or another error)
};

struct PipeRead {
  enum class Kind {
    Data,      // the read succeeded; `bytes` may be empty
    MoreData,  // `bytes` is the first part of a longer message; the rest follows on the next read
    NoData,    // nothing arrived within the time given, or the server was told to stop waiting
    Failed,    // any other failure (the client closed its end, ...)
  };
  Kind kind = Kind::Failed;
  std::string bytes;
  std::string error;  // Failed only: the system's text
};

struct PipeWrite {
  enum class Kind {
    Written,  // `written` bytes were taken (possibly fewer than offered)
    NoData,   // the pipe took nothing within the time given
    Failed,
  };
  Kind kind = Kind::Failed;
  std::size_t written = 0;
  std::string error;
};

// One server instance of the pipe. Closing it (the destructor) frees the instance and its name.
class PipeInstance {
 public:
  virtual ~PipeInstance() = default;
  // Waits until a client connects, the instance fails, or the server stops waiting.
  virtual PipeConnect wait_for_client() = 0;
  // Waits at most `timeout` for a message and reads at most `limit` bytes of it.
  virtual PipeRead read(std::size_t limit, std::chrono::milliseconds timeout) = 0;
  // Offers the whole message, waiting at most `timeout` for the pipe to take it.
  virtual PipeWrite write(std::string_view message, std::chrono::milliseconds timeout) = 0;
  // Waits at most `timeout` for the client to take what was written or to hang up; true once it
  // did (false also when the server stops waiting). Disconnecting discards an unread reply.
  virtual bool wait_reply_taken(std::chrono::milliseconds timeout) = 0;
  // Reads a file on behalf of the connected client: it must be a regular local file that the
  // client itself may read (Windows: an access check of the file against the client's token,
  // which the client lends at identification level; POSIX: the file's mode against the peer's
  // user and groups), with the other rules of read_named_file.
  virtual std::expected<std::string, FileError> read_file_as_client(
      const std::filesystem::path& path, std::size_t max_bytes) = 0;
  // Ends the connection with the current client.
  virtual void disconnect() = 0;
};

// Creates server instances of one pipe name.
class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // A new instance, buffers of `buffer_size` bytes each way. Error: the system's text (the
  // descriptor could not be built or the instance could not be created).
  virtual std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(
      std::size_t buffer_size) = 0;
  // From any thread: every wait of this server's instances ends at once, now and from now on.
  virtual void stop_waiting() = 0;
};

std::unique_ptr<PipeServer> system_pipe_server(std::string_view pipe_name);

// The client's end: opened for reading and writing data at identification impersonation level, in
// byte read mode, without waiting for a free instance.
class PipeClient {
 public:
  virtual ~PipeClient() = default;
  // Writes the whole message; a write that takes no bytes is an error.
  virtual std::expected<void, std::string> write_message(std::string_view message) = 0;
  // One blocking read of at most `limit` bytes. A pipe that the server closed reads as empty.
  virtual std::expected<std::string, std::string> read_once(std::size_t limit) = 0;
};

// Error: the system's text (no such pipe, or its only instance is busy).
std::expected<std::unique_ptr<PipeClient>, std::string> open_pipe_client(
    std::string_view pipe_name);

}  // namespace kivo::platform
