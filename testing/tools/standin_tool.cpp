// A stand-in for the Windows tools the service runs (route, netsh, powershell, curl.exe, tasklist):
// one program copied under each name. It records how it was called and answers from a script.
//
//   KIVO_STANDIN_LOG     file to which each call appends one line: a compact JSON array of the tool
//                        name (the program's file name without ".exe") and its arguments.
//   KIVO_STANDIN_SCRIPT  rules, tried in order; the first that matches the call answers it:
//
//     # comment
//     match route print 0.0.0.0     the call exactly: tool name and arguments joined by blanks
//     prefix route add              the call begins with this text
//     exit 1                        exit code (default 0)
//     out some text                 a line of standard output (a line feed is added)
//     err some text                 a line of standard error
//     wait 5000                     milliseconds to wait before answering (a slow server)
//
// A call that no rule matches exits with 0 and prints nothing, except for route add and route
// delete while KIVO_STANDIN_ROUTE_STATE names a file: that file is the routing table, which they
// change as Windows' route does (route_table.hpp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "route_table.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

struct Rule {
  std::string pattern;
  bool prefix = false;
  int exit_code = 0;
  std::string out;
  std::string err;
  int wait_ms = 0;
};

#ifdef _WIN32
std::string narrow(const wchar_t* wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::optional<std::string> env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  if (!v || !*v) return std::nullopt;
  return narrow(v);
}

std::string own_path() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  buf[n < 32768 ? n : 32767] = 0;
  return narrow(buf);
}
#else
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
#endif

std::string tool_name(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::vector<Rule> read_rules(const std::string& path) {
  std::vector<Rule> rules;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "match" || word == "prefix") {
      rules.push_back(Rule{rest, word == "prefix", 0, {}, {}, 0});
    } else if (rules.empty()) {
      continue;
    } else if (word == "exit") {
      rules.back().exit_code = std::atoi(rest.c_str());
    } else if (word == "out") {
      rules.back().out += rest + "\n";
    } else if (word == "err") {
      rules.back().err += rest + "\n";
    } else if (word == "wait") {
      rules.back().wait_ms = std::atoi(rest.c_str());
    }
  }
  return rules;
}

int run(const std::string& self, const std::vector<std::string>& args) {
  std::vector<std::string> words{tool_name(self)};
  words.insert(words.end(), args.begin(), args.end());

#ifdef _WIN32
  auto log = env(L"KIVO_STANDIN_LOG");
  auto script = env(L"KIVO_STANDIN_SCRIPT");
  auto route_state = env(L"KIVO_STANDIN_ROUTE_STATE");
#else
  auto log = env("KIVO_STANDIN_LOG");
  auto script = env("KIVO_STANDIN_SCRIPT");
  auto route_state = env("KIVO_STANDIN_ROUTE_STATE");
#endif
  if (log) {
    std::string entry = "[";
    for (size_t i = 0; i < words.size(); ++i) entry += (i ? "," : "") + json_string(words[i]);
    entry += "]\n";
    if (std::FILE* f = std::fopen(log->c_str(), "ab")) {
      std::fwrite(entry.data(), 1, entry.size(), f);
      std::fclose(f);
    }
  }
  std::string call;
  for (size_t i = 0; i < words.size(); ++i) call += (i ? " " : "") + words[i];
  for (const Rule& rule : script ? read_rules(*script) : std::vector<Rule>{}) {
    bool hit = rule.prefix ? call.compare(0, rule.pattern.size(), rule.pattern) == 0
                           : call == rule.pattern;
    if (!hit) continue;
    if (rule.wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.wait_ms));
    std::fwrite(rule.out.data(), 1, rule.out.size(), stdout);
    std::fwrite(rule.err.data(), 1, rule.err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return rule.exit_code;
  }
  if (route_state && words[0] == "route") return kivo_standin::change_routes(*route_state, args);
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  return run(own_path(), args);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(argv[0], args);
}
#endif
