// Named pipe, message mode, non-blocking server end.
#include "kivo/platform/message_pipe.hpp"

#include <windows.h>
#include <sddl.h>
#include <winternl.h>

#include "kivo/platform/files.hpp"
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

std::string error_text(DWORD code) { return system_error_text(static_cast<int>(code)); }

class WinPipeInstance final : public PipeInstance {
 public:
  WinPipeInstance(HANDLE pipe, PSECURITY_DESCRIPTOR descriptor)
      : pipe_(pipe), descriptor_(descriptor) {}
  ~WinPipeInstance() override {
    pipe_.reset();
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }

  PipeConnect poll_connect() override {
    BOOL ok = ConnectNamedPipe(pipe_.get(), nullptr);
    DWORD err = GetLastError();
    if (ok || err == ERROR_PIPE_CONNECTED) return PipeConnect::Connected;
    if (err == ERROR_PIPE_LISTENING) return PipeConnect::Listening;
    return PipeConnect::Failed;
  }

  PipeRead read(std::size_t limit) override {
    std::string buffer(limit, '\0');
    DWORD got = 0;
    BOOL ok = ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(limit), &got, nullptr);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    buffer.resize(got);
    if (ok) return {PipeRead::Kind::Data, std::move(buffer), {}};
    if (err == ERROR_MORE_DATA) return {PipeRead::Kind::MoreData, std::move(buffer), {}};
    if (err == ERROR_NO_DATA) return {PipeRead::Kind::NoData, {}, {}};
    return {PipeRead::Kind::Failed, {}, error_text(err)};
  }

  PipeWrite write(std::string_view message) override {
    DWORD written = 0;
    if (WriteFile(pipe_.get(), message.data(), static_cast<DWORD>(message.size()), &written,
                  nullptr)) {
      return {PipeWrite::Kind::Written, written, {}};
    }
    DWORD err = GetLastError();
    if (err == ERROR_NO_DATA) return {PipeWrite::Kind::NoData, 0, {}};
    return {PipeWrite::Kind::Failed, 0, error_text(err)};
  }

  bool reply_pending() override {
    static const auto query = reinterpret_cast<QueryInformationFile>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                               "NtQueryInformationFile")));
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

  void disconnect() override { DisconnectNamedPipe(pipe_.get()); }

 private:
  Handle pipe_;
  PSECURITY_DESCRIPTOR descriptor_;
};

class WinPipeServer final : public PipeServer {
 public:
  explicit WinPipeServer(std::wstring name) : name_(std::move(name)) {}

  std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(
      std::size_t buffer_size) override {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      return std::unexpected(error_text(GetLastError()));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // Every instance is the only one of its name: the loop closes one before it makes the next,
    // so FILE_FLAG_FIRST_PIPE_INSTANCE fails only when another process holds the name.
    HANDLE pipe = CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, static_cast<DWORD>(buffer_size), static_cast<DWORD>(buffer_size),
        250, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      LocalFree(descriptor);
      return std::unexpected(error_text(err));
    }
    return std::make_unique<WinPipeInstance>(pipe, descriptor);
  }

 private:
  std::wstring name_;
};

class WinPipeClient final : public PipeClient {
 public:
  explicit WinPipeClient(HANDLE pipe) : pipe_(pipe) {}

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

std::expected<std::unique_ptr<PipeClient>, std::string> open_pipe_client(
    std::string_view pipe_name) {
  // Read and write-data only: the generic write right would ask for create-instance, which the
  // pipe does not grant to ordinary users. Identification level: the server may learn who we are
  // but never act as us.
  HANDLE pipe =
      CreateFileW(win32::widen(pipe_name).c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr,
                  OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(error_text(GetLastError()));
  return std::make_unique<WinPipeClient>(pipe);
}

}  // namespace kivo::platform
