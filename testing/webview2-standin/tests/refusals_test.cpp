// The stand-in refuses what the runtime refuses, shown with handlers of this test's own on the
// stand-in libraries loaded into this process (the window host never misbehaves, so the program's
// tests never see a refusal): a call from another thread than the environment's, an environment
// asked for outside a single-threaded apartment, and a resource request that no registered scheme
// or no filter lets through.
#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo/platform/env.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/webview2/abi.hpp"
#include "kivo/webview2/com_object.hpp"

namespace kivo::webview2 {
namespace {

// The build names files by their host paths; under Wine the host's root is drive Z:.
std::filesystem::path host_file(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return platform::path_from_utf8(path.front() == '\\' ? "Z:" + path : path);
}

std::string narrow(const wchar_t* text) {
  if (!text) return "(null)";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

struct Releaser {
  template <class T>
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
template <class T>
using Own = std::unique_ptr<T, Releaser>;

// The references held on `object`, the caller's included.
ULONG references(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// A completion or event handler that counts its calls and hands them to a function.
template <class Interface, class A, class B>
class Handler final : public ComObject<Interface> {
 public:
  explicit Handler(std::function<void(A, B)> fn = {}) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override {
    ++calls;
    if (fn_) fn_(a, b);
    return S_OK;
  }
  int calls = 0;

 private:
  std::function<void(A, B)> fn_;
};
using EnvironmentDone = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>;
using ControllerDone = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>;
using ResourceRequested = Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs*>;

struct OptionsStub : ICoreWebView2EnvironmentOptions {
  KIVO_WV2_ENVIRONMENT_OPTIONS(KIVO_WV2_STUB)
};
struct SchemesStub : ICoreWebView2EnvironmentOptions4 {
  KIVO_WV2_ENVIRONMENT_OPTIONS4(KIVO_WV2_STUB)
};
struct SchemeStub : ICoreWebView2CustomSchemeRegistration {
  KIVO_WV2_CUSTOM_SCHEME_REGISTRATION(KIVO_WV2_STUB)
};

constexpr wchar_t kScheme[] = L"app";

class Scheme final : public ComObject<SchemeStub> {
 public:
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* out) override {
    *out = co_string(kScheme);
    return S_OK;
  }
};

// Options that register one scheme, reached (as the runtime does) through the fourth options
// interface of the same object.
class Options final : public OptionsStub, public SchemesStub {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_ICoreWebView2EnvironmentOptions) {
      *out = static_cast<OptionsStub*>(this);
    } else if (riid == IID_ICoreWebView2EnvironmentOptions4) {
      *out = static_cast<SchemesStub*>(this);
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
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** out) override {
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    (*out)[0] = new Scheme;
    *count = 1;
    return S_OK;
  }

 private:
  ~Options() = default;
  std::atomic<ULONG> refs_{1};
};

// The page's resource requests of the stand-in's scenario, against the filters the test adds:
// whether each reaches the handler.
struct Delivery {
  const char* uri;
  bool delivered;
};
constexpr Delivery kDeliveries[] = {
    {"app://host/index.html", true},       // registered scheme, filter for any kind
    {"app://other/index.html", false},     // no filter for its host
    {"app://hostile/index.html", false},   // begins like a filter's address, without its "/"
    {"https://web.test/app.js", true},     // a web scheme needs no registration; script filter
    {"https://web.test/logo.png", false},  // the filter is for scripts only
    {"other://host/index.html", false},    // a filter matches, but the scheme is not registered
};
struct Filter {
  const wchar_t* pattern;
  WebResourceContext context;
};
constexpr WebResourceContext kScript = 6;
constexpr Filter kFilters[] = {
    {L"app://host/*", kWebResourceContextAll},
    {L"https://web.test/*", kScript},
    {L"other://host/*", kWebResourceContextAll},
};

// The stand-in's two libraries, loaded once for the process: the loader reads its scenario (the
// requests above, played after the first navigation) at its first call, and serves its objects
// only on the thread that made the environment.
struct StandIn {
  StandIn() {
    std::string scenario;
    for (const Delivery& d : kDeliveries) scenario += std::string("request ") + d.uri + "\n";
    const auto file = dir / "scenario.txt";
    std::ofstream(file, std::ios::binary) << scenario;
    platform::set_env("KIVO_WV2_STANDIN_SCENARIO", platform::path_to_utf8(file));
    if (HMODULE loader = LoadLibraryW(host_file(KIVO_WV2_STANDIN_LOADER).wstring().c_str())) {
      create = reinterpret_cast<CreateEnvironmentWithOptionsFn>(
          reinterpret_cast<void*>(GetProcAddress(loader, kCreateEnvironmentWithOptions)));
    }
    if (HMODULE runtime = LoadLibraryW(host_file(KIVO_WV2_STANDIN_RUNTIME).wstring().c_str())) {
      create_internal = reinterpret_cast<CreateEnvironmentInternalFn>(
          reinterpret_cast<void*>(GetProcAddress(runtime, kCreateEnvironmentInternal)));
    }
  }
  platform::testing::TempDir dir;
  CreateEnvironmentWithOptionsFn create = nullptr;
  CreateEnvironmentInternalFn create_internal = nullptr;
};

const StandIn& standin() {
  static const StandIn loaded;
  return loaded;
}

// Runs what the stand-in posted to this thread until nothing is left: each completion and each
// step of the scenario is posted as the one before it runs.
void drain() {
  MSG msg;
  for (int i = 0; i < 10000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// `call` on a thread of its own, in a single-threaded apartment of its own.
HRESULT on_another_thread(const std::function<HRESULT()>& call) {
  HRESULT hr = E_UNEXPECTED;
  std::thread([&] {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    hr = call();
    if (SUCCEEDED(init)) CoUninitialize();
  }).join();
  return hr;
}

// An environment, its controller and web view, made on this (the test's) thread in its
// single-threaded apartment; the stand-in's report in a folder of the test's own.
class StandInObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(standin().create, nullptr);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    com_ = true;
    ASSERT_TRUE(platform::set_env("KIVO_WV2_STANDIN_REPORT", platform::path_to_utf8(report_)));
    Own<Options> options(new Options);
    Own<EnvironmentDone> made(new EnvironmentDone([this](HRESULT hr, ICoreWebView2Environment* e) {
      if (FAILED(hr) || !e) return;
      e->AddRef();
      environment_.reset(e);
    }));
    ASSERT_EQ(standin().create(nullptr, nullptr, options.get(), made.get()), S_OK);
    drain();
    ASSERT_TRUE(environment_);
    parent_ = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(parent_, nullptr);
    Own<ControllerDone> shown(new ControllerDone([this](HRESULT hr, ICoreWebView2Controller* c) {
      if (FAILED(hr) || !c) return;
      c->AddRef();
      controller_.reset(c);
    }));
    ASSERT_EQ(environment_->CreateCoreWebView2Controller(parent_, shown.get()), S_OK);
    drain();
    ASSERT_TRUE(controller_);
    ICoreWebView2* webview = nullptr;
    ASSERT_EQ(controller_->get_CoreWebView2(&webview), S_OK);
    webview_.reset(webview);
  }
  void TearDown() override {
    if (controller_) controller_->Close();
    webview_.reset();
    controller_.reset();
    environment_.reset();
    drain();
    if (parent_) DestroyWindow(parent_);
    if (com_) CoUninitialize();
  }

  // The report's lines that begin with `prefix`.
  std::vector<std::string> reported(std::string_view prefix) const {
    std::vector<std::string> out;
    std::ifstream in(report_);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  platform::testing::TempDir dir_;
  std::filesystem::path report_ = dir_ / "report.txt";
  bool com_ = false;
  HWND parent_ = nullptr;
  Own<ICoreWebView2Environment> environment_;
  Own<ICoreWebView2Controller> controller_;
  Own<ICoreWebView2> webview_;
};

// A call from another thread than the environment's is refused and changes nothing: what it
// would have made, kept or done is not there when the environment's own thread looks.
TEST_F(StandInObjects, ACallFromAnotherThreadIsRefusedAndChangesNothing) {
  const RECT bounds{0, 0, 300, 200};
  ASSERT_EQ(controller_->put_Bounds(bounds), S_OK);
  Own<ControllerDone> late(new ControllerDone);
  Own<ResourceRequested> handler(new ResourceRequested);
  ICoreWebView2WebResourceResponse* response = nullptr;
  EventRegistrationToken token{};

  struct Case {
    std::string name;
    std::function<HRESULT()> call;
    std::function<void()> expect_nothing_changed;
  };
  const std::vector<Case> cases = {
      {"environment CreateCoreWebView2Controller",
       [&] { return environment_->CreateCoreWebView2Controller(parent_, late.get()); },
       [&] {
         EXPECT_EQ(late->calls, 0);
         EXPECT_EQ(references(late.get()), 1u);
       }},
      {"environment CreateWebResourceResponse",
       [&] { return environment_->CreateWebResourceResponse(nullptr, 200, L"OK", L"", &response); },
       [&] {
         EXPECT_EQ(response, nullptr);
         if (response) response->Release();
       }},
      {"controller put_Bounds",
       [&] {
         return controller_->put_Bounds(RECT{0, 0, 10, 10});
       },
       [&] {
         RECT now{};
         ASSERT_EQ(controller_->get_Bounds(&now), S_OK);
         EXPECT_EQ(now.right - now.left, bounds.right);
         EXPECT_EQ(now.bottom - now.top, bounds.bottom);
       }},
      {"controller Close", [&] { return controller_->Close(); },
       [&] { EXPECT_EQ(reported("controller-closed"), std::vector<std::string>{}); }},
      {"web view add_WebResourceRequested",
       [&] { return webview_->add_WebResourceRequested(handler.get(), &token); },
       [&] { EXPECT_EQ(references(handler.get()), 1u); }},
      {"web view Navigate", [&] { return webview_->Navigate(L"app://host/index.html"); },
       [&] { EXPECT_EQ(reported("navigate "), std::vector<std::string>{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(on_another_thread(c.call), RPC_E_WRONG_THREAD);
    drain();
    c.expect_nothing_changed();
  }
}

// Only a request whose scheme the environment registered (or a web scheme) and that a filter
// matches, by address and by kind, reaches the handler.
TEST_F(StandInObjects, ARequestReachesTheHandlerOnlyThroughARegisteredSchemeAndAMatchingFilter) {
  std::vector<std::string> delivered;
  Own<ResourceRequested> handler(
      new ResourceRequested([&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ICoreWebView2WebResourceRequest* request = nullptr;
        ASSERT_EQ(args->get_Request(&request), S_OK);
        LPWSTR uri = nullptr;
        EXPECT_EQ(request->get_Uri(&uri), S_OK);
        delivered.push_back(narrow(uri));
        CoTaskMemFree(uri);
        request->Release();
      }));
  EventRegistrationToken token{};
  ASSERT_EQ(webview_->add_WebResourceRequested(handler.get(), &token), S_OK);
  for (const Filter& f : kFilters) {
    ASSERT_EQ(webview_->AddWebResourceRequestedFilter(f.pattern, f.context), S_OK);
  }
  ASSERT_EQ(webview_->Navigate(L"app://host/index.html"), S_OK);
  drain();
  for (const Delivery& d : kDeliveries) {
    SCOPED_TRACE(d.uri);
    // The request was made, whether or not it reached the handler.
    EXPECT_EQ(reported(std::string("response ") + d.uri + " ").size(), 1u);
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), d.uri), d.delivered ? 1 : 0);
  }
  EXPECT_EQ(webview_->remove_WebResourceRequested(token), S_OK);
}

// The environment is asked for from a thread outside a single-threaded apartment: refused at
// once, through either entry, with the handler neither called nor kept.
TEST(StandInApartment, AnEnvironmentIsRefusedOutsideASingleThreadedApartment) {
  struct Entry {
    std::string name;
    std::function<HRESULT(ICoreWebView2EnvironmentOptions*, EnvironmentDone*)> create;
  };
  const std::vector<Entry> entries = {
      {"the loader's entry",
       [](ICoreWebView2EnvironmentOptions* o, EnvironmentDone* d) {
         return standin().create(nullptr, nullptr, o, d);
       }},
      {"the runtime's entry",
       [](ICoreWebView2EnvironmentOptions* o, EnvironmentDone* d) {
         return standin().create_internal(true, kRuntimeTypeEvergreen, nullptr, o, d);
       }},
  };
  struct Case {
    std::string apartment;
    std::optional<DWORD> init;  // none: COM not initialised on the thread
    HRESULT refusal;
  };
  const std::vector<Case> cases = {
      {"no COM", std::nullopt, CO_E_NOTINITIALIZED},
      {"the multi-threaded apartment", COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
  };
  ASSERT_NE(standin().create, nullptr);
  ASSERT_NE(standin().create_internal, nullptr);
  for (const Entry& e : entries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(e.name + ", " + c.apartment);
      Own<Options> options(new Options);
      Own<EnvironmentDone> done(new EnvironmentDone);
      HRESULT hr = S_OK;
      std::thread([&] {
        const HRESULT init = c.init ? CoInitializeEx(nullptr, *c.init) : S_FALSE;
        hr = e.create(options.get(), done.get());
        if (c.init && SUCCEEDED(init)) CoUninitialize();
      }).join();
      EXPECT_EQ(hr, c.refusal);
      drain();
      EXPECT_EQ(done->calls, 0);
      EXPECT_EQ(references(done.get()), 1u);
    }
  }
}

}  // namespace
}  // namespace kivo::webview2
