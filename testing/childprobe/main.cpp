// childprobe ACTION...
//   out:TEXT     write TEXT to standard output          err:TEXT   the same to standard error
//   bulk:N       write N bytes to each stream, alternating in small chunks
//   stdin        read standard input to its end and print "stdin:" and the byte count
//   sleep:MS     pause                                  exit:CODE  end with CODE (decimal or 0x..)
//   grandchild:FILE  start "childprobe sleep:600000" and write its process id to FILE
//   args         print each following argument as lower-case hex of its UTF-8 bytes, one a line
//   listen:PORT  listen on 127.0.0.1:PORT until the program ends (exit code 92 when it cannot)
// Nothing is printed but what the actions ask for.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
// Carries out its arguments from left to right as small actions on streams, time, processes and
// sockets, so a caller can compose a child process with known behaviour. Both entry points hand
// the arguments without the program name to one dispatcher, whose result becomes the exit code.
// Helpers come in a Windows and a POSIX form with the same contract, and text stays UTF-8 between
// them.
extern char** environ;
#endif

namespace {

// Writes straight to the system handle, past the C library's buffers, so output appears in the
// order of the actions and newlines are not translated. The loop covers partial writes; an error
// drops the rest silently.
void write_stream(int which, const std::string& text) {
#ifdef _WIN32
  HANDLE h = GetStdHandle(which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr))
      return;
    done += n;
  }
#else
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(which, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
#endif
}

// Counts and discards the input. On Windows a closed pipe makes ReadFile fail, which ends the loop
// just as a read of zero bytes does.
std::size_t read_stdin() {
  std::size_t total = 0;
  char buffer[4096];
#ifdef _WIN32
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD n = 0;
  while (h && ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) total += n;
#else
  ssize_t n;
  while ((n = ::read(0, buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(n);
#endif
  return total;
}

// The bytes are taken as unsigned so that values above 0x7f still index the table correctly: 0xC3
// gives 12 and 3, written "c3".
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Leaves rest untouched when the prefix does not match, so the dispatcher can try one prefix after
// another with the same variable. A bare "out:" matches with an empty rest.
bool starts(const std::string& s, const char* prefix, std::string& rest) {
  const std::string p(prefix);
  if (s.compare(0, p.size(), p) != 0) return false;
  rest = s.substr(p.size());
  return true;
}

// Returns the new process id, or -1 if the start failed, and does not wait for the child.
long long start_grandchild(const std::string& self) {
#ifdef _WIN32
  std::wstring wide(self.size() * 2 + 1, L'\0');
  // A length of -1 makes the count include the terminator, hence the minus one. UTF-16 never needs
  // more units than UTF-8 has bytes, so the buffer is large enough.
  wide.resize(MultiByteToWideChar(CP_UTF8, 0, self.c_str(), -1, wide.data(),
                                  static_cast<int>(wide.size())) -
              1);
  // CreateProcessW may modify the command line, so it needs a writable string; the quotes keep a
  // path with spaces in one piece.
  std::wstring line = L"\"" + wide + L"\" sleep:600000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wide.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return -1;
  }
  // Closing the handles does not end the process; it runs on by itself.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
#else
  std::string arg = "sleep:600000";
  char* argv[] = {const_cast<char*>(self.c_str()), arg.data(), nullptr};
  pid_t pid = 0;
  // Without file actions the child inherits the open standard streams, so a reader of this
  // program's pipes may see no end of data while the child lives.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
#endif
}

std::string self_path() {
#ifdef _WIN32
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  std::string out(n * 4 + 1, '\0');
  // The length is given explicitly here, so no terminator is counted and nothing is subtracted.
  out.resize(WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), out.data(),
                                 static_cast<int>(out.size()), nullptr, nullptr));
  return out;
#else
  char buffer[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
#endif
}

void write_text_file(const std::string& path, const std::string& text) {
#ifdef _WIN32
  std::wstring wide(path.size() * 2 + 1, L'\0');
  wide.resize(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(),
                                  static_cast<int>(wide.size())) -
              1);
  // Written under a temporary name first so the reader never sees half a number.
  const std::wstring temp = wide + L".part";
  FILE* f = _wfopen(temp.c_str(), L"wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  MoveFileExW(temp.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING);
#else
  // The temporary file sits beside the target, which keeps the rename within one directory.
  const std::string temp = path + ".part";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::rename(temp.c_str(), path.c_str());
#endif
}

// The socket stays open until the program ends.
bool listen_on(unsigned short port) {
#ifdef _WIN32
  WSADATA wsa;
  // Winsock must be started before the first socket call.
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
#else
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing accepts connections; the system itself completes them into the queue, which is enough
  // for a client to connect.
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 4) == 0;
}

// Actions before a failing one have already taken effect. Codes 90, 91 and 92 stand for a failed
// grandchild start, an unknown action and a failed listen.
int run(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string rest;
    if (a == "args") {
      std::string text;
      // Everything after "args" is data, even text that looks like an action, so the run ends
      // here.
      for (std::size_t j = i + 1; j < args.size(); ++j) text += hex(args[j]) + "\n";
      write_stream(1, text);
      return 0;
    } else if (a == "stdin") {
      write_stream(1, "stdin:" + std::to_string(read_stdin()) + "\n");
    } else if (starts(a, "out:", rest)) {
      write_stream(1, rest);
    } else if (starts(a, "err:", rest)) {
      write_stream(2, rest);
    } else if (starts(a, "bulk:", rest)) {
      std::size_t left = std::strtoull(rest.c_str(), nullptr, 10);
      const std::string out_chunk(4096, 'o'), err_chunk(4096, 'e');
      while (left > 0) {
        // With bulk:5000 each stream gets 4096 bytes and then 904. A caller that drains just one
        // pipe can block this loop once the other is full.
        const std::size_t n = left < out_chunk.size() ? left : out_chunk.size();
        write_stream(1, out_chunk.substr(0, n));
        write_stream(2, err_chunk.substr(0, n));
        left -= n;
      }
    } else if (starts(a, "sleep:", rest)) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::strtoll(rest.c_str(), nullptr, 10)));
    } else if (starts(a, "exit:", rest)) {
      // Base 0 lets the prefix choose the notation, so exit:0x10 ends with 16. Later actions are
      // not run.
      return static_cast<int>(std::strtoul(rest.c_str(), nullptr, 0));
    } else if (starts(a, "listen:", rest)) {
      // Success returns at once, so a following action must keep the program alive: "listen:8080
      // sleep:5000" holds the port for five seconds.
      if (!listen_on(static_cast<unsigned short>(std::strtoul(rest.c_str(), nullptr, 10)))) {
        return 92;
      }
    } else if (starts(a, "grandchild:", rest)) {
      const long long pid = start_grandchild(self_path());
      if (pid < 0) return 90;
      write_text_file(rest, std::to_string(pid));
    } else {
      write_stream(2, "childprobe: unknown action\n");
      return 91;
    }
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    // The measured size includes the terminator: "é" gives 3 and a string of 2 bytes. The second
    // call writes its terminator onto the string's own.
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
    args.push_back(s);
  }
  const int code = run(args);
  // The cast back to unsigned restores large codes such as 0xC0000005, which were negative as an
  // int.
  ExitProcess(static_cast<UINT>(code));
}
#else
int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
