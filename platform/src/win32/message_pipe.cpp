// Named pipe, message mode, overlapped server end: every wait is on the I/O's own event and the
// server's stop event.
#include "kivo/platform/message_pipe.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "kivo/platform/files.hpp"
#include "kivo/platform/process.hpp"
#include "named_file.hpp"
#include "wide.hpp"

namespace kivo::platform {
namespace {

using win32::Handle;

// SYSTEM and Administrators: full control. Authenticated users: the generic read rights
// (FILE_GENERIC_READ, 0x120089), write-data (0x2) and write-attributes (0x100); no
// create-instance (append-data, 0x4), no WRITE_DAC, no WRITE_OWNER. Protected: nothing inherited.
constexpr wchar_t kPipeSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x0012018b;;;AU)";

using QueryInformationFile = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                          FILE_INFORMATION_CLASS);

std::string error_text(DWORD code) {
  return system_error_text(static_cast<int>(code));
}

DWORD wait_milliseconds(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return 0;
  if (timeout.count() >= INFINITE) return INFINITE - 1;
  return static_cast<DWORD>(timeout.count());
}

// The user of a token, a TOKEN_USER in storage aligned for it; none when it cannot be read.
std::optional<std::vector<std::uint64_t>> token_user_of(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  return buffer;
}

// The user of a process's token; none when the token cannot be read.
std::optional<std::vector<std::uint64_t>> process_token_user(DWORD pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  return token_user_of(token.get());
}

const TOKEN_USER& token_user(const std::vector<std::uint64_t>& buffer) {
  return *reinterpret_cast<const TOKEN_USER*>(buffer.data());
}

// "S-1-5-21-..."; the unknown user when the system cannot write it.
std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::string(kUnknownPipeUser);
  std::string out = win32::narrow(text);
  LocalFree(text);
  return out;
}

// What a server's instances share: how many of them live, and so whether the next one joins their
// name or must be the first of it.
struct PipeName {
  std::mutex mutex;
  int live = 0;
};

class WinPipeInstance final : public PipeInstance {
 public:
  WinPipeInstance(HANDLE pipe, PSECURITY_DESCRIPTOR descriptor, HANDLE stop,
                  std::shared_ptr<PipeName> name)
      : pipe_(pipe), descriptor_(descriptor), stop_(stop), name_(std::move(name)) {}
  ~WinPipeInstance() override {
    {
      // Closed under the lock, so a creation never counts on an instance that is going away.
      std::lock_guard lock(name_->mutex);
      pipe_.reset();
      --name_->live;
    }
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }

  PipeConnect wait_for_client() override {
    DWORD ignored = 0;
    DWORD err = run(INFINITE, &ignored, [&](OVERLAPPED* ov) {
      return ConnectNamedPipe(pipe_.get(), ov) ? ERROR_SUCCESS : GetLastError();
    });
    if (err == ERROR_SUCCESS || err == ERROR_PIPE_CONNECTED) return PipeConnect::Connected;
    if (err == ERROR_OPERATION_ABORTED) return PipeConnect::Stopped;
    return PipeConnect::Failed;
  }

  PipeRead read(std::size_t limit, std::chrono::milliseconds timeout) override {
    std::string buffer(limit, '\0');
    DWORD got = 0;
    DWORD err = run(wait_milliseconds(timeout), &got, [&](OVERLAPPED* ov) {
      return ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(limit), nullptr, ov)
                 ? ERROR_SUCCESS
                 : GetLastError();
    });
    buffer.resize(got);
    if (got > 0 && !connection_user_) connection_user_ = connection_user();
    // A dropped client's request that had arrived is still read: only a silent one is let go.
    if (dropped_ && got == 0) return {PipeRead::Kind::Failed, {}, "the client was dropped"};
    if (err == ERROR_SUCCESS) return {PipeRead::Kind::Data, std::move(buffer), {}};
    if (err == ERROR_MORE_DATA) return {PipeRead::Kind::MoreData, std::move(buffer), {}};
    if (err == ERROR_OPERATION_ABORTED || err == ERROR_NO_DATA) {
      return {PipeRead::Kind::NoData, {}, {}};
    }
    return {PipeRead::Kind::Failed, {}, error_text(err)};
  }

  PipeWrite write(std::string_view message, std::chrono::milliseconds timeout) override {
    DWORD written = 0;
    DWORD err = run(wait_milliseconds(timeout), &written, [&](OVERLAPPED* ov) {
      return WriteFile(pipe_.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, ov)
                 ? ERROR_SUCCESS
                 : GetLastError();
    });
    if (err == ERROR_SUCCESS) return {PipeWrite::Kind::Written, written, {}};
    if (err == ERROR_OPERATION_ABORTED || err == ERROR_NO_DATA) {
      return {PipeWrite::Kind::NoData, written, {}};
    }
    return {PipeWrite::Kind::Failed, written, error_text(err)};
  }

  bool wait_reply_taken(std::chrono::milliseconds timeout) override {
    if (!reply_pending()) return true;
    // A read on our end ends as soon as the client hangs up.
    char byte = 0;
    DWORD got = 0;
    DWORD err = run(wait_milliseconds(timeout), &got, [&](OVERLAPPED* ov) {
      return ReadFile(pipe_.get(), &byte, 1, nullptr, ov) ? ERROR_SUCCESS : GetLastError();
    });
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return true;
    return !reply_pending();
  }

  std::expected<std::string, FileError> read_file_as_client(const std::filesystem::path& path,
                                                            std::size_t max_bytes) override {
    auto token = client_token();
    if (!token) return std::unexpected(FileError{false, token.error()});
    // Judged (kind, local disk, reparse points, the client's access) before anything of it is
    // opened for reading.
    auto judged = win32::open_named_file(path);
    if (!judged) return std::unexpected(judged.error());
    if (auto allowed = client_may_read(token->get(), judged->get()); !allowed) {
      return std::unexpected(FileError{false, allowed.error()});
    }
    auto file = win32::reopen_for_reading(judged->get());
    if (!file) return std::unexpected(file.error());
    return win32::read_bounded(file->get(), max_bytes);
  }

  void disconnect() override { DisconnectNamedPipe(pipe_.get()); }

  // Once the client has written, the connection itself names it: the user of the token the
  // client lends at identification level, taken at the first read and kept, which neither a
  // security descriptor the client set on its own token nor a process id that changed hands can
  // alter. Before, only its process can be asked. A client whose user cannot be read either way
  // (it has exited, or its owner denies us the query on its process token) is of the unknown
  // user: a key of its own would give each such client a turn and a share of its own.
  std::string client_user() override {
    if (connection_user_) return *connection_user_;
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe_.get(), &pid)) return std::string(kUnknownPipeUser);
    if (auto user = process_token_user(pid)) return sid_text(token_user(*user).User.Sid);
    return std::string(kUnknownPipeUser);
  }

  void drop_client() override {
    dropped_ = true;
    SetEvent(drop_.get());
  }

 private:
  // Starts one overlapped operation and waits at most `timeout` for it, or until the server
  // stops waiting; an operation that does not finish in time is cancelled (it may still have
  // finished meanwhile, and then counts). The result is the operation's error code:
  // ERROR_OPERATION_ABORTED when it was cancelled.
  template <class Start>
  DWORD run(DWORD timeout, DWORD* bytes, Start start) {
    *bytes = 0;
    if (!event_.valid()) return ERROR_INVALID_HANDLE;
    ResetEvent(event_.get());
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    const DWORD started = start(&ov);
    if (started == ERROR_IO_PENDING) {
      const HANDLE handles[] = {event_.get(), stop_, drop_.get()};
      if (WaitForMultipleObjects(drop_.valid() ? 3 : 2, handles, FALSE, timeout) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.get(), &ov);
      }
    } else if (started != ERROR_SUCCESS && started != ERROR_MORE_DATA) {
      return started;  // failed at once; nothing is pending
    }
    return GetOverlappedResult(pipe_.get(), &ov, bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
  }

  // The user of the client's token, as the connection lends it.
  std::string connection_user() {
    auto token = client_token();
    if (!token) return std::string(kUnknownPipeUser);
    auto user = token_user_of(token->get());
    if (!user) return std::string(kUnknownPipeUser);
    return sid_text(token_user(*user).User.Sid);
  }

  // The client's token at identification level: enough to check its access, never to act as it.
  std::expected<Handle, std::string> client_token() {
    if (!ImpersonateNamedPipeClient(pipe_.get())) return std::unexpected(last_system_error_text());
    HANDLE token = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    const DWORD code = GetLastError();
    // Going on as the client would be worse than ending the service.
    if (!RevertToSelf()) std::abort();
    if (!opened) return std::unexpected(error_text(code));
    return Handle(token);
  }

  static std::expected<void, std::string> client_may_read(HANDLE token, HANDLE file) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD got = GetSecurityInfo(
        file, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (got != ERROR_SUCCESS) return std::unexpected(error_text(got));
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                            FILE_ALL_ACCESS};
    DWORD desired = FILE_GENERIC_READ;
    MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    const BOOL checked = AccessCheck(descriptor, token, desired, &mapping, &privileges,
                                     &privileges_size, &granted, &allowed);
    const DWORD code = checked ? ERROR_ACCESS_DENIED : GetLastError();
    LocalFree(descriptor);
    if (!checked || !allowed) return std::unexpected(error_text(code));
    return {};
  }

  // Whether written bytes may still wait for the client (true when the system cannot tell).
  bool reply_pending() {
    static const auto query = reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    IO_STATUS_BLOCK io{};
    FILE_PIPE_LOCAL_INFORMATION info{};
    if (query == nullptr ||
        query(pipe_.get(), &io, &info, sizeof(info), FilePipeLocalInformation) != 0) {
      return true;
    }
    // The outbound buffer is empty when its whole quota is free. A quota of 0 tells nothing (some
    // systems always report it), and a client's pending read also takes quota: both count as
    // pending, and the caller then waits for the client to hang up.
    return info.WriteQuotaAvailable == 0 || info.WriteQuotaAvailable < info.OutboundQuota;
  }

  Handle pipe_;
  PSECURITY_DESCRIPTOR descriptor_;
  HANDLE stop_;
  std::shared_ptr<PipeName> name_;
  Handle event_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Handle drop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set once the client is dropped
  std::atomic<bool> dropped_{false};
  std::optional<std::string> connection_user_;  // from the first read on (client_user)
};

class WinPipeServer final : public PipeServer {
 public:
  explicit WinPipeServer(std::wstring name)
      : name_(std::move(name)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(
      std::size_t buffer_size) override {
    if (!stop_.valid()) return std::unexpected(error_text(ERROR_INVALID_HANDLE));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      return std::unexpected(error_text(GetLastError()));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    std::lock_guard lock(shared_->mutex);
    // With none of ours alive the name must be free: FILE_FLAG_FIRST_PIPE_INSTANCE fails while
    // another process holds it. With one of ours alive the name is ours, and the new instance
    // joins it; nobody else may add instances to it (no create-instance right).
    const DWORD first = shared_->live == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    HANDLE pipe = CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | first | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, static_cast<DWORD>(buffer_size), static_cast<DWORD>(buffer_size),
        250, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      LocalFree(descriptor);
      return std::unexpected(error_text(err));
    }
    ++shared_->live;
    return std::make_unique<WinPipeInstance>(pipe, descriptor, stop_.get(), shared_);
  }

  void stop_waiting() override { SetEvent(stop_.get()); }

 private:
  std::wstring name_;
  Handle stop_;
  std::shared_ptr<PipeName> shared_ = std::make_shared<PipeName>();
};

// Whether the process runs as SYSTEM; false when its token cannot be read.
bool runs_as_system(DWORD pid) {
  auto user = process_token_user(pid);
  if (!user) return false;
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size)) return false;
  return EqualSid(token_user(*user).User.Sid, system) != FALSE;
}

class WinPipeClient final : public PipeClient {
 public:
  explicit WinPipeClient(HANDLE pipe) : pipe_(pipe) {}

  std::expected<PipeServerIdentity, std::string> server_identity() override {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe_.get(), &pid)) {
      return std::unexpected(error_text(GetLastError()));
    }
    return PipeServerIdentity{static_cast<std::uint32_t>(pid), runs_as_system(pid),
                              process_image_name(pid).value_or("")};
  }

  std::expected<void, std::string> write_message(std::string_view message) override {
    DWORD written = 0;
    if (!WriteFile(pipe_.get(), message.data(), static_cast<DWORD>(message.size()), &written,
                   nullptr)) {
      return std::unexpected(error_text(GetLastError()));
    }
    if (written == 0 && !message.empty()) return std::unexpected("the pipe took no bytes");
    return {};
  }

  std::expected<std::string, std::string> read_once(std::size_t limit) override {
    std::string buffer(limit, '\0');
    DWORD got = 0;
    if (!ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(limit), &got, nullptr)) {
      DWORD err = GetLastError();
      // The server's end is gone: nothing was written for us.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return std::string();
      if (err != ERROR_MORE_DATA) return std::unexpected(error_text(err));
    }
    buffer.resize(got);
    return buffer;
  }

 private:
  Handle pipe_;
};

}  // namespace

std::unique_ptr<PipeServer> system_pipe_server(std::string_view pipe_name) {
  return std::make_unique<WinPipeServer>(win32::widen(pipe_name));
}

std::expected<std::unique_ptr<PipeClient>, std::string> open_pipe_client_when_free(
    std::string_view pipe_name, std::chrono::milliseconds wait_for_free) {
  const std::wstring name = win32::widen(pipe_name);
  // Read and write-data only: the generic write right would ask for create-instance, which the
  // pipe does not grant to ordinary users. Identification level: the server may learn who we are
  // but never act as us.
  auto open = [&] {
    return CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  };
  const auto until = std::chrono::steady_clock::now() + wait_for_free;
  HANDLE pipe = open();
  // Every instance busy: the system wakes us as soon as one of them listens again; another
  // client may take it first.
  while (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!WaitNamedPipeW(name.c_str(), wait_milliseconds(left))) {
      // Timed out (the pipe stays busy), or the pipe is gone.
      if (GetLastError() == ERROR_SEM_TIMEOUT) SetLastError(ERROR_PIPE_BUSY);
      break;
    }
    pipe = open();
  }
  if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(error_text(GetLastError()));
  return std::make_unique<WinPipeClient>(pipe);
}

std::expected<std::unique_ptr<PipeClient>, std::string> open_pipe_client(
    std::string_view pipe_name) {
  return open_pipe_client_when_free(pipe_name, std::chrono::milliseconds(0));
}

}  // namespace kivo::platform
