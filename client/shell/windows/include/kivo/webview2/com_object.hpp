#pragma once
// Reference counting and QueryInterface for a COM object of ours with one interface, shared by the
// client's host and the runtime's test stand-in, and the strings that cross between them.
#include <windows.h>

#include <atomic>
#include <string_view>

#include "kivo/webview2/abi.hpp"

namespace kivo::webview2 {

// A string handed across the interface, which the receiver frees with CoTaskMemFree.
inline LPWSTR co_string(std::wstring_view text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  text.copy(out, text.size());
  out[text.size()] = L'\0';
  return out;
}

// Told of every object made and destroyed; the stand-in counts the ones still alive.
struct NoLifetimeHook {
  static void created() {}
  static void destroyed() {}
};

// `Base` is the interface or a class derived from it (the interface is found from its pointer).
template <class Base, class LifetimeHook = NoLifetimeHook>
class ComObject : public Base {
 public:
  ComObject() { LifetimeHook::created(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == iid_of(static_cast<Base*>(this))) {
      *out = static_cast<Base*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() { LifetimeHook::destroyed(); }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace kivo::webview2
