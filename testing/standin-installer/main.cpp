// A stand-in for an installer (and for msiexec.exe): it appends one line to the file named by
// KIVO_INSTALLER_LOG, a compact JSON array of its own file name and its arguments, and exits 0.
// It is an executable, so the updater takes it for an NSIS installer.
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string base_name(std::string path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int record(const std::string& log, const std::string& self, int argc, const std::string* args) {
  std::string line = "[" + json_string(base_name(self));
  for (int i = 0; i < argc; ++i) line += "," + json_string(args[i]);
  line += "]\n";
#ifdef _WIN32
  std::wstring wlog(log.size(), L'\0');
  wlog.resize(MultiByteToWideChar(CP_UTF8, 0, log.data(), static_cast<int>(log.size()), wlog.data(),
                                  static_cast<int>(wlog.size())));
  FILE* f = _wfopen(wlog.c_str(), L"ab");
#else
  FILE* f = std::fopen(log.c_str(), "ab");
#endif
  if (!f) return 1;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  return 0;
}

}  // namespace

#ifdef _WIN32
namespace {
std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* log = _wgetenv(L"KIVO_INSTALLER_LOG");
  if (!log) return 2;
  std::string args[64];
  const int n = argc - 1 < 64 ? argc - 1 : 64;
  for (int i = 0; i < n; ++i) args[i] = narrow(argv[i + 1]);
  return record(narrow(log), narrow(argv[0]), n, args);
}
#else
#include <cstdlib>
int main(int argc, char** argv) {
  const char* log = std::getenv("KIVO_INSTALLER_LOG");
  if (!log) return 2;
  std::string args[64];
  const int n = argc - 1 < 64 ? argc - 1 : 64;
  for (int i = 0; i < n; ++i) args[i] = argv[i + 1];
  return record(log, argv[0], n, args);
}
#endif
