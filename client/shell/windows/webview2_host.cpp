#include "webview2_host.hpp"

#include <windows.h>

#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kivo/json/json.hpp"
#include "kivo/platform/console.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/known_folders.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/registry.hpp"
#include "kivo/shell/assets.hpp"
#include "kivo/shell/plugins.hpp"
#include "kivo/shell/webview_recovery.hpp"
#include "kivo/webview2/abi.hpp"
#include "kivo/webview2/com_object.hpp"
#include "webview2_runtime.hpp"

namespace kivo::shell {
namespace {

using namespace kivo::webview2;

constexpr UINT kRunPosted = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"KivoVpnMainWindow";
constexpr wchar_t kQueueClass[] = L"KivoVpnUiQueue";
constexpr int kIconGroup = 32512;

std::wstring wide(std::string_view utf8) {
  const std::u16string u16 = platform::utf8_to_utf16(utf8);
  return std::wstring(u16.begin(), u16.end());
}

std::string narrow(const wchar_t* text) {
  if (!text) return {};
  std::u16string u16;
  for (const wchar_t* p = text; *p; ++p) u16 += static_cast<char16_t>(*p);
  return platform::utf16_to_utf8(u16);
}

// Takes a string the runtime allocated for us.
std::string take(LPWSTR text) {
  std::string out = narrow(text);
  if (text) CoTaskMemFree(text);
  return out;
}

std::string hresult_text(HRESULT hr) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  const auto value = static_cast<std::uint32_t>(hr);
  for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
  return out;
}

// Only the page served from the program's assets is the local page.
bool is_local_address(std::string_view address) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return address == kAppOrigin || address.starts_with(prefix);
}

// Owns one reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A completion or event handler: Invoke with two arguments goes to a function.
template <class Interface, class A, class B>
class Handler final : public ComObject<Interface> {
 public:
  explicit Handler(std::function<HRESULT(A, B)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_ ? fn_(a, b) : S_OK; }

 private:
  std::function<HRESULT(A, B)> fn_;
};

class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = co_string(wide(kAppScheme));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (!count || !origins) return E_POINTER;
    *count = 0;
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    if (!*origins) return E_OUTOFMEMORY;
    (*origins)[0] = co_string(wide(kAppOrigin));
    if (!(*origins)[0]) {
      CoTaskMemFree(*origins);
      *origins = nullptr;
      return E_OUTOFMEMORY;
    }
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = TRUE;  // kivo://localhost/...
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }
};

// The environment's options: the defaults, the browser arguments given to the loader from
// outside (none of the program's own), and the page's scheme. Other option interfaces are
// answered with E_NOINTERFACE, so the runtime never calls slots that this object does not have.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4 {
 public:
  explicit EnvironmentOptions(std::wstring browser_arguments)
      : browser_arguments_(std::move(browser_arguments)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICoreWebView2EnvironmentOptions) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (riid == IID_ICoreWebView2EnvironmentOptions4) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = co_string(browser_arguments_);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* out) override { return empty(out); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* out) override {
    if (!out) return E_POINTER;
    *out = co_string(wide(kMinimumRuntimeVersion));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }

  // The caller releases every registration and frees the array.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** out) override {
    if (!count || !out) return E_POINTER;
    *count = 0;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (!*out) return E_OUTOFMEMORY;
    scheme_->AddRef();
    (*out)[0] = scheme_.get();
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  ~EnvironmentOptions() = default;
  static HRESULT empty(LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = co_string(L"");
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  std::atomic<ULONG> refs_{1};
  const std::wstring browser_arguments_;
  Ref<SchemeRegistration> scheme_{new SchemeRegistration};
};

// Work handed to the UI thread from any thread, run by its message loop in the order posted.
class UiQueue {
 public:
  static UiQueue& instance() {
    static UiQueue queue;
    return queue;
  }
  bool open(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &UiQueue::proc;
    wc.hInstance = instance;
    wc.lpszClassName = kQueueClass;
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                                nullptr);
    std::lock_guard lock(mutex_);
    hwnd_ = hwnd;
    return hwnd != nullptr;
  }
  void close() {
    HWND hwnd;
    {
      std::lock_guard lock(mutex_);
      hwnd = hwnd_;
      hwnd_ = nullptr;
      work_.clear();
    }
    if (hwnd) DestroyWindow(hwnd);
  }
  // False when the loop has ended: the work never runs.
  bool post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (!hwnd_) return false;
    work_.push_back(std::move(work));
    PostMessageW(hwnd_, kRunPosted, 0, 0);
    return true;
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kRunPosted) {
      instance().run_one();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  void run_one() {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (work_.empty()) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
  }

  std::mutex mutex_;
  HWND hwnd_ = nullptr;
  std::deque<std::function<void()>> work_;
};

// What the page's bridge takes: an answer or a channel message for the document `document`.
std::string reply_message(const std::string& document, std::uint64_t id, const Answer& answer) {
  json::Value m = json::Value::object();
  m["doc"] = document;
  m["reply"] = id;
  m["ok"] = answer.ok;
  m["json"] = answer.json;
  return json::dump_compact(m);
}

std::string channel_message(const std::string& document, std::uint64_t channel,
                            const std::string& text) {
  json::Value m = json::Value::object();
  m["doc"] = document;
  m["channel"] = channel;
  m["json"] = text;
  return json::dump_compact(m);
}

// The mark the host gives the document it opened last, once it has loaded (see the bridge's
// script).
std::string page_mark_message(std::uint64_t mark) {
  json::Value m = json::Value::object();
  m["page"] = mark;
  return json::dump_compact(m);
}

// The 16 x 16 RGBA window icon as an icon handle.
HICON icon_from_rgba(const WindowIcon& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = icon.width;
  header.bV5Height = -icon.height;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out[i + 0] = static_cast<unsigned char>(icon.rgba[i + 2]);  // B
    out[i + 1] = static_cast<unsigned char>(icon.rgba[i + 1]);  // G
    out[i + 2] = static_cast<unsigned char>(icon.rgba[i + 0]);  // R
    out[i + 3] = static_cast<unsigned char>(icon.rgba[i + 3]);  // A
  }
  HBITMAP mask = CreateBitmap(icon.width, icon.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON handle = CreateIconIndirect(&info);
  DeleteObject(color);
  DeleteObject(mask);
  return handle;
}

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

// The outer size of a window whose client area is `width` x `height` logical pixels at `dpi`.
SIZE outer_size(int width, int height, UINT dpi) {
  RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
         MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  AdjustWindowRectExForDpi(&r, kStyle, FALSE, kExStyle, dpi);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// "<what> failed: 0x..."
std::string failed(std::string_view what, HRESULT hr) {
  return std::string(what) + " failed: " + hresult_text(hr);
}

constexpr UINT kCreateEnvironment = WM_APP + 2;
constexpr UINT kEnd = WM_APP + 3;
constexpr UINT kRecover = WM_APP + 4;
constexpr UINT kBrowserGone = WM_APP + 5;
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT_PTR kBoundTimer = 2;
// How long the end of the process waits for the window's thread to close the web view.
constexpr std::chrono::seconds kCloseWait{5};
// The page's own background colour (its style sheet's root) as 0xRRGGBB: the window's and the web
// view's, shown until the page draws.
constexpr std::uint32_t kPageBackground = 0x07131a;
constexpr COLORREF kPageBackgroundBrush =
    RGB((kPageBackground >> 16) & 0xff, (kPageBackground >> 8) & 0xff, kPageBackground & 0xff);
// The runtime's own variable for the web view's background, as AARRGGBB.
constexpr char kDefaultBackgroundVariable[] = "WEBVIEW2_DEFAULT_BACKGROUND_COLOR";

// The web view would be white until the page paints; it takes the page's colour instead, unless
// the user chose one through the same variable.
void default_webview_background() {
  if (platform::get_env(kDefaultBackgroundVariable).kind != platform::EnvValue::Kind::Unset) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string argb = "FF";
  for (int shift = 20; shift >= 0; shift -= 4) argb += kDigits[(kPageBackground >> shift) & 0xf];
  platform::set_env(kDefaultBackgroundVariable, argb);
}

// The host's clock for what it waits for from the runtime: real time, or in tests a clock that
// runs faster (kClockRateVariable), so that waits of seconds take a fraction of them.
class HostClock {
 public:
  explicit HostClock(unsigned rate) : rate_(rate) {}
  SteadyTime now() const { return start_ + (std::chrono::steady_clock::now() - start_) * rate_; }
  // A timer's period in real milliseconds for `span` on this clock.
  UINT timer(std::chrono::milliseconds span) const {
    return static_cast<UINT>(std::max<std::chrono::milliseconds::rep>(span.count() / rate_, 1));
  }

 private:
  const unsigned rate_;
  const SteadyTime start_ = std::chrono::steady_clock::now();
};

// The window's life, one phase at a time: what may happen next is read from it alone.
enum class Phase {
  Creating,     // a series of tries at the environment, its web view and the page's scripts
  PageLoading,  // the page was opened (or opened again); the document it brings has not called in
  PageRunning,  // the document opened last has called in
  Recovering,   // a failure of the web view's processes waits for its recovery
  Closing,      // the web view was closed for the end of the process or a successor
  Ended,        // a failure ends the program, or the window is gone: nothing is made again
};

// The steps of one try: the first three each answered by a completion of the runtime, the last
// the page's first opening.
enum class CreationStep { Environment, Controller, Scripts, Page };

// A creation's failure that another try would meet again: a runtime that is missing stays missing,
// and a thread in the wrong apartment stays in it. A browser of the same data folder that is still
// ending, or one that exited, refuses only for a moment.
bool lasting_failure(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == CO_E_NOTINITIALIZED ||
         hr == RPC_E_CHANGED_MODE || hr == RPC_E_WRONG_THREAD;
}

// "the web view could not be set up: <what> failed: <why>"
std::string set_up_failure(std::string_view what, std::string_view why) {
  return "the web view could not be set up: " + std::string(what) + " failed: " + std::string(why);
}

// One web view and everything that belongs to it alone: a new one starts from nothing.
struct View {
  Ref<ICoreWebView2Environment> environment;
  Ref<ICoreWebView2Controller> controller;
  Ref<ICoreWebView2> webview;
  std::optional<Token> navigation_token;
  std::optional<Token> navigation_completed_token;
  std::optional<Token> frame_navigation_token;
  std::optional<Token> message_token;
  std::optional<Token> new_window_token;
  std::optional<Token> resource_token;
  std::optional<Token> process_failed_token;
};

class Window final : public std::enable_shared_from_this<Window> {
 public:
  Window(App& app, const WindowConfig& config, WebView2Runtime& runtime)
      : app_(app),
        config_(config),
        runtime_(runtime),
        clock_(clock_rate(platform::get_env_utf8(kClockRateVariable))) {}

  // Creates and shows the window "main"; the environment is asked for once the loop runs, so the
  // window is on the screen however long the runtime takes.
  std::expected<void, std::string> open() {
    if (auto created = create_window(); !created) {
      return std::unexpected("the window \"main\" could not be created: " + created.error());
    }
    PostMessageW(hwnd_, kCreateEnvironment, 0, 0);
    return {};
  }

  // The loop's outcome: the exit code, or the set-up failure.
  std::expected<int, std::string> outcome(int code) const {
    if (failure_) return std::unexpected(*failure_);
    return code;
  }

  // Closes the web view and releases every object of the runtime (the window is gone or never
  // came, the browser died, a try failed, or the process ends). Objects of a browser that died
  // refuse every call; they are released all the same.
  void release_all() {
    answered();
    if (!view_) return;
    View& v = *view_;
    if (v.webview) {
      if (v.navigation_token) v.webview->remove_NavigationStarting(*v.navigation_token);
      if (v.navigation_completed_token)
        v.webview->remove_NavigationCompleted(*v.navigation_completed_token);
      if (v.frame_navigation_token)
        v.webview->remove_FrameNavigationStarting(*v.frame_navigation_token);
      if (v.message_token) v.webview->remove_WebMessageReceived(*v.message_token);
      if (v.new_window_token) v.webview->remove_NewWindowRequested(*v.new_window_token);
      if (v.resource_token) v.webview->remove_WebResourceRequested(*v.resource_token);
      if (v.process_failed_token) v.webview->remove_ProcessFailed(*v.process_failed_token);
    }
    v.webview.reset();
    if (v.controller) v.controller->Close();
    view_.reset();
  }

  // The process ends, or a program that takes over from it starts: the web view lets go of the
  // data folder first. Nothing makes it again unless the successor could not be started.
  void close_for_handover() {
    if (phase_ != Phase::Ended) phase_ = Phase::Closing;
    ++try_;  // a try in progress is of no use now; its late answers are turned away
    if (hwnd_) KillTimer(hwnd_, kRetryTimer);
    release_all();
  }

  // The successor did not start: this program runs on, with its page opened afresh.
  void reopen_after_handover() {
    if (phase_ == Phase::Closing) begin_creation();
  }

  // Where the bridge's replies land (see document_replies).
  void answer_call(const std::string& document, std::uint64_t call_id, const Answer& answer) {
    post_to_page(reply_message(document, call_id, answer));
  }
  void post_to_channel(const std::string& document, std::uint64_t channel,
                       const std::string& json_text) {
    post_to_page(channel_message(document, channel, json_text));
  }

 private:
  bool live() const { return hwnd_ != nullptr && phase_ != Phase::Ended; }

  ICoreWebView2Environment* environment() const {
    return view_ ? view_->environment.get() : nullptr;
  }
  ICoreWebView2Controller* controller() const { return view_ ? view_->controller.get() : nullptr; }
  ICoreWebView2* webview() const { return view_ ? view_->webview.get() : nullptr; }

  std::string environment_failure(HRESULT hr) const {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      return std::string(kRuntimeMissingText) + " (" + runtime_.where +
             " found no runtime: " + hresult_text(hr) + ")";
    }
    return step_failure(CreationStep::Environment, hresult_text(hr));
  }

  // What a step of a try that failed says: `why` is its HRESULT, that it went unanswered or could
  // not be bounded, or that the browser exited meanwhile.
  std::string step_failure(CreationStep step, const std::string& why) const {
    switch (step) {
      case CreationStep::Environment:
        return "the WebView2 environment could not be created (" + runtime_.where + "): " + why;
      case CreationStep::Controller:
        return "the web view could not be created: " + why;
      case CreationStep::Scripts:
        return set_up_failure("AddScriptToExecuteOnDocumentCreated", why);
      case CreationStep::Page:
        break;
    }
    return page_not_opened_text(why);
  }

  // Ends the loop with 101 and `text`. The window goes once the runtime's call that found the
  // failure has returned.
  void fail(std::string text) {
    if (failure_) return;
    failure_ = std::move(text);
    phase_ = Phase::Ended;
    if (hwnd_) {
      KillTimer(hwnd_, kRetryTimer);
      KillTimer(hwnd_, kBoundTimer);
      PostMessageW(hwnd_, kEnd, 0, 0);
    } else {
      PostQuitMessage(101);
    }
  }

  // A new series of tries at the environment and its web view (at the start, when the browser
  // died or is to be made again, and when a successor did not start).
  void begin_creation() {
    if (!live()) return;
    KillTimer(hwnd_, kRetryTimer);
    retry_.start(clock_.now());
    phase_ = Phase::Creating;
    try_create();
  }

  // The step `step` of the current try waits for its answer, for the bound at most; false when the
  // try failed instead, for want of a bound.
  bool expect_answer(CreationStep step) {
    step_ = step;
    return arm_bound(clock_.now() + kCreationBound);
  }

  // What waits for an answer (a creation's step, a page to call in) waits until `due` at most.
  // Without a timer nothing would end the wait: then the try fails, or once the page was opened
  // the program ends, and this is false.
  bool arm_bound(SteadyTime due) {
    answer_due_ = due;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock_.now());
    if (SetTimer(hwnd_, kBoundTimer, clock_.timer(left), nullptr)) return true;
    const std::string why = "no timer could bound the wait for it: SetTimer failed: error " +
                            std::to_string(GetLastError());
    answer_due_.reset();
    if (phase_ == Phase::Creating) {
      try_failed(step_failure(step_, why), false);
    } else {
      fail(page_not_opened_text(why));
    }
    return false;
  }

  void answered() {
    answer_due_.reset();
    if (hwnd_) KillTimer(hwnd_, kBoundTimer);
  }

  // The bound's timer, of a creation's step or of a page that has not called in: a message of a
  // timer killed too late is told by the time.
  void on_bound_timer() {
    KillTimer(hwnd_, kBoundTimer);
    if (!live() || (phase_ != Phase::Creating && phase_ != Phase::PageLoading) || !answer_due_) {
      return;
    }
    if (*answer_due_ > clock_.now()) {
      arm_bound(*answer_due_);
      return;
    }
    answer_due_.reset();
    if (phase_ == Phase::PageLoading) {
      page_not_opened(page_unanswered_text());
      return;
    }
    try_failed(step_failure(step_, unanswered_text()), false);
  }

  // The page opened last cannot be opened (it did not call in within its bound, or its document
  // could not be loaded): it is reloaded once, and the program ends with `text` after that.
  void page_not_opened(const std::string& text) {
    answered();
    const Recovery action = recovery_.on_page_not_opened(clock_.now());
    if (action == Recovery::GiveUp) {
      fail(text);
    } else {
      start_recovery(action);
    }
  }

  // One try at the environment; its outcome arrives at on_environment, the web view's at
  // on_controller, the page scripts' at on_scripts_added. Each answer names its try: one of a try
  // given up on is turned away.
  void try_create() {
    if (!live() || phase_ != Phase::Creating) return;
    const std::uint64_t attempt = ++try_;
    release_all();
    view_.emplace();
    auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
    if (!local) {
      fail("the local application data folder is unknown");
      return;
    }
    // The runtime keeps its own folder (EBWebView) inside this one. Never beside the program:
    // under Program Files it cannot be written.
    const std::filesystem::path data =
        runtime_.user_data_folder.value_or(*local / app_.context().identifier);
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    const std::wstring data_w = data.wstring();

    Ref<EnvironmentOptions> options(new EnvironmentOptions(wide(runtime_.browser_arguments)));
    std::weak_ptr<Window> weak = weak_from_this();
    Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(
        new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                    ICoreWebView2Environment*>(
            [weak, attempt](HRESULT hr, ICoreWebView2Environment* env) {
              if (auto self = weak.lock()) self->on_environment(attempt, hr, env);
              return S_OK;
            }));
    auto* typed_options = static_cast<ICoreWebView2EnvironmentOptions*>(options.get());
    default_webview_background();
    if (!expect_answer(CreationStep::Environment)) return;
    const HRESULT hr =
        runtime_.create_with_options
            ? runtime_.create_with_options(nullptr, data_w.c_str(), typed_options, done.get())
            : runtime_.create_internal(true, runtime_.runtime_type, data_w.c_str(), typed_options,
                                       done.get());
    if (FAILED(hr) && current(attempt, CreationStep::Environment)) {
      creation_failed(CreationStep::Environment, hr);
    }
  }

  // Whether an answer is the one the current try waits for.
  bool current(std::uint64_t attempt, CreationStep step) const {
    return live() && phase_ == Phase::Creating && attempt == try_ && step_ == step;
  }

  void on_environment(std::uint64_t attempt, HRESULT hr, ICoreWebView2Environment* env) {
    // One of a try given up on was never taken: the runtime releases it.
    if (!current(attempt, CreationStep::Environment)) return;
    answered();
    if (FAILED(hr) || !env) {
      creation_failed(CreationStep::Environment, FAILED(hr) ? hr : E_POINTER);
      return;
    }
    env->AddRef();
    view_->environment.reset(env);
    std::weak_ptr<Window> weak = weak_from_this();
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(
        new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                    ICoreWebView2Controller*>(
            [weak, attempt](HRESULT hr, ICoreWebView2Controller* c) {
              if (auto self = weak.lock()) {
                self->on_controller(attempt, hr, c);
              } else if (SUCCEEDED(hr) && c) {
                c->Close();
              }
              return S_OK;
            }));
    if (!expect_answer(CreationStep::Controller)) return;
    hr = view_->environment->CreateCoreWebView2Controller(hwnd_, done.get());
    if (FAILED(hr) && current(attempt, CreationStep::Controller)) {
      creation_failed(CreationStep::Controller, hr);
    }
  }

  // A browser of the same data folder that is still ending refuses for a moment: the whole
  // creation is tried again, from the environment, until the series' time is up.
  void creation_failed(CreationStep step, HRESULT hr) {
    try_failed(step == CreationStep::Environment ? environment_failure(hr)
                                                 : step_failure(step, hresult_text(hr)),
               lasting_failure(hr));
  }

  // The current try failed (`text` says how): what it made goes, and whatever it still answers is
  // of no use now. The series goes on after a pause while its time allows, unless the failure is
  // `lasting`.
  void try_failed(const std::string& text, bool lasting) {
    phase_ = Phase::Creating;
    ++try_;
    release_all();
    if (!lasting) {
      if (auto pause = retry_.next_pause(clock_.now());
          pause && SetTimer(hwnd_, kRetryTimer, clock_.timer(*pause), nullptr)) {
        return;
      }
    }
    fail(text);
  }

  std::expected<void, std::string> create_window() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const int small = GetSystemMetrics(SM_CXSMICON);
    small_icon_ = icon_from_rgba(app_.context().icon);
    big_icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconGroup), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXICON),
                                              GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    // The class and its brush live as long as the process.
    static const HBRUSH background = CreateSolidBrush(kPageBackgroundBrush);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Window::proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = background ? background : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    wc.hIcon = big_icon_;
    wc.hIconSm = small_icon_ ? small_icon_
                             : static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconGroup),
                                                             IMAGE_ICON, small, small, 0));
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return std::unexpected("RegisterClassExW failed: error " + std::to_string(GetLastError()));
    }
    // The system places the window; its size follows the DPI of the monitor it lands on
    // (WM_DPICHANGED), at first that of the primary monitor.
    const UINT dpi = GetDpiForSystem();
    const SIZE size = outer_size(config_.width, config_.height, dpi);
    const std::wstring title = wide(config_.title);
    HWND hwnd = CreateWindowExW(kExStyle, kWindowClass, title.c_str(), kStyle, CW_USEDEFAULT,
                                CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, instance, this);
    if (!hwnd)
      return std::unexpected("CreateWindowExW failed: error " + std::to_string(GetLastError()));
    // The placement's monitor may have another DPI than the primary one.
    const UINT window_dpi = GetDpiForWindow(hwnd);
    if (window_dpi != dpi) {
      const SIZE scaled = outer_size(config_.width, config_.height, window_dpi);
      SetWindowPos(hwnd, nullptr, 0, 0, scaled.cx, scaled.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (small_icon_)
      SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_));
    if (big_icon_) SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_));
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
    return {};
  }

  void on_controller(std::uint64_t attempt, HRESULT hr, ICoreWebView2Controller* controller) {
    if (!current(attempt, CreationStep::Controller)) {
      // A web view of a try given up on, or one that came after the window closed: it would keep
      // a browser of the data folder running.
      if (SUCCEEDED(hr) && controller) controller->Close();
      return;
    }
    answered();
    if (FAILED(hr) || !controller) {
      creation_failed(CreationStep::Controller, FAILED(hr) ? hr : E_POINTER);
      return;
    }
    controller->AddRef();
    view_->controller.reset(controller);
    // A browser that exited since the web view came refuses its set-up like any other call: one
    // more try.
    if (auto ready = set_up_webview(); !ready) {
      try_failed(set_up_failure(ready.error().first, hresult_text(ready.error().second)),
                 lasting_failure(ready.error().second));
      return;
    }
    add_page_scripts();
  }

  // Registers a handler of this window for one of the web view's events. Only the events of the
  // web view the current try made reach it: a browser that exited may still report on the objects
  // of a try given up on.
  template <class Interface, class Args>
  HRESULT listen(HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(Interface*, Token*),
                 std::optional<Token>& token, void (Window::*on)(Args*)) {
    std::weak_ptr<Window> weak = weak_from_this();
    const std::uint64_t attempt = try_;
    Ref<Interface> handler(new Handler<Interface, ICoreWebView2*, Args*>(
        [weak, on, attempt](ICoreWebView2*, Args* args) {
          if (auto self = weak.lock(); self && self->try_ == attempt) ((*self).*on)(args);
          return S_OK;
        }));
    Token registered{};
    const HRESULT hr = (webview()->*add)(handler.get(), &registered);
    if (SUCCEEDED(hr)) token = registered;
    return hr;
  }

  // Every step must succeed: a web view that is half set up would show a blank window, or one
  // that can leave the page. The step that failed, and how.
  std::expected<void, std::pair<const char*, HRESULT>> set_up_webview() {
    RECT client{};
    GetClientRect(hwnd_, &client);
    minimised_ = IsIconic(hwnd_) != FALSE;
    View& v = *view_;
    Ref<ICoreWebView2Settings> settings;
#ifdef NDEBUG
    const BOOL tools = FALSE;
#else
    const BOOL tools = TRUE;
#endif
    const std::wstring filter = wide(std::string(kAppOrigin) + "/*");
    const std::pair<const char*, std::function<HRESULT()>> steps[] = {
        {"put_Bounds", [&] { return v.controller->put_Bounds(client); }},
        {"put_IsVisible", [&] { return v.controller->put_IsVisible(minimised_ ? FALSE : TRUE); }},
        {"get_CoreWebView2",
         [&] {
           const HRESULT hr = v.controller->get_CoreWebView2(v.webview.put());
           return FAILED(hr) || v.webview ? hr : E_POINTER;
         }},
        {"get_Settings",
         [&] {
           const HRESULT hr = v.webview->get_Settings(settings.put());
           return FAILED(hr) || settings ? hr : E_POINTER;
         }},
        {"put_IsStatusBarEnabled", [&] { return settings->put_IsStatusBarEnabled(FALSE); }},
        {"put_AreDevToolsEnabled", [&] { return settings->put_AreDevToolsEnabled(tools); }},
        {"put_AreDefaultContextMenusEnabled",
         [&] { return settings->put_AreDefaultContextMenusEnabled(tools); }},
        // Nothing leaves kivo://localhost, in the top frame or in any other, and no window opens.
        {"add_NavigationStarting",
         [&] {
           return listen(&ICoreWebView2::add_NavigationStarting, v.navigation_token,
                         &Window::on_page_navigation);
         }},
        // Each document of the page learns when it has loaded whose it is.
        {"add_NavigationCompleted",
         [&] {
           return listen(&ICoreWebView2::add_NavigationCompleted, v.navigation_completed_token,
                         &Window::on_navigation_completed);
         }},
        {"add_FrameNavigationStarting",
         [&] {
           return listen(&ICoreWebView2::add_FrameNavigationStarting, v.frame_navigation_token,
                         &Window::on_frame_navigation);
         }},
        {"add_NewWindowRequested",
         [&] {
           return listen(&ICoreWebView2::add_NewWindowRequested, v.new_window_token,
                         &Window::on_new_window);
         }},
        {"add_WebResourceRequested",
         [&] {
           return listen(&ICoreWebView2::add_WebResourceRequested, v.resource_token,
                         &Window::on_resource);
         }},
        {"add_WebMessageReceived",
         [&] {
           return listen(&ICoreWebView2::add_WebMessageReceived, v.message_token,
                         &Window::on_message);
         }},
        // A browser or page that dies is made again rather than leaving a dead window.
        {"add_ProcessFailed",
         [&] {
           return listen(&ICoreWebView2::add_ProcessFailed, v.process_failed_token,
                         &Window::on_process_failed);
         }},
        {"AddWebResourceRequestedFilter",
         [&] {
           return v.webview->AddWebResourceRequestedFilter(filter.c_str(), kWebResourceContextAll);
         }},
    };
    for (const auto& [what, step] : steps) {
      if (const HRESULT hr = step(); FAILED(hr)) return std::unexpected(std::pair(what, hr));
    }
    return {};
  }

  // The bridge and the plug-ins' scripts are in place before the first page exists.
  void add_page_scripts() {
    const std::wstring scripts = wide(app_.bridge().page_scripts());
    std::weak_ptr<Window> weak = weak_from_this();
    const std::uint64_t attempt = try_;
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> added(
        new Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                    LPCWSTR>([weak, attempt](HRESULT hr, LPCWSTR) {
          if (auto self = weak.lock()) self->on_scripts_added(attempt, hr);
          return S_OK;
        }));
    if (!expect_answer(CreationStep::Scripts)) return;
    const HRESULT hr = webview()->AddScriptToExecuteOnDocumentCreated(scripts.c_str(), added.get());
    if (FAILED(hr) && current(attempt, CreationStep::Scripts)) {
      creation_failed(CreationStep::Scripts, hr);
    }
  }

  // The last step of a try: the page's first opening. A browser that exited while the scripts were
  // added fails it, with their answer or with the Navigate it refuses, like any other step.
  void on_scripts_added(std::uint64_t attempt, HRESULT hr) {
    // Only for the web view that asked: one made since has scripts of its own to wait for.
    if (!current(attempt, CreationStep::Scripts)) return;
    answered();
    if (FAILED(hr)) {
      creation_failed(CreationStep::Scripts, hr);
      return;
    }
    step_ = CreationStep::Page;
    if (!new_page()) return;
    const std::wstring address = wide(page_address(config_));
    hr = webview()->Navigate(address.c_str());
    if (FAILED(hr)) {
      try_failed(step_failure(CreationStep::Page, failed("Navigate", hr)), lasting_failure(hr));
      return;
    }
    // Programmatic; the keyboard focus is a convenience, not a condition.
    if (auto* c = controller()) c->MoveFocus(0);
  }

  // The page opens afresh (first opened, reloaded, or made again): nothing of the one before
  // counts for it, whatever the documents before still send, and it has the bound to call in.
  // Only the navigation that starts next brings its document. False when no bound could be set
  // (see arm_bound).
  bool new_page() {
    if (!arm_bound(clock_.now() + kPageBound)) return false;
    phase_ = Phase::PageLoading;
    ++page_mark_;
    navigation_.reset();
    recovery_.page_opened();
    return true;
  }

  // The document opened last has called in (a call or a notice with its mark): its page runs.
  void page_called_in() {
    // The page answers: a spell of it hanging is over.
    recovery_.page_answered();
    if (phase_ != Phase::PageLoading) return;
    // The page runs: start-up is over, and with it the texts that a console should see.
    answered();
    phase_ = Phase::PageRunning;
    platform::release_console();
  }

  // The top frame and every other frame alike: nothing but the program's own page. True when the
  // navigation goes on.
  bool keep_to_page(ICoreWebView2NavigationStartingEventArgs* args) {
    if (!args) return false;
    LPWSTR uri = nullptr;
    const std::string address = SUCCEEDED(args->get_Uri(&uri)) ? take(uri) : std::string();
    if (is_local_address(address)) return true;
    if (const HRESULT hr = args->put_Cancel(TRUE); FAILED(hr)) {
      fail("a navigation away from the page could not be stopped: " + failed("put_Cancel", hr));
    }
    return false;
  }

  void on_frame_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
    keep_to_page(args);
  }

  // A new document in the top frame (the page's own reload, or ours) is a page that has not run,
  // and the document it replaces runs on until it commits: from now on its calls tell nothing.
  // Only this navigation's document gets the mark that tells the page running (once it loaded).
  void on_page_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
    if (!keep_to_page(args)) return;
    if (phase_ == Phase::PageRunning && !new_page()) return;
    // Also while the page loads: this navigation replaces the one that was to bring it.
    ++page_mark_;
    UINT64 id = 0;
    navigation_ = SUCCEEDED(args->get_NavigationId(&id)) ? std::optional(id) : std::nullopt;
  }

  // The page's document has loaded: it gets its mark. One that could not be loaded is a page that
  // cannot be opened, at once rather than at the end of its bound; but a navigation that another
  // replaced, or that was stopped, ends cancelled before the next one starts, and is left to the
  // bound.
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 id = 0;
    if (!args || !live() || !navigation_ || FAILED(args->get_NavigationId(&id)) ||
        id != *navigation_) {
      return;
    }
    BOOL success = FALSE;
    if (FAILED(args->get_IsSuccess(&success))) return;
    if (success) {
      post_to_page(page_mark_message(page_mark_));
      return;
    }
    WebErrorStatus status = 0;
    if (FAILED(args->get_WebErrorStatus(&status))) status = 0;
    if (phase_ != Phase::PageLoading || status == kWebErrorOperationCanceled) return;
    page_not_opened(page_not_opened_text("its document could not be loaded (web error status " +
                                         std::to_string(status) + ")"));
  }

  void on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
    // Nothing opens: links reach the user's browser only through the link opener.
    if (!args) return;
    if (const HRESULT hr = args->put_Handled(TRUE); FAILED(hr)) {
      fail("a new window could not be refused: " + failed("put_Handled", hr));
    }
  }

  void on_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (!args || !environment() || !live()) return;
    std::string address;
    auto served = serve(args, address);
    if (served) return;
    // Before the page ran, a file it cannot have would leave a blank window: so for every page,
    // the first and each one opened again. Once it runs (or is about to be opened again), one
    // request that fails is that request's failure, not the program's.
    if (phase_ != Phase::PageRunning && phase_ != Phase::Recovering) {
      fail("the page could not be served: " + served.error());
      return;
    }
    platform::write_standard_error("the page's request " +
                                   (address.empty() ? std::string("(unknown)") : address) +
                                   " could not be answered: " + served.error() + "\n");
    answer_server_error(args);
  }

  void answer_server_error(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Ref<ICoreWebView2WebResourceResponse> response;
    const HRESULT hr = environment()->CreateWebResourceResponse(
        nullptr, 500, L"Internal Server Error", L"Content-Type: text/plain", response.put());
    // Unanswered, the request fails as one that found no server: the page learns either way.
    if (SUCCEEDED(hr) && response) args->put_Response(response.get());
  }

  std::expected<void, std::string> serve(ICoreWebView2WebResourceRequestedEventArgs* args,
                                         std::string& address) {
    Ref<ICoreWebView2WebResourceRequest> request;
    HRESULT hr = args->get_Request(request.put());
    if (FAILED(hr) || !request)
      return std::unexpected(failed("get_Request", FAILED(hr) ? hr : E_POINTER));
    LPWSTR uri = nullptr;
    address = SUCCEEDED(request->get_Uri(&uri)) ? take(uri) : std::string();
    AssetResponse answer;
    if (is_local_address(address)) {
      answer = serve_asset(*app_.context().assets, asset_path_of(address));
    } else {
      answer.status = 404;
      answer.content_type = "text/plain";
    }
    std::string headers = "Content-Type: " + answer.content_type;
    for (const auto& [name, value] : answer.headers) headers += "\n" + name + ": " + value;
    // The page's module script and style sheet are fetched in CORS mode; only the page's own
    // origin may read them.
    headers += "\nAccess-Control-Allow-Origin: " + std::string(kAppOrigin);
    Ref<IStream> body;
    if (!answer.body.empty()) {
      body.reset(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                   static_cast<UINT>(answer.body.size())));
      if (!body) return std::unexpected(failed("SHCreateMemStream", E_OUTOFMEMORY));
    }
    const std::wstring reason = answer.status == 200 ? L"OK" : L"Not Found";
    const std::wstring headers_w = wide(headers);
    Ref<ICoreWebView2WebResourceResponse> response;
    hr = environment()->CreateWebResourceResponse(body.get(), answer.status, reason.c_str(),
                                                  headers_w.c_str(), response.put());
    if (FAILED(hr) || !response) {
      return std::unexpected(failed("CreateWebResourceResponse", FAILED(hr) ? hr : E_POINTER));
    }
    hr = args->put_Response(response.get());
    if (FAILED(hr)) return std::unexpected(failed("put_Response", hr));
    return {};
  }

  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (!args || !live()) return;
    // The permissions follow the document that sent the message, not the view's address.
    LPWSTR source_w = nullptr;
    const std::string source = SUCCEEDED(args->get_Source(&source_w)) ? take(source_w) : "";
    LPWSTR text_w = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text_w))) return;  // not the bridge's form
    const std::string text = take(text_w);
    const PageOrigin origin = is_local_address(source) ? PageOrigin::Local : PageOrigin::Remote;
    auto message = parse_page_message(text, origin);
    if (!message) return;
    // A document opened earlier (before a reload) is answered, and changes nothing of the window.
    if (origin == PageOrigin::Local && message->page == page_mark_) page_called_in();
    if (!message->id) return;  // a notice: there is nothing to answer
    auto [respond, post] = document_replies(
        *this, message->document, *message->id,
        [](std::function<void()> work) { UiQueue::instance().post(std::move(work)); });
    if (!message->call) {
      respond(Answer::reject_text(message->call.error()));
      return;
    }
    PageCall& call = *message->call;
    if (call.origin == PageOrigin::Remote && !is_plugin_command(call.name)) {
      // Only the local page gets the bridge; a document from elsewhere that reaches it anyway
      // gets none of the application's commands either.
      respond(Answer::reject_text("Command " + call.name + " not allowed from " + source));
      return;
    }
    app_.bridge().call(std::move(call), std::move(respond), std::move(post));
  }

  // The kind decides (see ProcessFailureRecovery); the recovery itself runs once the runtime's
  // call has returned. A browser that exits takes the web view with it: while a try makes it, the
  // try has failed; while a recovery waits, the web view is made anew. Other reports that come
  // while one waits are covered by it, and before the page exists there is nothing to recover.
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    if (!args || !live()) return;
    ProcessFailedKind kind = -1;
    if (FAILED(args->get_ProcessFailedKind(&kind))) return;
    if (phase_ == Phase::Creating || phase_ == Phase::Recovering) {
      if (kind != kBrowserProcessExited) return;
      if (phase_ == Phase::Creating) {
        // No answer of this try counts from now on (one may be on its way); the try fails once
        // the runtime's call has returned.
        PostMessageW(hwnd_, kBrowserGone, 0, static_cast<LPARAM>(++try_));
      } else {
        recovery_action_ = Recovery::Recreate;
      }
      return;
    }
    if (phase_ != Phase::PageLoading && phase_ != Phase::PageRunning) return;
    const Recovery action = recovery_.on_failure(kind, clock_.now());
    if (action == Recovery::Nothing) return;
    if (action == Recovery::GiveUp) {
      fail(too_many_failures_text(kind));
      return;
    }
    start_recovery(action);
  }

  // The recovery runs from the loop, once the runtime's call (or the timer) has returned.
  void start_recovery(Recovery action) {
    answered();
    phase_ = Phase::Recovering;
    recovery_action_ = action;
    PostMessageW(hwnd_, kRecover, 0, static_cast<LPARAM>(try_));
  }

  void recover(std::uint64_t attempt) {
    if (!live() || phase_ != Phase::Recovering || attempt != try_) return;
    if (recovery_action_ == Recovery::Reload && webview()) {
      // The page is opened again before the reload starts: its navigation is the one that counts.
      if (!new_page() || SUCCEEDED(webview()->Reload())) return;
    }
    // The browser is gone with the environment it stood for (or the page cannot be reloaded):
    // both are made again (the try releases what is left of them), and the page starts afresh,
    // as at start-up.
    begin_creation();
  }

  void post_to_page(const std::string& json_text) {
    auto* view = webview();
    if (!view) return;
    const std::wstring w = wide(json_text);
    // Refused only when no document can take it (the view is closing): nothing waits for it then.
    view->PostWebMessageAsJson(w.c_str());
  }

  void follow_size() {
    auto* c = controller();
    if (!c || !hwnd_) return;
    RECT r{};
    GetClientRect(hwnd_, &r);
    c->put_Bounds(r);
  }

  // A minimised window's web view is hidden, so the runtime can stop drawing it, and shown again
  // when the window comes back.
  void follow_minimised(bool minimised) {
    auto* c = controller();
    if (!c || minimised == minimised_) return;
    minimised_ = minimised;
    const HRESULT hr = c->put_IsVisible(minimised ? FALSE : TRUE);
    // One that stays visible only goes on drawing; one that stays hidden is a blank window.
    if (FAILED(hr) && !minimised) {
      fail("the page could not be shown again: " + failed("put_IsVisible", hr));
    }
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      auto* self = static_cast<Window*>(create->lpCreateParams);
      self->hwnd_ = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) return self->handle(hwnd, msg, wp, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kCreateEnvironment:
        // Not once the web view was closed for a successor before it was ever asked for.
        if (phase_ == Phase::Creating) begin_creation();
        return 0;
      case WM_TIMER:
        if (wp == kRetryTimer) {
          KillTimer(hwnd, kRetryTimer);
          try_create();
        } else if (wp == kBoundTimer) {
          on_bound_timer();
        }
        return 0;
      case kRecover:
        recover(static_cast<std::uint64_t>(lp));
        return 0;
      case kBrowserGone:
        if (live() && phase_ == Phase::Creating && static_cast<std::uint64_t>(lp) == try_) {
          try_failed(step_failure(step_, process_failure_text(kBrowserProcessExited)), false);
        }
        return 0;
      case kEnd:
        DestroyWindow(hwnd);
        return 0;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        const SIZE min = outer_size(config_.min_width.value_or(0), config_.min_height.value_or(0),
                                    GetDpiForWindow(hwnd));
        if (config_.min_width) info->ptMinTrackSize.x = min.cx;
        if (config_.min_height) info->ptMinTrackSize.y = min.cy;
        return 0;
      }
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SIZE:
        follow_minimised(wp == SIZE_MINIMIZED);
        if (wp != SIZE_MINIMIZED) follow_size();
        return 0;
      case WM_MOVE:
        if (auto* c = controller()) c->NotifyParentWindowPositionChanged();
        return 0;
      case WM_SETFOCUS:
        if (auto* c = controller()) c->MoveFocus(0);
        return 0;
      case WM_DESTROY:
        phase_ = Phase::Ended;
        KillTimer(hwnd, kRetryTimer);
        release_all();
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        hwnd_ = nullptr;
        if (small_icon_) DestroyIcon(small_icon_);
        small_icon_ = nullptr;
        PostQuitMessage(failure_ ? 101 : 0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  App& app_;
  const WindowConfig& config_;
  WebView2Runtime& runtime_;
  const HostClock clock_;
  HWND hwnd_ = nullptr;
  HICON small_icon_ = nullptr;
  HICON big_icon_ = nullptr;
  Phase phase_ = Phase::Creating;
  // The current try at the environment and its web view; answers name theirs.
  std::uint64_t try_ = 0;
  // While creating: the step of the current try that waits for its answer.
  CreationStep step_ = CreationStep::Environment;
  // Until when that answer, or while the page loads the page's first call, is waited for.
  std::optional<SteadyTime> answer_due_;
  // The mark of the document opened last: only its calls (or its notice) tell that the page runs.
  std::uint64_t page_mark_ = 0;
  // The runtime's id of the navigation that brings that document, once it started.
  std::optional<UINT64> navigation_;
  // While recovering: what the failure called for.
  Recovery recovery_action_ = Recovery::Nothing;
  CreationRetry retry_;
  ProcessFailureRecovery recovery_;
  bool minimised_ = false;
  std::optional<View> view_;
  std::optional<std::string> failure_;
};

void set_dpi_awareness() {
  if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
}

// Runs `work` on the window's thread and waits for it, a bounded time: the process plug-in's and
// the updater's calls come from threads of their own.
void on_window_thread(DWORD window_thread, const std::function<void()>& work) {
  if (GetCurrentThreadId() == window_thread) {
    work();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  const bool posted = UiQueue::instance().post([work, done] {
    work();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  if (!posted) return;
  std::unique_lock lock(done->mutex);
  done->cv.wait_for(lock, kCloseWait, [&] { return done->done; });
}

WebViewShutdown shutdown_hooks(const std::shared_ptr<Window>& window) {
  std::weak_ptr<Window> weak = window;
  const DWORD window_thread = GetCurrentThreadId();
  return WebViewShutdown{[weak, window_thread] {
                           on_window_thread(window_thread, [weak] {
                             if (auto w = weak.lock()) w->close_for_handover();
                           });
                         },
                         [weak] {
                           UiQueue::instance().post([weak] {
                             if (auto w = weak.lock()) w->reopen_after_handover();
                           });
                         }};
}

class WebView2Host final : public WindowHost {
 public:
  std::expected<int, std::string> run(App& app) override {
    set_dpi_awareness();
    const WindowConfig* config = find_window(app.context(), "main");
    if (!config) return std::unexpected(std::string("the configuration has no window \"main\""));

    // The runtime's objects live in a single-threaded apartment on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) {
      return std::unexpected("the window thread cannot enter a single-threaded apartment: " +
                             hresult_text(com));
    }
    auto result = run_in_apartment(app, *config);
    CoUninitialize();
    return result;
  }

 private:
  std::expected<int, std::string> run_in_apartment(App& app, const WindowConfig& config) {
    auto exe = platform::current_executable_path();
    if (!exe) return std::unexpected(std::string("the program's own path is unknown"));
    auto runtime =
        find_webview2_runtime(*exe, platform::system_registry(), platform::system_environment());
    if (!runtime) return std::unexpected(runtime.error());

    if (!UiQueue::instance().open(GetModuleHandleW(nullptr))) {
      return std::unexpected(std::string("the window thread's queue cannot be created"));
    }
    auto window = std::make_shared<Window>(app, config, *runtime);
    set_webview_shutdown(shutdown_hooks(window));
    std::expected<int, std::string> result = 0;
    if (auto opened = window->open(); !opened) {
      result = std::unexpected(opened.error());
    } else {
      MSG msg;
      int code = 0;
      while (true) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
          code = static_cast<int>(msg.wParam);
          break;
        }
        if (got == -1) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      result = window->outcome(code);
    }
    set_webview_shutdown(std::nullopt);
    window->release_all();
    UiQueue::instance().close();
    window.reset();
    // The runtime's library stays loaded until the process ends: threads of its own may still run
    // after its last object was released.
    (void)runtime->library.release();
    return result;
  }
};

}  // namespace

std::unique_ptr<WindowHost> make_webview2_host() {
  return std::make_unique<WebView2Host>();
}

}  // namespace kivo::shell
