#pragma once
// A local message pipe: one request message in, one reply message out, per connection.
//
// Windows: a named pipe in message mode, non-blocking (PIPE_NOWAIT), so the server polls and can
// see its stop flag. Its security descriptor grants SYSTEM and Administrators full control and
// authenticated users reading and writing of messages only; remote clients are rejected and every
// instance is created as the first instance of its name, so no other process can hold the name.
// POSIX stand-in: an AF_UNIX SOCK_SEQPACKET socket in the folder named by KIVO_PIPE_DIR (else
// /tmp), bound while an instance waits and unbound as soon as a client is taken, so a second client
// finds the pipe absent, as it finds it busy on Windows.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::platform {

// The service's pipe.
inline constexpr std::string_view kTunnelServicePipeName = R"(\\.\pipe\KivoTunnelService)";

enum class PipeConnect {
  Connected,  // a client is there (also when it connected before the poll)
  Listening,  // no client yet
  Failed,     // this instance is no use any more (a client came and went, or another error)
};

struct PipeRead {
  enum class Kind {
    Data,      // the read succeeded; `bytes` may be empty
    MoreData,  // `bytes` is the first part of a longer message; the rest follows on the next read
    NoData,    // nothing to read yet
    Failed,    // any other failure (the client closed its end, ...)
  };
  Kind kind = Kind::Failed;
  std::string bytes;
  std::string error;  // Failed only: the system's text
};

struct PipeWrite {
  enum class Kind {
    Written,  // `written` bytes were taken (possibly fewer than offered)
    NoData,   // the pipe took nothing now (ERROR_NO_DATA)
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
  // Polls once for a client without waiting.
  virtual PipeConnect poll_connect() = 0;
  // One non-blocking read of at most `limit` bytes of the current message.
  virtual PipeRead read(std::size_t limit) = 0;
  // One non-blocking write of the whole message.
  virtual PipeWrite write(std::string_view message) = 0;
  // Whether bytes written to this instance may still wait for the client to read them (true when
  // the system cannot tell). Disconnecting discards them.
  virtual bool reply_pending() = 0;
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
std::expected<std::unique_ptr<PipeClient>, std::string> open_pipe_client(std::string_view pipe_name);

}  // namespace kivo::platform
