// A stand-in of the WebView2 runtime: the environment, controller, web view, settings and event
// argument objects, each asynchronous call completed later on the caller's (UI) thread. It plays
// the scenario file named by KIVO_WV2_STANDIN_SCENARIO once the host opens its first page, and
// writes what the host did to the report named by KIVO_WV2_STANDIN_REPORT (one line per event;
// response bodies and headers and added scripts go to files beside it). Its last line, when the
// host lets the library go, counts the stand-in's objects still alive and the references the host
// still held on its own handlers when the stand-in released them: both 0 when every count is
// balanced.
//
// It refuses what the runtime refuses: a call on any of its objects from another thread than the
// one that created the environment (RPC_E_WRONG_THREAD, reported as "wrong-thread <method>"), an
// environment asked for from a thread outside a single-threaded apartment (CO_E_NOTINITIALIZED
// without COM, RPC_E_CHANGED_MODE in the multi-threaded one), and it hands a resource request to
// the host only when the address's scheme was registered with the environment (or is a web
// scheme) and a filter that the host added matches the address and the request's kind.
//
// A scenario may hold the part of each program run with the same report, one after the other
// (the first run, then one that it started: a restart), apart by lines "next-run". Each run writes
// "run <n>" first.
//
// Scenario lines (before the first step):
//   version <text>|missing            what the loader reports (a preview channel: "... beta")
//   create-result <hex>               every environment creation ends so
//   create-fails-once <hex>           the first creation ends so (its completion), later ones not
//   create-call-fails-once <hex>      the first creation call itself answers so
//   create-never                      no creation ever completes; the window is closed after a
//                                     look at it, as a person would
//   create-unanswered                 no creation ever completes, and nobody closes the window
//   controller-result <hex>           every controller creation ends so (its completion)
//   controller-fails-once <hex>       the first controller creation ends so, later ones not
//   controller-call-fails-once <hex>  the first controller creation call itself answers so
//   controller-answers-late <hex>     the first controller creation call answers so, and yet its
//                                     completion still comes, with a web view
//   controller-unanswered             no controller creation ever completes
//   scripts-unanswered                added scripts never complete
//   page-silent                       no page opened ever calls in: the steps never run
//                                     ("page-silent" for each page, opened or reloaded)
//   page-silent-once                  the first page opened never calls in; the steps run in the
//                                     next one (a reload, or a new web view's page)
//   navigation-fails <status>         every page's navigation completes failed with that web error
//                                     status; its document runs no steps
//   navigation-fails-once <status>    the first page's navigation does, later ones not
//   load-after-first-call             a document loads (its navigation completes) only after its
//                                     first message, as a page that calls in while its script
//                                     runs; otherwise at once, before its steps
//   scripts-browser-exits <how> [always]
//                                     the browser exits while the first web view (every one, with
//                                     "always") adds its page scripts; their answer, <how>:
//                                     "queued" (a success already on its way), "failed", or
//                                     "unanswered"; the exit is reported after it
//   timer-refused <completion>        the first timer the host sets while the environment's, the
//                                     controller's or the scripts' completion (<completion>:
//                                     environment, controller, scripts) runs is refused
//   timers-refused                    every timer the host sets is refused
//   fail <method> <hex>               that method of the runtime's objects answers so
// Steps, after the first navigation:
//   request <uri>                     a resource request of the page
//   message <source> <text>           a web message (a string) from the current document at
//                                     <source>; as the bridge's script would, a call of the local
//                                     page carries the mark the host gave its document ("page")
//   late-message <source> <text>      the same from the document before it, which runs on until
//                                     the next one commits, with the mark it had
//   navigate <uri>                    a top-level navigation of the page's own (F5): a new
//                                     document unless the host cancels it
//   frame-navigate <uri>              a navigation of a frame inside the page
//   new-window <uri>                  a request for a new window
//   wait-reply <id> [<doc>]           until the host posted the answer of call <id> (for document
//                                     <doc>) (30 s at most)
//   wait-reload                       until the host reloads the page (60 s at most); the steps go
//                                     on in the document the reload brings
//   wait-file <path>                  until the file exists (60 s at most)
//   pause <ms>                        the steps go on that long after
//   window                            the window's facts
//   resize <width> <height>           the client area asked for, then the facts again
//   minimize | restore                the window minimised or restored
//   close                             closes the host's window
//   fail-next <method> <hex>          the next call of that method answers so
//   wait-closed                       until the host closed this web view; the steps go on
//                                     once a new web view opened its page (60 s at most, then
//                                     the window is closed)
//   process-failed <kind>[,<kind>]    the web view's ProcessFailed with that kind (each, in one
//                                     go); for 0 (the browser process exited) every object of that
//                                     environment answers ERROR_INVALID_STATE from then on, and
//                                     the steps go on once a new web view opened its page (60 s
//                                     at most)
//
// A reload (Reload) records "reload" and navigates to the page again; the steps go on once it has,
// as the page's next messages come from the document the reload brings. Every navigation of the
// page that is not cancelled brings a new document: the host's mark posted to it once it loaded
// ({"page": <n>}) is its own, and a document that had called before its mark came sends the
// notice {"page": <n>}, as the bridge's script does.
#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kivo/webview2/abi.hpp"
#include "kivo/webview2/com_object.hpp"

using namespace kivo::webview2;

namespace {

std::atomic<long> g_live{0};
// What the host's own objects (handlers) still counted when this stand-in let go of them last.
std::atomic<long> g_host_left{0};
bool g_closed = false;
// The thread that created the environment: the only one whose calls are served.
DWORD g_ui_thread = 0;
// The schemes the environment's options registered.
std::set<std::string> g_schemes;
// Environments are numbered from 1; those whose browser process exited.
int g_environments = 0;
std::set<int> g_dead;
// Web views that opened their first page.
int g_started = 0;
// Pages opened (navigated to or reloaded) before the steps ran.
int g_pages = 0;
// One failure of the next call of a method.
std::map<std::string, HRESULT> g_fail_next;
// Navigations are numbered from 1, as the runtime numbers them, for all web views.
UINT64 g_navigations = 0;

void let_go(IUnknown* host_object) {
  g_host_left += static_cast<long>(host_object->Release());
}

std::string narrow(const wchar_t* text) {
  if (!text) return "(null)";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

std::string env(const char* name) {
  char buffer[4096];
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

std::string report_path() {
  return env("KIVO_WV2_STANDIN_REPORT");
}

void write_file(const std::string& path, const std::string& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

void record(const std::string& line) {
  const std::string path = report_path();
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string hex(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08lx", static_cast<unsigned long>(hr));
  return buffer;
}

HRESULT parse_hex(const std::string& text) {
  return static_cast<HRESULT>(std::stoul(text, nullptr, 16));
}

struct Scenario {
  std::string version = "120.0.2210.91";
  HRESULT create_result = S_OK;
  HRESULT create_fails_once = S_OK;
  HRESULT create_call_fails_once = S_OK;
  bool create_never = false;
  bool create_unanswered = false;
  HRESULT controller_result = S_OK;
  HRESULT controller_fails_once = S_OK;
  HRESULT controller_call_fails_once = S_OK;
  HRESULT controller_answers_late = S_OK;
  bool controller_unanswered = false;
  bool scripts_unanswered = false;
  // How many of the first pages opened never call in; -1: none ever does.
  int silent_pages = 0;
  // How many of the first pages' navigations fail (-1: all), and with which web error status.
  int failed_navigations = 0;
  WebErrorStatus navigation_status = 0;
  bool load_after_first_call = false;
  // The browser's exit while page scripts are added: the scripts' answer ("" for none), and
  // whether every web view meets it.
  std::string scripts_exit;
  bool scripts_exit_always = false;
  // The completion during which the host's first timer is refused; "all" for every timer.
  std::string timer_refused;
  std::map<std::string, HRESULT> failing;
  std::deque<std::string> steps;
};

Scenario& scenario() {
  static Scenario s = [] {
    Scenario out;
    const std::string path = env("KIVO_WV2_STANDIN_SCENARIO");
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f) return out;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    // This run's number: one more than the runs the report has seen.
    int run = 1;
    if (FILE* r = std::fopen(report_path().c_str(), "rb")) {
      char line[4096];
      while (std::fgets(line, sizeof line, r)) run += std::strncmp(line, "run ", 4) == 0 ? 1 : 0;
      std::fclose(r);
    }
    record("run " + std::to_string(run) + " pid=" + std::to_string(GetCurrentProcessId()));
    int section = 1;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "next-run") {
        ++section;
        continue;
      }
      if (section != run || line.empty() || line[0] == '#') continue;
      const size_t space = line.find(' ');
      const std::string word = line.substr(0, space);
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (word == "version") {
        out.version = rest;
      } else if (word == "create-result") {
        out.create_result = parse_hex(rest);
      } else if (word == "create-fails-once") {
        out.create_fails_once = parse_hex(rest);
      } else if (word == "create-call-fails-once") {
        out.create_call_fails_once = parse_hex(rest);
      } else if (word == "create-never") {
        out.create_never = true;
      } else if (word == "create-unanswered") {
        out.create_unanswered = true;
      } else if (word == "controller-result") {
        out.controller_result = parse_hex(rest);
      } else if (word == "controller-fails-once") {
        out.controller_fails_once = parse_hex(rest);
      } else if (word == "controller-call-fails-once") {
        out.controller_call_fails_once = parse_hex(rest);
      } else if (word == "controller-answers-late") {
        out.controller_answers_late = parse_hex(rest);
      } else if (word == "controller-unanswered") {
        out.controller_unanswered = true;
      } else if (word == "scripts-unanswered") {
        out.scripts_unanswered = true;
      } else if (word == "page-silent") {
        out.silent_pages = -1;
      } else if (word == "page-silent-once") {
        out.silent_pages = 1;
      } else if (word == "navigation-fails" || word == "navigation-fails-once") {
        out.failed_navigations = word == "navigation-fails" ? -1 : 1;
        out.navigation_status = std::stoi(rest);
      } else if (word == "load-after-first-call") {
        out.load_after_first_call = true;
      } else if (word == "scripts-browser-exits") {
        const size_t split = rest.find(' ');
        out.scripts_exit = rest.substr(0, split);
        out.scripts_exit_always = split != std::string::npos && rest.substr(split + 1) == "always";
      } else if (word == "timer-refused") {
        out.timer_refused = rest;
      } else if (word == "timers-refused") {
        out.timer_refused = "all";
      } else if (word == "fail") {
        const size_t split = rest.find(' ');
        out.failing[rest.substr(0, split)] = parse_hex(rest.substr(split + 1));
      } else {
        out.steps.push_back(line);
      }
    }
    return out;
  }();
  return s;
}

// Each call of the host on the runtime's objects: served only on the environment's thread, by
// objects whose browser still runs (`environment` 0: an object that outlives it), and failing
// where the scenario says so.
HRESULT admit(const char* method, int environment = 0) {
  if (GetCurrentThreadId() != g_ui_thread) {
    record(std::string("wrong-thread ") + method);
    return RPC_E_WRONG_THREAD;
  }
  if (g_dead.count(environment)) {
    record(std::string("dead ") + method);
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  if (auto it = g_fail_next.find(method); it != g_fail_next.end()) {
    const HRESULT hr = it->second;
    g_fail_next.erase(it);
    record(std::string("failing ") + method);
    return hr;
  }
  const auto& failing = scenario().failing;
  if (auto it = failing.find(method); it != failing.end()) {
    record(std::string("failing ") + method);
    return it->second;
  }
  return S_OK;
}

// The host's timers, reached through the program's own import of SetTimer: a machine out of
// resources refuses some. The stand-in's timers go through its own import, never refused.
using SetTimerFn = UINT_PTR(WINAPI*)(HWND, UINT_PTR, UINT, TIMERPROC);
SetTimerFn g_set_timer = nullptr;
// How many of the host's next timers are refused; -1: all of them.
int g_refused_timers = 0;

UINT_PTR WINAPI host_set_timer(HWND window, UINT_PTR id, UINT period, TIMERPROC proc) {
  if (g_refused_timers != 0) {
    if (g_refused_timers > 0) --g_refused_timers;
    record("timer-refused");
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return 0;
  }
  return g_set_timer(window, id, period, proc);
}

// Puts host_set_timer into the program's import of SetTimer, once, when the scenario refuses
// timers: before the host sets any.
void intercept_host_timers() {
  static bool done = false;
  if (done || scenario().timer_refused.empty()) return;
  done = true;
  if (scenario().timer_refused == "all") g_refused_timers = -1;
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name;
       ++d) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "user32.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), "SetTimer") != 0) continue;
      DWORD was = 0;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was);
      g_set_timer = reinterpret_cast<SetTimerFn>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(&host_set_timer);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
      return;
    }
  }
  record("timers-not-intercepted");
}

// Hands the host a completion of `which` ("environment", "controller", "scripts"); the first
// timer the host sets meanwhile is refused in the first such completion when the scenario says so.
template <class Completion>
void complete(const std::string& which, Completion completion) {
  static std::set<std::string> refused;
  const bool refuse = scenario().timer_refused == which && refused.insert(which).second;
  if (refuse) g_refused_timers = 1;
  completion();
  if (refuse) g_refused_timers = 0;
}

// Work completed later on the UI thread: the thread that first called in.
class Later {
 public:
  static Later& instance() {
    static Later later;
    return later;
  }
  void post(std::function<void()> work) {
    open();
    work_.push_back(std::move(work));
    PostMessageW(hwnd_, WM_APP + 7, 0, 0);
  }
  void poll(std::function<bool()> done_when_true) {
    open();
    polls_.push_back(std::move(done_when_true));
    SetTimer(hwnd_, 1, 10, nullptr);
  }

 private:
  void open() {
    if (hwnd_) return;
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Later::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KivoWebView2StandIn";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            wc.hInstance, nullptr);
  }
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Later& self = instance();
    if (msg == WM_APP + 7 && !self.work_.empty()) {
      auto work = std::move(self.work_.front());
      self.work_.pop_front();
      work();
      return 0;
    }
    if (msg == WM_TIMER) {
      std::vector<std::function<bool()>> polls;
      polls.swap(self.polls_);
      for (auto& p : polls) {
        if (!p()) self.polls_.push_back(std::move(p));
      }
      if (self.polls_.empty()) KillTimer(hwnd, 1);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  HWND hwnd_ = nullptr;
  std::deque<std::function<void()>> work_;
  std::vector<std::function<bool()>> polls_;
};

// The calling thread's first top-level window with a title: the host's window, if it has one.
HWND host_window() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM p) -> BOOL {
        if (GetWindowTextLengthW(w) == 0) return TRUE;
        *reinterpret_cast<HWND*>(p) = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The window's title, client size (and the web view's bounds), visibility, icons, DPI, the
// screen and the colour the window's class paints its background with.
std::string window_facts(HWND w, const RECT* bounds) {
  if (!w) return "window=none";
  RECT client{};
  GetClientRect(w, &client);
  wchar_t title[256] = L"";
  GetWindowTextW(w, title, 256);
  const bool small = SendMessageW(w, WM_GETICON, ICON_SMALL, 0) != 0;
  const bool big = SendMessageW(w, WM_GETICON, ICON_BIG, 0) != 0;
  std::string background = "none";
  LOGBRUSH brush{};
  auto* handle = reinterpret_cast<HBRUSH>(GetClassLongPtrW(w, GCLP_HBRBACKGROUND));
  if (handle && GetObjectW(handle, sizeof brush, &brush) == sizeof brush &&
      brush.lbStyle == BS_SOLID) {
    char rgb[8];
    std::snprintf(rgb, sizeof rgb, "#%02x%02x%02x", GetRValue(brush.lbColor),
                  GetGValue(brush.lbColor), GetBValue(brush.lbColor));
    background = rgb;
  }
  std::string out = "title=" + narrow(title) +
                    " client=" + std::to_string(client.right - client.left) + "x" +
                    std::to_string(client.bottom - client.top);
  if (bounds) {
    out += " bounds=" + std::to_string(bounds->right - bounds->left) + "x" +
           std::to_string(bounds->bottom - bounds->top);
  }
  out += std::string(" visible=") + (IsWindowVisible(w) ? "1" : "0") +
         " foreground=" + (GetForegroundWindow() == w ? "1" : "0") +
         " small-icon=" + (small ? "1" : "0") + " big-icon=" + (big ? "1" : "0") +
         " dpi=" + std::to_string(GetDpiForWindow(w)) +
         " screen=" + std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "x" +
         std::to_string(GetSystemMetrics(SM_CYSCREEN)) + " background=" + background;
  return out;
}

// A filter's pattern against a whole address: "*" any run of characters, "?" one, a backslash
// takes the next character as it is.
bool filter_matches(const std::wstring& pattern, size_t p, const std::wstring& text, size_t t) {
  while (p < pattern.size()) {
    const wchar_t c = pattern[p];
    if (c == L'*') {
      for (size_t k = t; k <= text.size(); ++k) {
        if (filter_matches(pattern, p + 1, text, k)) return true;
      }
      return false;
    }
    if (t == text.size()) return false;
    if (c == L'?') {
      ++p;
      ++t;
      continue;
    }
    const wchar_t want = c == L'\\' && p + 1 < pattern.size() ? pattern[++p] : c;
    if (text[t] != want) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

// The kind of resource a request of the page is, by the address's file name.
WebResourceContext context_of(const std::string& uri) {
  const std::string path = uri.substr(0, uri.find_first_of("?#"));
  auto ends = [&](const char* ext) {
    const std::string e(ext);
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".js")) return 6;    // script
  if (ends(".css")) return 2;   // style sheet
  if (ends(".png")) return 3;   // image
  if (ends(".json")) return 8;  // fetch
  return 1;                     // document
}

struct CountLive {
  static void created() { ++g_live; }
  static void destroyed() { --g_live; }
};
// An object of the stand-in; those of one browser (environment, controller, web view, settings)
// name its environment and die with it.
template <class Base>
class Object : public ComObject<Base, CountLive> {
 protected:
  HRESULT admit(const char* method) const { return ::admit(method, environment_); }
  int environment_ = 0;
};

#define KIVO_STANDIN_STUBS(Name, LIST) \
  struct Name##Stub : Name {           \
    LIST(KIVO_WV2_STUB)                \
  };
KIVO_STANDIN_STUBS(ICoreWebView2Environment, KIVO_WV2_ENVIRONMENT)
KIVO_STANDIN_STUBS(ICoreWebView2Controller, KIVO_WV2_CONTROLLER)
KIVO_STANDIN_STUBS(ICoreWebView2, KIVO_WV2_WEBVIEW)
KIVO_STANDIN_STUBS(ICoreWebView2Settings, KIVO_WV2_SETTINGS)
KIVO_STANDIN_STUBS(ICoreWebView2WebMessageReceivedEventArgs, KIVO_WV2_WEB_MESSAGE_RECEIVED_ARGS)
KIVO_STANDIN_STUBS(ICoreWebView2WebResourceRequestedEventArgs, KIVO_WV2_WEB_RESOURCE_REQUESTED_ARGS)
KIVO_STANDIN_STUBS(ICoreWebView2WebResourceRequest, KIVO_WV2_WEB_RESOURCE_REQUEST)
KIVO_STANDIN_STUBS(ICoreWebView2WebResourceResponse, KIVO_WV2_WEB_RESOURCE_RESPONSE)
KIVO_STANDIN_STUBS(ICoreWebView2NewWindowRequestedEventArgs, KIVO_WV2_NEW_WINDOW_REQUESTED_ARGS)
KIVO_STANDIN_STUBS(ICoreWebView2NavigationStartingEventArgs, KIVO_WV2_NAVIGATION_STARTING_ARGS)

class Settings final : public Object<ICoreWebView2SettingsStub> {
 public:
  explicit Settings(int environment) { environment_ = environment; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override {
    return put("put_IsStatusBarEnabled", "status-bar", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
    return put("put_AreDevToolsEnabled", "dev-tools", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    return put("put_AreDefaultContextMenusEnabled", "context-menus", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override {
    return put("put_IsScriptEnabled", "script", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override {
    return put("put_IsWebMessageEnabled", "web-message", v);
  }

 private:
  HRESULT put(const char* method, const char* name, BOOL v) const {
    if (HRESULT refused = admit(method); FAILED(refused)) return refused;
    record(std::string("setting ") + name + " " + (v ? "1" : "0"));
    return S_OK;
  }
};

class Request final : public Object<ICoreWebView2WebResourceRequestStub> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    if (HRESULT refused = admit("request.get_Uri"); FAILED(refused)) return refused;
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
    if (HRESULT refused = admit("request.get_Method"); FAILED(refused)) return refused;
    *out = co_string(L"GET");
    return S_OK;
  }

 private:
  std::wstring uri_;
};

class Response final : public Object<ICoreWebView2WebResourceResponseStub> {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring headers)
      : content_(content),
        status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)) {
    if (content_) content_->AddRef();
  }
  ~Response() override {
    if (content_) content_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    if (HRESULT refused = admit("response.get_StatusCode"); FAILED(refused)) return refused;
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
    if (HRESULT refused = admit("response.get_ReasonPhrase"); FAILED(refused)) return refused;
    *out = co_string(reason_);
    return S_OK;
  }
  std::string body() const {
    std::string out;
    if (!content_) return out;
    LARGE_INTEGER zero{};
    content_->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buffer[8192];
    ULONG got = 0;
    while (SUCCEEDED(content_->Read(buffer, sizeof buffer, &got)) && got > 0)
      out.append(buffer, got);
    return out;
  }
  const std::wstring& headers() const { return headers_; }
  int status() const { return status_; }

 private:
  IStream* content_;
  int status_;
  std::wstring reason_;
  std::wstring headers_;
};

class ResourceArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgsStub> {
 public:
  ResourceArgs(std::wstring uri, WebResourceContext context)
      : request_(new Request(std::move(uri))), context_(context) {}
  ~ResourceArgs() override {
    request_->Release();
    if (response_) response_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    if (HRESULT refused = admit("get_Request"); FAILED(refused)) return refused;
    request_->AddRef();
    *out = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    if (HRESULT refused = admit("put_Response"); FAILED(refused)) return refused;
    if (r) r->AddRef();
    if (response_) response_->Release();
    response_ = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(WebResourceContext* out) override {
    if (HRESULT refused = admit("get_ResourceContext"); FAILED(refused)) return refused;
    *out = context_;
    return S_OK;
  }
  // Only responses of this stand-in's environment are ever put here.
  Response* response() const { return static_cast<Response*>(response_); }

 private:
  Request* request_;
  WebResourceContext context_;
  ICoreWebView2WebResourceResponse* response_ = nullptr;
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgsStub> {
 public:
  MessageArgs(std::wstring source, std::wstring text)
      : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    if (HRESULT refused = admit("message.get_Source"); FAILED(refused)) return refused;
    *out = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (HRESULT refused = admit("TryGetWebMessageAsString"); FAILED(refused)) return refused;
    *out = co_string(text_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    if (HRESULT refused = admit("get_WebMessageAsJson"); FAILED(refused)) return refused;
    *out = co_string(L"\"\"");
    return S_OK;
  }

 private:
  std::wstring source_, text_;
};

class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgsStub> {
 public:
  NavigationArgs(std::wstring uri, UINT64 id) : uri_(std::move(uri)), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    if (HRESULT refused = admit("navigation.get_NavigationId"); FAILED(refused)) return refused;
    *out = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    if (HRESULT refused = admit("navigation.get_Uri"); FAILED(refused)) return refused;
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    if (HRESULT refused = admit("put_Cancel"); FAILED(refused)) return refused;
    cancel_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    if (HRESULT refused = admit("get_Cancel"); FAILED(refused)) return refused;
    *out = cancel_;
    return S_OK;
  }
  BOOL cancel_ = FALSE;

 private:
  std::wstring uri_;
  UINT64 id_;
};

class NavigationCompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool success, WebErrorStatus status, UINT64 id)
      : success_(success), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    if (HRESULT refused = admit("get_IsSuccess"); FAILED(refused)) return refused;
    *out = success_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(WebErrorStatus* out) override {
    if (HRESULT refused = admit("get_WebErrorStatus"); FAILED(refused)) return refused;
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    if (HRESULT refused = admit("completed.get_NavigationId"); FAILED(refused)) return refused;
    *out = id_;
    return S_OK;
  }

 private:
  bool success_;
  WebErrorStatus status_;
  UINT64 id_;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgsStub> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  ~NewWindowArgs() override {
    if (new_window_) new_window_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    if (HRESULT refused = admit("new-window.get_Uri"); FAILED(refused)) return refused;
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    if (HRESULT refused = admit("put_Handled"); FAILED(refused)) return refused;
    handled_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    if (HRESULT refused = admit("get_Handled"); FAILED(refused)) return refused;
    *out = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* w) override {
    if (HRESULT refused = admit("put_NewWindow"); FAILED(refused)) return refused;
    if (w) w->AddRef();
    if (new_window_) new_window_->Release();
    new_window_ = w;
    return S_OK;
  }
  BOOL handled_ = FALSE;
  ICoreWebView2* new_window_ = nullptr;

 private:
  std::wstring uri_;
};

template <class H>
struct Handlers {
  std::map<INT64, H*> by_token;
  INT64 next = 1;
  HRESULT add(HRESULT refused, H* h, EventRegistrationToken* token) {
    if (FAILED(refused)) return refused;
    if (!h || !token) return E_POINTER;
    h->AddRef();
    token->value = next;
    by_token[next++] = h;
    return S_OK;
  }
  HRESULT remove(HRESULT refused, EventRegistrationToken token) {
    if (FAILED(refused)) return refused;
    auto it = by_token.find(token.value);
    if (it == by_token.end()) return E_INVALIDARG;
    let_go(it->second);
    by_token.erase(it);
    return S_OK;
  }
  void clear() {
    for (auto& [token, h] : by_token) let_go(h);
    by_token.clear();
  }
  bool empty() const { return by_token.empty(); }
  template <class Sender, class Args>
  void fire(Sender* sender, Args* args) {
    auto copy = by_token;
    for (auto& [token, h] : copy) h->Invoke(sender, args);
  }
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(ProcessFailedKind kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* out) override {
    if (HRESULT refused = admit("get_ProcessFailedKind"); FAILED(refused)) return refused;
    if (!out) return E_POINTER;
    *out = kind_;
    return S_OK;
  }

 private:
  ProcessFailedKind kind_;
};

class WebView final : public Object<ICoreWebView2Stub> {
 public:
  explicit WebView(int environment) : settings_(new Settings(environment)) {
    environment_ = environment;
  }
  ~WebView() override {
    clear();
    settings_->Release();
  }
  void clear() {
    navigation_.clear();
    navigation_completed_.clear();
    frame_navigation_.clear();
    messages_.clear();
    new_windows_.clear();
    resources_.clear();
    failures_.clear();
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    if (HRESULT refused = admit("get_Settings"); FAILED(refused)) return refused;
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return navigation_.add(admit("add_NavigationStarting"), h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
    return navigation_.remove(admit("remove_NavigationStarting"), t);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return navigation_completed_.add(admit("add_NavigationCompleted"), h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken t) override {
    return navigation_completed_.remove(admit("remove_NavigationCompleted"), t);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* t) override {
    return frame_navigation_.add(admit("add_FrameNavigationStarting"), h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken t) override {
    return frame_navigation_.remove(admit("remove_FrameNavigationStarting"), t);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return messages_.add(admit("add_WebMessageReceived"), h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    return messages_.remove(admit("remove_WebMessageReceived"), t);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return new_windows_.add(admit("add_NewWindowRequested"), h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) override {
    return new_windows_.remove(admit("remove_NewWindowRequested"), t);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
    return resources_.add(admit("add_WebResourceRequested"), h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken t) override {
    return resources_.remove(admit("remove_WebResourceRequested"), t);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return failures_.add(admit("add_ProcessFailed"), h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken t) override {
    return failures_.remove(admit("remove_ProcessFailed"), t);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          WebResourceContext context) override {
    if (HRESULT refused = admit("AddWebResourceRequestedFilter"); FAILED(refused)) return refused;
    if (!uri) return E_INVALIDARG;
    record("filter " + narrow(uri) + " " + std::to_string(context));
    filters_.push_back({uri, context});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    if (HRESULT refused = admit("AddScriptToExecuteOnDocumentCreated"); FAILED(refused))
      return refused;
    const int n = ++scripts_added_;
    write_file(report_path() + ".script-" + std::to_string(n) + ".js", narrow(script));
    record("script " + std::to_string(n));
    if (done) done->AddRef();
    if (scenario().scripts_unanswered) {
      // The handler is kept and never called.
      record("scripts-unanswered");
      return S_OK;
    }
    if (browser_exits_at_scripts(done)) return S_OK;
    AddRef();
    Later::instance().post([this, done, n] {
      ++scripts_completed_;
      if (done) {
        const std::wstring id = L"script-" + std::to_wstring(n);
        complete("scripts", [&] { done->Invoke(S_OK, id.c_str()); });
        let_go(done);
      }
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (HRESULT refused = admit("Navigate"); FAILED(refused)) return refused;
    const std::wstring address = uri ? uri : L"";
    record("navigate " + narrow(uri) + " scripts-completed=" + std::to_string(scripts_completed_));
    source_ = address;
    AddRef();
    Later::instance().post([this, address] {
      // A web view closed meanwhile navigates nowhere.
      if (!closed && open_page(address)) page_opened();
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (HRESULT refused = admit("Reload"); FAILED(refused)) return refused;
    record("reload");
    ++reloads_;
    reloading_ = true;
    AddRef();
    Later::instance().post([this] {
      const bool opened = !closed && open_page(source_);
      reloading_ = false;
      if (opened) page_opened();
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (HRESULT refused = admit("PostWebMessageAsJson"); FAILED(refused)) return refused;
    const std::string text = narrow(json);
    record("posted " + text);
    posted_.push_back(text);
    // The host's mark for the current document, kept as the bridge's script keeps it; a document
    // that has called already says so.
    if (text.rfind("{\"page\":", 0) == 0 && text.find("\"doc\"") == std::string::npos) {
      document_.mark = text.substr(8, text.size() - 9);
      if (document_.called) {
        const std::wstring notice = wide(text);
        AddRef();
        Later::instance().post([this, notice] {
          deliver_message(source_, notice);
          Release();
        });
      }
    }
    return S_OK;
  }

  HWND parent = nullptr;
  RECT bounds{};
  bool closed = false;

 private:
  struct Filter {
    std::wstring pattern;
    WebResourceContext context;
  };

  // A document of the page: the mark the host gave it, whether it has called in, and whether it
  // has loaded (its navigation completed).
  struct Document {
    std::string mark;
    bool called = false;
    UINT64 navigation = 0;
    bool loaded = true;
  };

  bool fire_navigation(Handlers<ICoreWebView2NavigationStartingEventHandler>& handlers,
                       const char* what, const std::wstring& uri) {
    auto* args = new NavigationArgs(uri, ++g_navigations);
    handlers.fire(this, args);
    const bool cancel = args->cancel_;
    args->Release();
    record(std::string(what) + " " + narrow(uri.c_str()) + " cancel=" + (cancel ? "1" : "0"));
    return cancel;
  }

  // A navigation of the page in the top frame, which brings a new document unless the host cancels
  // it. True when its document opened; it has loaded then, or loads after its first call.
  bool open_page(const std::wstring& uri) {
    if (fire_navigation(navigation_, "navigation", uri)) return false;
    previous_ = document_;
    document_ = Document{};
    document_.navigation = g_navigations;
    const Scenario& s = scenario();
    static int failing = 0;
    if (s.failed_navigations < 0 || failing < s.failed_navigations) {
      ++failing;
      record("navigation-failed " + std::to_string(s.navigation_status));
      complete_navigation(false, s.navigation_status);
      return false;
    }
    if (s.load_after_first_call) {
      document_.loaded = false;
    } else {
      complete_navigation(true, 0);
    }
    return true;
  }

  void complete_navigation(bool success, WebErrorStatus status) {
    if (success) record("loaded");
    auto* args = new NavigationCompletedArgs(success, status, document_.navigation);
    navigation_completed_.fire(this, args);
    args->Release();
  }

  void deliver_message(const std::wstring& source, const std::wstring& text) {
    auto* args = new MessageArgs(source, text);
    messages_.fire(this, args);
    args->Release();
  }

  // The browser exits while the page scripts are added, when the scenario says so: their answer as
  // it says, then the report of the exit. True when it did.
  bool browser_exits_at_scripts(
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
    const Scenario& s = scenario();
    static bool exited = false;
    if (s.scripts_exit.empty() || (exited && !s.scripts_exit_always)) return false;
    exited = true;
    record("browser-exits " + s.scripts_exit);
    g_dead.insert(environment_);
    if (done && s.scripts_exit != "unanswered") {
      // The handler is the host's; "unanswered" keeps it and never calls it.
      const HRESULT result =
          s.scripts_exit == "queued" ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
      AddRef();
      Later::instance().post([this, done, result] {
        done->Invoke(result, SUCCEEDED(result) ? L"script-1" : nullptr);
        let_go(done);
        Release();
      });
    }
    AddRef();
    Later::instance().post([this] {
      record("process-failed 0");
      auto* args = new ProcessFailedArgs(0);
      failures_.fire(this, args);
      args->Release();
      Release();
    });
    return true;
  }

  // A page opened: the steps start with the first one that is not to stay silent.
  void page_opened() {
    if (started_) return;
    const int silent = scenario().silent_pages;
    if (silent < 0 || ++g_pages <= silent) {
      record("page-silent");
      return;
    }
    started_ = true;
    ++g_started;
    next_step();
  }

  // Why a request of the page would not reach the host, if it would not.
  std::string undelivered(const std::string& uri, WebResourceContext context) const {
    const std::string scheme = uri.substr(0, uri.find(':'));
    if (scheme != "https" && scheme != "http" && !g_schemes.count(scheme))
      return "unregistered-scheme";
    const std::wstring address = wide(uri.substr(0, uri.find('#')));
    for (const Filter& f : filters_) {
      if ((f.context == 0 || f.context == context) && filter_matches(f.pattern, 0, address, 0))
        return "";
    }
    return "unfiltered";
  }

  // The step that follows, from the loop (the host's calls return first). A run whose steps are
  // all done takes no hold on the web view: the host may end the process at any moment then, and
  // the count of live objects at its end is the host's.
  void next_step() {
    if (scenario().steps.empty()) return;
    AddRef();
    Later::instance().post([this] {
      run_step();
      Release();
    });
  }

  void serve_request(const std::string& uri) {
    const WebResourceContext context = context_of(uri);
    if (const std::string why = undelivered(uri, context); !why.empty()) {
      record("response " + uri + " " + why);
      return;
    }
    auto* args = new ResourceArgs(wide(uri), context);
    resources_.fire(this, args);
    if (Response* r = args->response()) {
      const int n = ++bodies_;
      write_file(report_path() + ".body-" + std::to_string(n), r->body());
      const std::string headers = narrow(r->headers().c_str());
      write_file(report_path() + ".headers-" + std::to_string(n), headers);
      std::string type = "(none)";
      for (size_t at = 0; at < headers.size();) {
        size_t end = headers.find('\n', at);
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(at, end - at);
        if (line.rfind("Content-Type: ", 0) == 0) type = line.substr(14);
        at = end + 1;
      }
      record("response " + uri + " status=" + std::to_string(r->status()) + " type=" + type +
             " body=" + std::to_string(n));
    } else {
      record("response " + uri + " none");
    }
    args->Release();
  }

  // Until a posted line has one of `alternatives` and `extra` (30 s at most), then the next step.
  void wait_posted(std::vector<std::string> alternatives, std::string extra, std::string what) {
    const DWORD deadline = GetTickCount() + 30000;
    AddRef();
    Later::instance().poll([this, alternatives, extra, what, deadline] {
      bool found = false;
      for (const auto& p : posted_) {
        for (const auto& a : alternatives) {
          found = found || (p.find(a) != std::string::npos && p.find(extra) != std::string::npos);
        }
      }
      if (!found && GetTickCount() < deadline) return false;
      if (!found) record("timeout " + what);
      next_step();
      Release();
      return true;
    });
  }

  void run_step() {
    Scenario& s = scenario();
    if (s.steps.empty()) return;
    if (reloading_) {
      AddRef();
      Later::instance().poll([this] {
        if (reloading_) return false;
        run_step();
        Release();
        return true;
      });
      return;
    }
    const std::string step = s.steps.front();
    s.steps.pop_front();
    const size_t space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);

    if (verb == "request") {
      serve_request(rest);
    } else if (verb == "message" || verb == "late-message") {
      const size_t split = rest.find(' ');
      const std::string source = rest.substr(0, split);
      std::string text = split == std::string::npos ? "" : rest.substr(split + 1);
      // The bridge's script of the local page puts its document's mark into every call.
      Document& from = verb == "message" ? document_ : previous_;
      const bool local = source.rfind("kivo://localhost/", 0) == 0;
      if (local && !from.mark.empty() && text.size() > 2 && text[0] == '{') {
        text = "{\"page\":" + from.mark + "," + text.substr(1);
      }
      deliver_message(wide(source), wide(text));
      // A page that calls in while its script runs loads after that.
      if (local && verb == "message") {
        document_.called = true;
        if (!document_.loaded) {
          document_.loaded = true;
          complete_navigation(true, 0);
        }
      }
    } else if (verb == "navigate") {
      open_page(wide(rest));
    } else if (verb == "frame-navigate") {
      fire_navigation(frame_navigation_, "frame-navigation", wide(rest));
    } else if (verb == "new-window") {
      auto* args = new NewWindowArgs(wide(rest));
      new_windows_.fire(this, args);
      record("new-window " + rest + " handled=" + (args->handled_ ? "1" : "0") +
             " opened=" + (args->new_window_ ? "1" : "0"));
      args->Release();
    } else if (verb == "wait-reply") {
      const size_t split = rest.find(' ');
      const std::string id = rest.substr(0, split);
      const std::string doc =
          split == std::string::npos ? "" : "\"doc\":\"" + rest.substr(split + 1) + "\"";
      wait_posted({"\"reply\":" + id + ",", "\"reply\":" + id + "}"}, doc, "wait-reply " + rest);
      return;
    } else if (verb == "wait-reload") {
      const int reloads = reloads_;
      const DWORD deadline = GetTickCount() + 60000;
      AddRef();
      Later::instance().poll([this, reloads, deadline] {
        if (reloads_ == reloads && GetTickCount() < deadline) return false;
        if (reloads_ == reloads) record("timeout wait-reload");
        // The next step waits for the reload's navigation.
        next_step();
        Release();
        return true;
      });
      return;
    } else if (verb == "wait-closed") {
      // Once closed, the next web view's first page goes on with the steps; without one the
      // window is closed.
      const int started = g_started;
      const DWORD deadline = GetTickCount() + 60000;
      AddRef();
      Later::instance().poll([this, started, deadline] {
        if ((!closed || g_started == started) && GetTickCount() < deadline) return false;
        if (!closed || g_started == started) {
          record("timeout wait-closed");
          record("closing");
          PostMessageW(parent, WM_CLOSE, 0, 0);
        }
        Release();
        return true;
      });
      return;
    } else if (verb == "wait-file") {
      const std::wstring path = wide(rest);
      const DWORD deadline = GetTickCount() + 60000;
      AddRef();
      Later::instance().poll([this, path, deadline, rest] {
        const bool there = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (!there && GetTickCount() < deadline) return false;
        if (!there) record("timeout wait-file " + rest);
        next_step();
        Release();
        return true;
      });
      return;
    } else if (verb == "pause") {
      const ULONGLONG due = GetTickCount64() + std::stoul(rest);
      AddRef();
      Later::instance().poll([this, due] {
        if (GetTickCount64() < due) return false;
        next_step();
        Release();
        return true;
      });
      return;
    } else if (verb == "window") {
      record("window " + window_facts(parent, &bounds));
    } else if (verb == "resize") {
      const size_t split = rest.find(' ');
      RECT r{0, 0, std::stoi(rest.substr(0, split)), std::stoi(rest.substr(split + 1))};
      AdjustWindowRectExForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(parent, GWL_STYLE)), FALSE,
                               static_cast<DWORD>(GetWindowLongPtrW(parent, GWL_EXSTYLE)),
                               GetDpiForWindow(parent));
      SetWindowPos(parent, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                   SWP_NOMOVE | SWP_NOZORDER);
      record("resized " + rest + " " + window_facts(parent, &bounds));
    } else if (verb == "minimize" || verb == "restore") {
      ShowWindow(parent, verb == "minimize" ? SW_MINIMIZE : SW_RESTORE);
      record(verb + " iconic=" + (IsIconic(parent) ? "1" : "0"));
    } else if (verb == "close") {
      record("closing");
      PostMessageW(parent, WM_CLOSE, 0, 0);
      return;
    } else if (verb == "fail-next") {
      const size_t split = rest.find(' ');
      g_fail_next[rest.substr(0, split)] = parse_hex(rest.substr(split + 1));
    } else if (verb == "process-failed") {
      bool browser_exited = false;
      for (size_t at = 0; at < rest.size();) {
        size_t end = rest.find(',', at);
        if (end == std::string::npos) end = rest.size();
        const ProcessFailedKind kind = std::stoi(rest.substr(at, end - at));
        at = end + 1;
        record("process-failed " + std::to_string(kind));
        // The browser process is gone, and with it every object it stood for.
        if (kind == 0) {
          g_dead.insert(environment_);
          browser_exited = true;
        }
        auto* args = new ProcessFailedArgs(kind);
        failures_.fire(this, args);
        args->Release();
      }
      if (browser_exited) {
        // The steps go on in the web view that the host makes next, once it opened its page.
        const int started = g_started;
        const DWORD deadline = GetTickCount() + 60000;
        const HWND window = parent;
        Later::instance().poll([started, deadline, window] {
          if (g_started != started) return true;
          if (GetTickCount() < deadline) return false;
          record("timeout process-failed 0");
          record("closing");
          PostMessageW(window, WM_CLOSE, 0, 0);
          return true;
        });
        return;
      }
    } else {
      record("unknown step " + step);
    }
    next_step();
  }

  Settings* settings_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_windows_;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resources_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> failures_;
  std::vector<Filter> filters_;
  std::wstring source_;
  int scripts_added_ = 0;
  int scripts_completed_ = 0;
  int bodies_ = 0;
  bool started_ = false;
  bool reloading_ = false;
  int reloads_ = 0;
  Document document_, previous_;
  std::vector<std::string> posted_;
};

class Controller final : public Object<ICoreWebView2ControllerStub> {
 public:
  Controller(HWND parent, int environment) : webview_(new WebView(environment)) {
    environment_ = environment;
    webview_->parent = parent;
  }
  ~Controller() override { webview_->Release(); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    if (HRESULT refused = admit("put_Bounds"); FAILED(refused)) return refused;
    webview_->bounds = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    if (HRESULT refused = admit("get_Bounds"); FAILED(refused)) return refused;
    *out = webview_->bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    if (HRESULT refused = admit("put_IsVisible"); FAILED(refused)) return refused;
    record(std::string("visible ") + (v ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason) override { return admit("MoveFocus"); }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    return admit("NotifyParentWindowPositionChanged");
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    if (HRESULT refused = admit("get_ParentWindow"); FAILED(refused)) return refused;
    *out = webview_->parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (HRESULT refused = admit("Close"); FAILED(refused)) return refused;
    g_closed = true;
    record("controller-closed");
    webview_->clear();
    webview_->closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    if (HRESULT refused = admit("get_CoreWebView2"); FAILED(refused)) return refused;
    webview_->AddRef();
    *out = webview_;
    return S_OK;
  }

 private:
  WebView* webview_;
};

class Environment final : public Object<ICoreWebView2EnvironmentStub> {
 public:
  Environment() { environment_ = ++g_environments; }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    if (HRESULT refused = admit("CreateCoreWebView2Controller"); FAILED(refused)) return refused;
    if (!done) return E_POINTER;
    char cls[64] = "";
    GetClassNameA(parent, cls, sizeof cls);
    record(std::string("controller-requested window-class=") + cls);
    static int requests = 0;
    const int request = ++requests;
    const Scenario& s = scenario();
    if (request == 1 && FAILED(s.controller_call_fails_once)) return s.controller_call_fails_once;
    if (s.controller_unanswered) {
      // The handler is kept and never called.
      done->AddRef();
      record("controller-unanswered");
      return S_OK;
    }
    const bool late = request == 1 && FAILED(s.controller_answers_late);
    const HRESULT result = request == 1 && FAILED(s.controller_fails_once) ? s.controller_fails_once
                           : late                                          ? S_OK
                                                                           : s.controller_result;
    done->AddRef();
    AddRef();
    Later::instance().post([this, parent, done, result, late] {
      if (FAILED(result)) {
        record("controller-failed " + hex(result));
        done->Invoke(result, nullptr);
      } else {
        if (late) record("controller-late");
        auto* controller = new Controller(parent, environment_);
        complete("controller", [&] { done->Invoke(S_OK, controller); });
        controller->Release();
      }
      let_go(done);
      Release();
    });
    return late ? s.controller_answers_late : S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    if (HRESULT refused = admit("CreateWebResourceResponse"); FAILED(refused)) return refused;
    if (!out) return E_POINTER;
    *out = new Response(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    if (HRESULT refused = admit("get_BrowserVersionString"); FAILED(refused)) return refused;
    *out = co_string(wide(scenario().version));
    return S_OK;
  }
};

void record_options(ICoreWebView2EnvironmentOptions* options) {
  if (!options) {
    record("options none");
    return;
  }
  LPWSTR arguments = nullptr;
  if (SUCCEEDED(options->get_AdditionalBrowserArguments(&arguments))) {
    record("arguments " + narrow(arguments));
    CoTaskMemFree(arguments);
  }
  LPWSTR target = nullptr;
  if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&target))) {
    record("target-version " + narrow(target));
    CoTaskMemFree(target);
  }
  static constexpr IID kOptions2 = {
      0xff85c98a, 0x1ba7, 0x4a6b, {0x90, 0xc8, 0x2b, 0x75, 0x2c, 0x89, 0xe9, 0xe2}};
  void* other = nullptr;
  const HRESULT hr2 = options->QueryInterface(kOptions2, &other);
  if (SUCCEEDED(hr2)) static_cast<IUnknown*>(other)->Release();
  record(std::string("options2 ") + (hr2 == E_NOINTERFACE ? "E_NOINTERFACE" : hex(hr2)));

  ICoreWebView2EnvironmentOptions4* options4 = nullptr;
  if (FAILED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4,
                                     reinterpret_cast<void**>(&options4)))) {
    record("options4 none");
    return;
  }
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** regs = nullptr;
  if (SUCCEEDED(options4->GetCustomSchemeRegistrations(&count, &regs))) {
    for (UINT32 i = 0; i < count; ++i) {
      LPWSTR name = nullptr;
      BOOL secure = FALSE, authority = FALSE;
      regs[i]->get_SchemeName(&name);
      regs[i]->get_TreatAsSecure(&secure);
      regs[i]->get_HasAuthorityComponent(&authority);
      UINT32 n = 0;
      LPWSTR* origins = nullptr;
      std::string list;
      if (SUCCEEDED(regs[i]->GetAllowedOrigins(&n, &origins))) {
        for (UINT32 k = 0; k < n; ++k) {
          list += (k ? "," : "") + narrow(origins[k]);
          CoTaskMemFree(origins[k]);
        }
        CoTaskMemFree(origins);
      }
      record("scheme " + narrow(name) + " secure=" + (secure ? "1" : "0") +
             " authority=" + (authority ? "1" : "0") + " origins=" + list);
      if (name) g_schemes.insert(narrow(name));
      CoTaskMemFree(name);
      const ULONG left = regs[i]->Release();
      (void)left;
    }
    CoTaskMemFree(regs);
  }
  options4->Release();
}

// The runtime's objects are single-threaded: the thread that asks for them must be in a
// single-threaded apartment.
HRESULT apartment_refusal() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  const HRESULT hr = CoGetApartmentType(&type, &qualifier);
  if (FAILED(hr)) return CO_E_NOTINITIALIZED;
  if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) return RPC_E_CHANGED_MODE;
  return S_OK;
}

[[maybe_unused]] HRESULT create_environment(
    PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (!done) return E_POINTER;
  intercept_host_timers();
  static int creations = 0;
  const int attempt = ++creations;
  record("user-data " + narrow(user_data));
  record("environment-asked " + window_facts(host_window(), nullptr));
  // The web view's background until its page paints, which the runtime takes from the process's
  // environment when it makes the controller.
  const std::string background = env("WEBVIEW2_DEFAULT_BACKGROUND_COLOR");
  record("default-background " + (background.empty() ? std::string("(none)") : background));
  if (const HRESULT refused = apartment_refusal(); FAILED(refused)) {
    record("refused " + hex(refused));
    return refused;
  }
  g_ui_thread = GetCurrentThreadId();
  record_options(options);
  Scenario& s = scenario();
  if (attempt == 1 && FAILED(s.create_call_fails_once)) return s.create_call_fails_once;
  done->AddRef();
  if (s.create_never || s.create_unanswered) {
    // The handler is kept and never called; a person may look at the window and close it.
    record("environment-unanswered");
    if (s.create_never) {
      Later::instance().post([] {
        HWND w = host_window();
        record("waiting " + window_facts(w, nullptr));
        record("closing");
        PostMessageW(w, WM_CLOSE, 0, 0);
      });
    }
    return S_OK;
  }
  const HRESULT result =
      attempt == 1 && FAILED(s.create_fails_once) ? s.create_fails_once : s.create_result;
  Later::instance().post([done, result] {
    if (FAILED(result)) {
      done->Invoke(result, nullptr);
    } else {
      auto* env = new Environment;
      complete("environment", [&] { done->Invoke(S_OK, env); });
      env->Release();
    }
    let_go(done);
  });
  return S_OK;
}

}  // namespace

extern "C" {

#ifdef KIVO_STANDIN_LOADER
#ifndef KIVO_STANDIN_OMIT_CREATE
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  record("loader browser-folder=" +
         std::string(browser_folder ? narrow(browser_folder) : "(null)"));
  return create_environment(user_data, options, done);
}
#endif

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  // The host asks for the version before its window exists, so before it sets any timer.
  intercept_host_timers();
  if (!version) return E_POINTER;
  *version = nullptr;
  if (scenario().version == "missing") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *version = co_string(wide(scenario().version));
  return S_OK;
}
#endif

#ifdef KIVO_STANDIN_RUNTIME
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  record(std::string("runtime check-running=") + (check_running_instance ? "1" : "0") +
         " type=" + std::to_string(runtime_type));
  ICoreWebView2EnvironmentOptions* typed = nullptr;
  if (options) {
    options->QueryInterface(IID_ICoreWebView2EnvironmentOptions, reinterpret_cast<void**>(&typed));
  }
  const HRESULT hr = create_environment(user_data, typed, done);
  if (typed) typed->Release();
  return hr;
}
#endif

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    record("end live=" + std::to_string(g_live.load()) + " closed=" + (g_closed ? "1" : "0") +
           " host-left=" + std::to_string(g_host_left.load()));
  }
  return TRUE;
}

}  // extern "C"
