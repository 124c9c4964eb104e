// A stand-in of the WebView2 runtime: the environment, controller, web view, settings and event
// argument objects, each asynchronous call completed later on the caller's (UI) thread. It plays
// the scenario file named by KIVO_WV2_STANDIN_SCENARIO once the host opens its first page, and
// writes what the host did to the report named by KIVO_WV2_STANDIN_REPORT (one line per event;
// response bodies and added scripts go to files beside it). Its last line, when the host lets the
// library go, counts the stand-in's objects still alive and the references the host still held on
// its own handlers when the stand-in released them: both 0 when every count is balanced.
//
// Scenario lines (before the first step):  version <text>|missing   create-result <hex>
// Steps, after the first navigation:
//   request <uri>                     a resource request of the page
//   message <source> <text>           a web message (a string) from a document at <source>
//   message-then-reload <source> <text>  the same, then at once a new document of the local page
//   navigate <uri>                    a top-level navigation
//   new-window <uri>                  a request for a new window
//   wait-reply <id>                   until the host posted the answer of call <id> (30 s at most)
//   window                            the window's facts
//   resize <width> <height>           the client area asked for, then the facts again
//   close                             closes the host's window
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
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

LPWSTR co_string(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  text.copy(out, text.size());
  out[text.size()] = L'\0';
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

struct Scenario {
  std::string version = "120.0.2210.91";
  HRESULT create_result = S_OK;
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
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("version ", 0) == 0) {
        out.version = line.substr(8);
      } else if (line.rfind("create-result ", 0) == 0) {
        out.create_result = static_cast<HRESULT>(std::stoul(line.substr(14), nullptr, 16));
      } else {
        out.steps.push_back(line);
      }
    }
    return out;
  }();
  return s;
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

struct CountLive {
  static void created() { ++g_live; }
  static void destroyed() { --g_live; }
};
template <class Base>
using Object = ComObject<Base, CountLive>;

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
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return put("status-bar", v); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return put("dev-tools", v); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    return put("context-menus", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return put("script", v); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override {
    return put("web-message", v);
  }

 private:
  static HRESULT put(const char* name, BOOL v) {
    record(std::string("setting ") + name + " " + (v ? "1" : "0"));
    return S_OK;
  }
};

class Request final : public Object<ICoreWebView2WebResourceRequestStub> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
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
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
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
  explicit ResourceArgs(std::wstring uri) : request_(new Request(std::move(uri))) {}
  ~ResourceArgs() override {
    request_->Release();
    if (response_) response_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request_->AddRef();
    *out = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    if (r) r->AddRef();
    if (response_) response_->Release();
    response_ = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(WebResourceContext* out) override {
    *out = 1;  // document
    return S_OK;
  }
  // Only responses of this stand-in's environment are ever put here.
  Response* response() const { return static_cast<Response*>(response_); }

 private:
  Request* request_;
  ICoreWebView2WebResourceResponse* response_ = nullptr;
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgsStub> {
 public:
  MessageArgs(std::wstring source, std::wstring text)
      : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = co_string(text_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    *out = co_string(L"\"\"");
    return S_OK;
  }

 private:
  std::wstring source_, text_;
};

class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgsStub> {
 public:
  explicit NavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    *out = cancel_;
    return S_OK;
  }
  BOOL cancel_ = FALSE;

 private:
  std::wstring uri_;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgsStub> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  ~NewWindowArgs() override {
    if (new_window_) new_window_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    *out = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* w) override {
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
  HRESULT add(H* h, EventRegistrationToken* token) {
    if (!h || !token) return E_POINTER;
    h->AddRef();
    token->value = next;
    by_token[next++] = h;
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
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
  template <class Sender, class Args>
  void fire(Sender* sender, Args* args) {
    auto copy = by_token;
    for (auto& [token, h] : copy) h->Invoke(sender, args);
  }
};

class WebView final : public Object<ICoreWebView2Stub> {
 public:
  ~WebView() override {
    clear();
    settings_->Release();
  }
  void clear() {
    navigation_.clear();
    messages_.clear();
    new_windows_.clear();
    resources_.clear();
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return navigation_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
    return navigation_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return messages_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    return messages_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return new_windows_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) override {
    return new_windows_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
    return resources_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken t) override {
    return resources_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          WebResourceContext context) override {
    record("filter " + narrow(uri) + " " + std::to_string(context));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    const int n = ++scripts_added_;
    write_file(report_path() + ".script-" + std::to_string(n) + ".js", narrow(script));
    record("script " + std::to_string(n));
    if (done) done->AddRef();
    AddRef();
    Later::instance().post([this, done, n] {
      ++scripts_completed_;
      if (done) {
        const std::wstring id = L"script-" + std::to_wstring(n);
        done->Invoke(S_OK, id.c_str());
        let_go(done);
      }
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    const std::wstring address = uri ? uri : L"";
    record("navigate " + narrow(uri) + " scripts-completed=" + std::to_string(scripts_completed_));
    AddRef();
    Later::instance().post([this, address] {
      const bool cancelled = fire_navigation(address);
      if (!cancelled && !started_) {
        started_ = true;
        next_step();
      }
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    const std::string text = narrow(json);
    record("posted " + text);
    posted_.push_back(text);
    return S_OK;
  }

  HWND parent = nullptr;
  ICoreWebView2Environment* environment = nullptr;  // borrowed: it outlives every step
  RECT bounds{};

 private:
  bool fire_navigation(const std::wstring& uri) {
    auto* args = new NavigationArgs(uri);
    navigation_.fire(this, args);
    const bool cancel = args->cancel_;
    args->Release();
    record("navigation " + narrow(uri.c_str()) + " cancel=" + (cancel ? "1" : "0"));
    return cancel;
  }

  void next_step() {
    AddRef();
    Later::instance().post([this] {
      run_step();
      Release();
    });
  }

  void window_facts(const char* what) {
    RECT client{}, outer{};
    GetClientRect(parent, &client);
    GetWindowRect(parent, &outer);
    wchar_t title[256] = L"";
    GetWindowTextW(parent, title, 256);
    const bool small = SendMessageW(parent, WM_GETICON, ICON_SMALL, 0) != 0;
    const bool big = SendMessageW(parent, WM_GETICON, ICON_BIG, 0) != 0;
    record(std::string(what) + " title=" + narrow(title) +
           " client=" + std::to_string(client.right - client.left) + "x" +
           std::to_string(client.bottom - client.top) +
           " bounds=" + std::to_string(bounds.right - bounds.left) + "x" +
           std::to_string(bounds.bottom - bounds.top) +
           " visible=" + (IsWindowVisible(parent) ? "1" : "0") + " foreground=" +
           (GetForegroundWindow() == parent ? "1" : "0") + " small-icon=" + (small ? "1" : "0") +
           " big-icon=" + (big ? "1" : "0") + " dpi=" + std::to_string(GetDpiForWindow(parent)) +
           " screen=" + std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "x" +
           std::to_string(GetSystemMetrics(SM_CYSCREEN)));
  }

  void run_step() {
    Scenario& s = scenario();
    if (s.steps.empty()) return;
    const std::string step = s.steps.front();
    s.steps.pop_front();
    const size_t space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);

    if (verb == "request") {
      auto* args = new ResourceArgs(wide(rest));
      resources_.fire(this, args);
      if (Response* r = args->response()) {
        const int n = ++bodies_;
        write_file(report_path() + ".body-" + std::to_string(n), r->body());
        std::string type = "(none)";
        const std::string headers = narrow(r->headers().c_str());
        for (size_t at = 0; at < headers.size();) {
          size_t end = headers.find('\n', at);
          if (end == std::string::npos) end = headers.size();
          const std::string line = headers.substr(at, end - at);
          if (line.rfind("Content-Type: ", 0) == 0) type = line.substr(14);
          at = end + 1;
        }
        record("response " + rest + " status=" + std::to_string(r->status()) + " type=" + type +
               " body=" + std::to_string(n));
      } else {
        record("response " + rest + " none");
      }
      args->Release();
    } else if (verb == "message") {
      const size_t split = rest.find(' ');
      auto* args = new MessageArgs(wide(rest.substr(0, split)),
                                   wide(split == std::string::npos ? "" : rest.substr(split + 1)));
      messages_.fire(this, args);
      args->Release();
    } else if (verb == "message-then-reload") {
      // The page goes away before any answer can reach it.
      const size_t split = rest.find(' ');
      auto* args = new MessageArgs(wide(rest.substr(0, split)),
                                   wide(split == std::string::npos ? "" : rest.substr(split + 1)));
      messages_.fire(this, args);
      args->Release();
      fire_navigation(L"kivo://localhost/index.html");
    } else if (verb == "navigate") {
      fire_navigation(wide(rest));
    } else if (verb == "new-window") {
      auto* args = new NewWindowArgs(wide(rest));
      new_windows_.fire(this, args);
      record("new-window " + rest + " handled=" + (args->handled_ ? "1" : "0") +
             " opened=" + (args->new_window_ ? "1" : "0"));
      args->Release();
    } else if (verb == "wait-reply") {
      const std::string a = "\"reply\":" + rest + ",";
      const std::string b = "\"reply\":" + rest + "}";
      const DWORD deadline = GetTickCount() + 30000;
      AddRef();
      Later::instance().poll([this, a, b, deadline, rest] {
        bool found = false;
        for (const auto& p : posted_)
          found = found || p.find(a) != std::string::npos || p.find(b) != std::string::npos;
        if (!found && GetTickCount() < deadline) return false;
        if (!found) record("timeout wait-reply " + rest);
        next_step();
        Release();
        return true;
      });
      return;
    } else if (verb == "window") {
      window_facts("window");
    } else if (verb == "resize") {
      const size_t split = rest.find(' ');
      RECT r{0, 0, std::stoi(rest.substr(0, split)), std::stoi(rest.substr(split + 1))};
      AdjustWindowRectExForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(parent, GWL_STYLE)), FALSE,
                               static_cast<DWORD>(GetWindowLongPtrW(parent, GWL_EXSTYLE)),
                               GetDpiForWindow(parent));
      SetWindowPos(parent, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                   SWP_NOMOVE | SWP_NOZORDER);
      window_facts(("resized " + rest).c_str());
    } else if (verb == "close") {
      record("closing");
      PostMessageW(parent, WM_CLOSE, 0, 0);
      return;
    } else {
      record("unknown step " + step);
    }
    next_step();
  }

  Settings* settings_ = new Settings;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_windows_;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resources_;
  int scripts_added_ = 0;
  int scripts_completed_ = 0;
  int bodies_ = 0;
  bool started_ = false;
  std::vector<std::string> posted_;
};

class Controller final : public Object<ICoreWebView2ControllerStub> {
 public:
  Controller(HWND parent, ICoreWebView2Environment* env) : webview_(new WebView) {
    webview_->parent = parent;
    webview_->environment = env;
  }
  ~Controller() override { webview_->Release(); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    webview_->bounds = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    *out = webview_->bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    record(std::string("visible ") + (v ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    *out = webview_->parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    g_closed = true;
    record("controller-closed");
    webview_->clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    webview_->AddRef();
    *out = webview_;
    return S_OK;
  }

 private:
  WebView* webview_;
};

class Environment final : public Object<ICoreWebView2EnvironmentStub> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    if (!done) return E_POINTER;
    char cls[64] = "";
    GetClassNameA(parent, cls, sizeof cls);
    record(std::string("controller-requested window-class=") + cls);
    done->AddRef();
    AddRef();
    Later::instance().post([this, parent, done] {
      auto* controller = new Controller(parent, this);
      done->Invoke(S_OK, controller);
      controller->Release();
      let_go(done);
      Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    *out = new Response(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    *out = co_string(wide(scenario().version));
    return S_OK;
  }
};

void record_options(ICoreWebView2EnvironmentOptions* options) {
  if (!options) {
    record("options none");
    return;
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
      CoTaskMemFree(name);
      const ULONG left = regs[i]->Release();
      (void)left;
    }
    CoTaskMemFree(regs);
  }
  options4->Release();
}

[[maybe_unused]] HRESULT create_environment(
    PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (!done) return E_POINTER;
  record("user-data " + narrow(user_data));
  record_options(options);
  const HRESULT result = scenario().create_result;
  done->AddRef();
  Later::instance().post([done, result] {
    if (FAILED(result)) {
      done->Invoke(result, nullptr);
    } else {
      auto* env = new Environment;
      done->Invoke(S_OK, env);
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
