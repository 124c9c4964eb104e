#pragma once
// A local message pipe: one request message in, one reply message out, per connection.
//
// Windows: a named pipe in message mode with overlapped I/O, so the server waits on events (the
// client, its data, or the server's stop event) and never sleeps between looks. Its security
// descriptor grants SYSTEM and Administrators full control and authenticated users reading and
// writing of messages only; remote clients are rejected. A server's instances share one name: the
// first is created as the first instance of its name (so a name someone else holds is refused),
// later ones join it while one of them lives, and nobody without the create-instance right can
// add an instance of their own.
// POSIX stand-in: an AF_UNIX SOCK_SEQPACKET socket in the folder named by KIVO_PIPE_DIR (else
// /tmp). A lock file holds the name for as long as any instance of the server lives; the socket
// is bound while at least one instance waits for a client and takes no more clients than there
// are waiting instances, so a client that finds every instance taken finds the pipe absent, as it
// finds it busy on Windows. The waits are poll() on the socket and an event descriptor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/platform/files.hpp"

namespace kivo::platform {

// The service's pipe.
inline constexpr std::string_view kTunnelServicePipeName = R"(\\.\pipe\KivoTunnelService)";

// The user key of every client whose user cannot be read (PipeInstance::client_user).
inline constexpr std::string_view kUnknownPipeUser = "unknown";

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
  // client itself may read, with the other rules of read_named_file. Both are judged on a handle
  // that cannot read before the file is opened for reading, so nothing else (a FIFO, a device) is
  // ever opened. Windows: an access check of the file against the client's token, which the
  // client lends at identification level; POSIX: opened as the peer (its user and groups as they
  // were when it connected), so the kernel decides, access lists included.
  virtual std::expected<std::string, FileError> read_file_as_client(
      const std::filesystem::path& path, std::size_t max_bytes) = 0;
  // Ends the connection with the current client.
  virtual void disconnect() = 0;
  // Who the connected client runs as, a key for counting what each user holds. Windows: the string
  // form of a user SID ("S-1-5-21-..."): once a message has been read, the user of the token the
  // connection lends (the client impersonated at identification level, its thread token read,
  // reverted at once), taken at that first read and kept; before, the user of its process's
  // token. POSIX: "uid " and the peer's uid as it connected. When the system cannot tell (a client
  // that has exited already, a token its owner does not let the service read),
  // kUnknownPipeUser: every such client counts as one user, never one of its own.
  virtual std::string client_user() = 0;
  // From any thread: every wait of this instance ends at once, now and from now on, and its reads
  // fail, so that its owner drops the client. The owner still disconnects and closes it.
  virtual void drop_client() = 0;
};

// Creates server instances of one pipe name. Several may wait and serve at once, each on a thread
// of its own; the server must outlive its instances.
class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // A new instance, buffers of `buffer_size` bytes each way. While another instance of this server
  // lives, the new one joins its name; otherwise it must be the first instance of the name, which
  // fails while any other process holds it. Error: the system's text (the descriptor could not be
  // built or the instance could not be created). Safe to call from several threads.
  virtual std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(
      std::size_t buffer_size) = 0;
  // From any thread: every wait of this server's instances ends at once, now and from now on.
  virtual void stop_waiting() = 0;
};

std::unique_ptr<PipeServer> system_pipe_server(std::string_view pipe_name);

// Who serves the other end of a client's pipe, as the system tells it.
struct PipeServerIdentity {
  std::uint32_t process_id = 0;
  // Windows: the server process runs as SYSTEM (its token's user is S-1-5-18); false also when the
  // token cannot be read. POSIX stand-in: the server runs as root, or as the client's own user in a
  // pipe folder that this user owns (tests and development runs point KIVO_PIPE_DIR at a folder of
  // their own; a server in a folder owned by anyone else, /tmp say, must be root).
  bool system_account = false;
  // The file name of the server process's image ("kivo-tunnel-service.exe"); empty when the
  // system will not tell.
  std::string image = {};
};

// The client's end: opened for reading and writing data at identification impersonation level, in
// byte read mode, without waiting for a free instance.
class PipeClient {
 public:
  virtual ~PipeClient() = default;
  // The server of this connection (Windows: GetNamedPipeServerProcessId and the process's token;
  // POSIX: SO_PEERCRED). Error: the system's text.
  virtual std::expected<PipeServerIdentity, std::string> server_identity() = 0;
  // Writes the whole message; a write that takes no bytes is an error.
  virtual std::expected<void, std::string> write_message(std::string_view message) = 0;
  // One blocking read of at most `limit` bytes. A pipe that the server closed reads as empty.
  virtual std::expected<std::string, std::string> read_once(std::size_t limit) = 0;
};

// Error: the system's text (no such pipe, or every instance of it is busy).
std::expected<std::unique_ptr<PipeClient>, std::string> open_pipe_client(
    std::string_view pipe_name);
// open_pipe_client, but a pipe whose instances are all busy is waited on for `wait_for_free` at
// most, woken as soon as one comes free, which is taken unless another client takes it first.
std::expected<std::unique_ptr<PipeClient>, std::string> open_pipe_client_when_free(
    std::string_view pipe_name, std::chrono::milliseconds wait_for_free);

// Whether a pipe's server may be sent a request meant for a service: it is the service's own
// process (`service_process_id`, as the service manager names it; none or 0 matches nothing) or
// it runs as the system account. Anyone else on the name may be an impostor that took it. Error:
// why the server is refused, naming the process that holds the name (its id and image).
std::expected<void, std::string> check_pipe_server(const PipeServerIdentity& server,
                                                   std::optional<std::uint32_t> service_process_id);

}  // namespace kivo::platform
