/*
 * Gives the program typed access to WebView2 through plain COM pointers. Control starts at one of
 * the exported functions named at the end: its handler receives an environment, the environment
 * creates a controller through a second handler, and the controller hands out the web view, from
 * which settings and events are reached. The method lists come first, then the macros that expand
 * them, then one expansion per interface. Slot order and IID together are a binary contract with
 * the runtime, so neither can be changed to suit the program.
 */
#pragma once
// The WebView2 COM interfaces this program uses or implements, declared from their published binary
// layout (IIDs, bases, slot order, parameter types); nothing else of the runtime's API is here.
//
// Every interface is written once as a list of its methods after IUnknown, each with its slot
// number. The list makes the C++ interface (virtual methods in list order, which is vtable order
// for this compiler's ABI) and a mirror of its vtable (one pointer per slot); the compile-time checks
// below put every method at the slot number written beside it and every vtable at its full length.
// A method out of order, missing or added thus fails the build. Handler interfaces this program
// never registers are passed as IUnknown*; enumerations are 32-bit.
#include <windows.h>

#include <eventtoken.h>
#include <oaidl.h>
#include <objidl.h>

#include <cstddef>
#include <cstdint>

namespace kivo::webview2 {

using WebResourceContext = std::int32_t;  // COREWEBVIEW2_WEB_RESOURCE_CONTEXT
// As a filter context, 0 matches every kind of resource, so only the URI pattern given with it
// narrows the filter.
inline constexpr WebResourceContext kWebResourceContextAll = 0;
using MoveFocusReason = std::int32_t;        // COREWEBVIEW2_MOVE_FOCUS_REASON
using CapturePreviewFormat = std::int32_t;   // COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT
using ProcessFailedKind = std::int32_t;      // COREWEBVIEW2_PROCESS_FAILED_KIND
using WebErrorStatus = std::int32_t;         // COREWEBVIEW2_WEB_ERROR_STATUS
// What a navigation that another replaced (or that was stopped) ends with.
inline constexpr WebErrorStatus kWebErrorOperationCanceled = 14;

// The method lists name each other's interfaces, in places in both directions: the environment
// takes a controller handler, and the environment handler takes an environment. Declaring the
// names first is enough, since the signatures only use pointers to them. An interface newly named
// in a list needs its declaration here too, or the expansions further down will not compile.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2CustomSchemeRegistration;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
struct ICoreWebView2WebMessageReceivedEventHandler;
struct ICoreWebView2WebResourceRequestedEventHandler;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2NavigationCompletedEventHandler;
struct ICoreWebView2ProcessFailedEventHandler;
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;

using Token = EventRegistrationToken;

// X(slot, name, (parameter types))
#define KIVO_WV2_ENVIRONMENT_COMPLETED(X) \
  X(3, Invoke, (HRESULT, ICoreWebView2Environment*))

// These are read by the runtime from an object the caller supplies, so the getters are the side
// that has to work. A string returned through LPWSTR* follows the COM rule: the callee allocates
// it with CoTaskMemAlloc and the caller frees it with CoTaskMemFree. Returning a pointer to a
// literal or to a member's buffer would make the caller free memory it must not touch.
#define KIVO_WV2_ENVIRONMENT_OPTIONS(X)                    \
  X(3, get_AdditionalBrowserArguments, (LPWSTR*))          \
  X(4, put_AdditionalBrowserArguments, (LPCWSTR))          \
  X(5, get_Language, (LPWSTR*))                            \
  X(6, put_Language, (LPCWSTR))                            \
  X(7, get_TargetCompatibleBrowserVersion, (LPWSTR*))      \
  X(8, put_TargetCompatibleBrowserVersion, (LPCWSTR))      \
  X(9, get_AllowSingleSignOnUsingOSPrimaryAccount, (BOOL*)) \
  X(10, put_AllowSingleSignOnUsingOSPrimaryAccount, (BOOL))

// Slots start at 3 again because this is a separate interface and not a longer version of the
// options above. The runtime reaches it through QueryInterface, so an options object has to answer
// for both IIDs. The getter returns a count and an array: the array comes from CoTaskMemAlloc and
// each element carries a reference that the caller releases.
#define KIVO_WV2_ENVIRONMENT_OPTIONS4(X)                                          \
  X(3, GetCustomSchemeRegistrations, (UINT32*, ICoreWebView2CustomSchemeRegistration***)) \
  X(4, SetCustomSchemeRegistrations, (UINT32, ICoreWebView2CustomSchemeRegistration**))

#define KIVO_WV2_CUSTOM_SCHEME_REGISTRATION(X) \
  X(3, get_SchemeName, (LPWSTR*))              \
  X(4, get_TreatAsSecure, (BOOL*))             \
  X(5, put_TreatAsSecure, (BOOL))              \
  X(6, GetAllowedOrigins, (UINT32*, LPWSTR**)) \
  X(7, SetAllowedOrigins, (UINT32, LPCWSTR*))  \
  X(8, get_HasAuthorityComponent, (BOOL*))     \
  X(9, put_HasAuthorityComponent, (BOOL))

// Creating a controller is asynchronous: the returned HRESULT only tells whether the request was
// accepted, and the controller or the failure arrives later in the handler. The thread that asked
// must therefore keep pumping messages, or the handler is not called. A web resource response
// takes, in order, the content stream, the status code, the reason phrase and the headers as one
// string.
#define KIVO_WV2_ENVIRONMENT(X)                                                              \
  X(3, CreateCoreWebView2Controller,                                                         \
    (HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*))                      \
  X(4, CreateWebResourceResponse,                                                            \
    (IStream*, int, LPCWSTR, LPCWSTR, ICoreWebView2WebResourceResponse**))                   \
  X(5, get_BrowserVersionString, (LPWSTR*))                                                  \
  X(6, add_NewBrowserVersionAvailable, (IUnknown*, Token*))                                  \
  X(7, remove_NewBrowserVersionAvailable, (Token))

// Completion handlers get an HRESULT first, and the object is only usable when that reports
// success. The pointer is borrowed for the length of the call, so a handler that keeps the
// controller must AddRef it.
#define KIVO_WV2_CONTROLLER_COMPLETED(X) \
  X(3, Invoke, (HRESULT, ICoreWebView2Controller*))

// The controller ties the web view to a parent window. Bounds are in that window's client
// coordinates and are passed as a RECT by value, so the window's owner has to put them again after
// each resize. SetBoundsAndZoomFactor changes both at once, which avoids a layout in between with
// only one of them changed. Close shuts the web view down; releasing the pointers is not a
// substitute for it. The last method sits in slot 25, hence the 26 slots given at the expansion.
#define KIVO_WV2_CONTROLLER(X)                          \
  X(3, get_IsVisible, (BOOL*))                          \
  X(4, put_IsVisible, (BOOL))                           \
  X(5, get_Bounds, (RECT*))                             \
  X(6, put_Bounds, (RECT))                              \
  X(7, get_ZoomFactor, (double*))                       \
  X(8, put_ZoomFactor, (double))                        \
  X(9, add_ZoomFactorChanged, (IUnknown*, Token*))      \
  X(10, remove_ZoomFactorChanged, (Token))              \
  X(11, SetBoundsAndZoomFactor, (RECT, double))         \
  X(12, MoveFocus, (MoveFocusReason))                   \
  X(13, add_MoveFocusRequested, (IUnknown*, Token*))    \
  X(14, remove_MoveFocusRequested, (Token))             \
  X(15, add_GotFocus, (IUnknown*, Token*))              \
  X(16, remove_GotFocus, (Token))                       \
  X(17, add_LostFocus, (IUnknown*, Token*))             \
  X(18, remove_LostFocus, (Token))                      \
  X(19, add_AcceleratorKeyPressed, (IUnknown*, Token*)) \
  X(20, remove_AcceleratorKeyPressed, (Token))          \
  X(21, get_ParentWindow, (HWND*))                      \
  X(22, put_ParentWindow, (HWND))                       \
  X(23, NotifyParentWindowPositionChanged, ())          \
  X(24, Close, ())                                      \
  X(25, get_CoreWebView2, (ICoreWebView2**))

// Some of these methods only work together. WebResourceRequested is raised just for requests that
// match a filter, so slot 55 without slot 57 delivers nothing. A script added through slot 27 runs
// in documents created later, not in the current one, so it belongs before the first Navigate, and
// its completion should be awaited. Each add_ method fills a token that the matching remove_
// method takes back by value. Top-level and frame NavigationStarting share one handler type, so
// one class can serve both. Unused events keep their slots as IUnknown*, because dropping one
// would shift every method after it.
#define KIVO_WV2_WEBVIEW(X)                                                                 \
  X(3, get_Settings, (ICoreWebView2Settings**))                                             \
  X(4, get_Source, (LPWSTR*))                                                               \
  X(5, Navigate, (LPCWSTR))                                                                 \
  X(6, NavigateToString, (LPCWSTR))                                                         \
  X(7, add_NavigationStarting, (ICoreWebView2NavigationStartingEventHandler*, Token*))      \
  X(8, remove_NavigationStarting, (Token))                                                  \
  X(9, add_ContentLoading, (IUnknown*, Token*))                                             \
  X(10, remove_ContentLoading, (Token))                                                     \
  X(11, add_SourceChanged, (IUnknown*, Token*))                                             \
  X(12, remove_SourceChanged, (Token))                                                      \
  X(13, add_HistoryChanged, (IUnknown*, Token*))                                            \
  X(14, remove_HistoryChanged, (Token))                                                     \
  X(15, add_NavigationCompleted, (ICoreWebView2NavigationCompletedEventHandler*, Token*))   \
  X(16, remove_NavigationCompleted, (Token))                                                \
  X(17, add_FrameNavigationStarting, (ICoreWebView2NavigationStartingEventHandler*, Token*)) \
  X(18, remove_FrameNavigationStarting, (Token))                                            \
  X(19, add_FrameNavigationCompleted, (IUnknown*, Token*))                                  \
  X(20, remove_FrameNavigationCompleted, (Token))                                           \
  X(21, add_ScriptDialogOpening, (IUnknown*, Token*))                                       \
  X(22, remove_ScriptDialogOpening, (Token))                                                \
  X(23, add_PermissionRequested, (IUnknown*, Token*))                                       \
  X(24, remove_PermissionRequested, (Token))                                                \
  X(25, add_ProcessFailed, (ICoreWebView2ProcessFailedEventHandler*, Token*))               \
  X(26, remove_ProcessFailed, (Token))                                                      \
  X(27, AddScriptToExecuteOnDocumentCreated,                                                \
    (LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*))           \
  X(28, RemoveScriptToExecuteOnDocumentCreated, (LPCWSTR))                                  \
  X(29, ExecuteScript, (LPCWSTR, IUnknown*))                                                \
  X(30, CapturePreview, (CapturePreviewFormat, IStream*, IUnknown*))                        \
  X(31, Reload, ())                                                                         \
  X(32, PostWebMessageAsJson, (LPCWSTR))                                                    \
  X(33, PostWebMessageAsString, (LPCWSTR))                                                  \
  X(34, add_WebMessageReceived, (ICoreWebView2WebMessageReceivedEventHandler*, Token*))     \
  X(35, remove_WebMessageReceived, (Token))                                                 \
  X(36, CallDevToolsProtocolMethod, (LPCWSTR, LPCWSTR, IUnknown*))                          \
  X(37, get_BrowserProcessId, (UINT32*))                                                    \
  X(38, get_CanGoBack, (BOOL*))                                                             \
  X(39, get_CanGoForward, (BOOL*))                                                          \
  X(40, GoBack, ())                                                                         \
  X(41, GoForward, ())                                                                      \
  X(42, GetDevToolsProtocolEventReceiver, (LPCWSTR, IUnknown**))                            \
  X(43, Stop, ())                                                                           \
  X(44, add_NewWindowRequested, (ICoreWebView2NewWindowRequestedEventHandler*, Token*))     \
  X(45, remove_NewWindowRequested, (Token))                                                 \
  X(46, add_DocumentTitleChanged, (IUnknown*, Token*))                                      \
  X(47, remove_DocumentTitleChanged, (Token))                                               \
  X(48, get_DocumentTitle, (LPWSTR*))                                                       \
  X(49, AddHostObjectToScript, (LPCWSTR, VARIANT*))                                         \
  X(50, RemoveHostObjectFromScript, (LPCWSTR))                                              \
  X(51, OpenDevToolsWindow, ())                                                             \
  X(52, add_ContainsFullScreenElementChanged, (IUnknown*, Token*))                          \
  X(53, remove_ContainsFullScreenElementChanged, (Token))                                   \
  X(54, get_ContainsFullScreenElement, (BOOL*))                                             \
  X(55, add_WebResourceRequested, (ICoreWebView2WebResourceRequestedEventHandler*, Token*)) \
  X(56, remove_WebResourceRequested, (Token))                                               \
  X(57, AddWebResourceRequestedFilter, (LPCWSTR, WebResourceContext))                       \
  X(58, RemoveWebResourceRequestedFilter, (LPCWSTR, WebResourceContext))                    \
  X(59, add_WindowCloseRequested, (IUnknown*, Token*))                                      \
  X(60, remove_WindowCloseRequested, (Token))

// Each switch is a getter followed by its setter, so the getters have odd slots and the setters
// even ones, from 3 to 20. The script and web message switches apply from the next navigation, so
// they must be set before the first Navigate to cover the first page. They are BOOL, a 32-bit
// integer, and not C++ bool: a bool* passed to a getter would point at too little memory.
#define KIVO_WV2_SETTINGS(X)                     \
  X(3, get_IsScriptEnabled, (BOOL*))             \
  X(4, put_IsScriptEnabled, (BOOL))              \
  X(5, get_IsWebMessageEnabled, (BOOL*))         \
  X(6, put_IsWebMessageEnabled, (BOOL))          \
  X(7, get_AreDefaultScriptDialogsEnabled, (BOOL*)) \
  X(8, put_AreDefaultScriptDialogsEnabled, (BOOL))  \
  X(9, get_IsStatusBarEnabled, (BOOL*))          \
  X(10, put_IsStatusBarEnabled, (BOOL))          \
  X(11, get_AreDevToolsEnabled, (BOOL*))         \
  X(12, put_AreDevToolsEnabled, (BOOL))          \
  X(13, get_AreDefaultContextMenusEnabled, (BOOL*)) \
  X(14, put_AreDefaultContextMenusEnabled, (BOOL))  \
  X(15, get_AreHostObjectsAllowed, (BOOL*))      \
  X(16, put_AreHostObjectsAllowed, (BOOL))       \
  X(17, get_IsZoomControlEnabled, (BOOL*))       \
  X(18, put_IsZoomControlEnabled, (BOOL))        \
  X(19, get_IsBuiltInErrorPageEnabled, (BOOL*))  \
  X(20, put_IsBuiltInErrorPageEnabled, (BOOL))

// The event handlers from here on share one shape, the sending web view first and the event's
// arguments second, unlike completion handlers, which start with an HRESULT.
#define KIVO_WV2_WEB_MESSAGE_RECEIVED_HANDLER(X) \
  X(3, Invoke, (ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*))

// The JSON getter works for whatever value the page posted, while the string getter fails unless
// the page posted a string. A string "hi" thus comes back from slot 4 with its JSON quotes and
// from slot 5 without them. Source is the URI of the document that sent the message, which lets a
// handler ignore other pages.
#define KIVO_WV2_WEB_MESSAGE_RECEIVED_ARGS(X) \
  X(3, get_Source, (LPWSTR*))                 \
  X(4, get_WebMessageAsJson, (LPWSTR*))       \
  X(5, TryGetWebMessageAsString, (LPWSTR*))

#define KIVO_WV2_WEB_RESOURCE_REQUESTED_HANDLER(X) \
  X(3, Invoke, (ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*))

// If the handler returns without putting a response, the request goes on as it normally would. To
// answer after Invoke has returned, the handler must take a deferral first. The deferral comes out
// as a bare IUnknown here, so completing one would need its interface declared as another list.
#define KIVO_WV2_WEB_RESOURCE_REQUESTED_ARGS(X)              \
  X(3, get_Request, (ICoreWebView2WebResourceRequest**))     \
  X(4, get_Response, (ICoreWebView2WebResourceResponse**))   \
  X(5, put_Response, (ICoreWebView2WebResourceResponse*))    \
  X(6, GetDeferral, (IUnknown**))                            \
  X(7, get_ResourceContext, (WebResourceContext*))

// Content is the request body and can be null when there is none, as for a plain GET. The headers
// are typed IUnknown, which holds their slot but offers no way to read them through this
// declaration.
#define KIVO_WV2_WEB_RESOURCE_REQUEST(X) \
  X(3, get_Uri, (LPWSTR*))               \
  X(4, put_Uri, (LPCWSTR))               \
  X(5, get_Method, (LPWSTR*))            \
  X(6, put_Method, (LPCWSTR))            \
  X(7, get_Content, (IStream**))         \
  X(8, put_Content, (IStream*))          \
  X(9, get_Headers, (IUnknown**))

// Objects of this type come from the environment's CreateWebResourceResponse, and go back to the
// runtime through put_Response. The stream is read by the runtime, so it should stand at the start
// of the content when it is handed over.
#define KIVO_WV2_WEB_RESOURCE_RESPONSE(X) \
  X(3, get_Content, (IStream**))          \
  X(4, put_Content, (IStream*))           \
  X(5, get_Headers, (IUnknown**))         \
  X(6, get_StatusCode, (int*))            \
  X(7, put_StatusCode, (int))             \
  X(8, get_ReasonPhrase, (LPWSTR*))       \
  X(9, put_ReasonPhrase, (LPCWSTR))

#define KIVO_WV2_NEW_WINDOW_REQUESTED_HANDLER(X) \
  X(3, Invoke, (ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*))

// Here the setters come before their getters, NewWindow in slots 4 and 5 and Handled in 6 and 7,
// the reverse of the other lists; sorting them to match would call the wrong method. Setting
// Handled without a new window suppresses the popup, while leaving both alone lets the runtime
// open a window of its own.
#define KIVO_WV2_NEW_WINDOW_REQUESTED_ARGS(X) \
  X(3, get_Uri, (LPWSTR*))                    \
  X(4, put_NewWindow, (ICoreWebView2*))       \
  X(5, get_NewWindow, (ICoreWebView2**))      \
  X(6, put_Handled, (BOOL))                   \
  X(7, get_Handled, (BOOL*))                  \
  X(8, get_IsUserInitiated, (BOOL*))          \
  X(9, GetDeferral, (IUnknown**))             \
  X(10, get_WindowFeatures, (IUnknown**))

#define KIVO_WV2_NAVIGATION_STARTING_HANDLER(X) \
  X(3, Invoke, (ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*))

// Cancel has to be put before Invoke returns, as this event offers no deferral. A redirect raises
// the event again with the same NavigationId, so a handler that filters by URI sees the new target
// too, and a count of events is not a count of navigations.
#define KIVO_WV2_NAVIGATION_STARTING_ARGS(X) \
  X(3, get_Uri, (LPWSTR*))                   \
  X(4, get_IsUserInitiated, (BOOL*))         \
  X(5, get_IsRedirected, (BOOL*))            \
  X(6, get_RequestHeaders, (IUnknown**))     \
  X(7, get_Cancel, (BOOL*))                  \
  X(8, put_Cancel, (BOOL))                   \
  X(9, get_NavigationId, (UINT64*))

#define KIVO_WV2_NAVIGATION_COMPLETED_HANDLER(X) \
  X(3, Invoke, (ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*))

// WebErrorStatus gives the reason when IsSuccess is false. The NavigationId matches the one from
// the starting event, which tells the end of a replaced navigation from the end of the current
// one.
#define KIVO_WV2_NAVIGATION_COMPLETED_ARGS(X) \
  X(3, get_IsSuccess, (BOOL*))                \
  X(4, get_WebErrorStatus, (WebErrorStatus*)) \
  X(5, get_NavigationId, (UINT64*))

#define KIVO_WV2_PROCESS_FAILED_HANDLER(X) \
  X(3, Invoke, (ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*))

// The kind tells a lost browser process, after which the web view must be created anew, from
// lesser failures such as a lost renderer, where a reload can be enough.
#define KIVO_WV2_PROCESS_FAILED_ARGS(X) X(3, get_ProcessFailedKind, (ProcessFailedKind*))

// The string is the id of the added script, the value that RemoveScriptToExecuteOnDocumentCreated
// takes. It is borrowed for the call, so copy it to keep it.
#define KIVO_WV2_ADD_SCRIPT_COMPLETED(X) X(3, Invoke, (HRESULT, LPCWSTR))

// The pieces each list is expanded with.
#define KIVO_WV2_DECLARE(slot, name, params) virtual HRESULT STDMETHODCALLTYPE name params = 0;
// The mirror only needs each entry's size and position, so a plain void* stands for every method
// whatever its signature.
#define KIVO_WV2_SLOT(slot, name, params) void* name;
// Offsets are counted in pointers: get_Bounds in slot 5 must lie at byte 40 in a 64-bit build and
// at 20 in a 32-bit one. The slot is compared with the number typed in the list, so that number
// has to be taken from the published layout and not adjusted until the build passes. Slots is the
// alias that the enclosing check struct sets, so this macro works only inside it.
#define KIVO_WV2_CHECK(slot, name, params)                      \
  static_assert(offsetof(Slots, name) == (slot) * sizeof(void*), \
                #name " must be in vtable slot " #slot);
// For test doubles: every method answers E_NOTIMPL until a derived class overrides it.
#define KIVO_WV2_STUB(slot, name, params) \
  HRESULT STDMETHODCALLTYPE name params override { return E_NOTIMPL; }

// Expands LIST three times: into pure virtual methods, into the fields of the mirror and into the
// checks. The mirror opens with the three IUnknown entries, which take slots 0 to 2, and that is
// why lists start at 3. slot_count is the last slot plus one. The IID comes as eleven separate
// arguments because commas inside braces would split a macro argument anyway. iid_of picks the IID
// by overload on the pointer's type; its parameter is unnamed and not read, so a null pointer of
// the right type will do, which suits templates.
#define KIVO_WV2_INTERFACE(Name, LIST, slot_count, d1, d2, d3, d4, d5, d6, d7, d8, d9, d10, d11) \
  struct Name : IUnknown {                                                                    \
    LIST(KIVO_WV2_DECLARE)                                                                    \
  };                                                                                          \
  inline constexpr IID IID_##Name = {                                                         \
      d1, d2, d3, {d4, d5, d6, d7, d8, d9, d10, d11}};                                        \
  struct Name##Slots {                                                                        \
    void* QueryInterface;                                                                     \
    void* AddRef;                                                                             \
    void* Release;                                                                            \
    LIST(KIVO_WV2_SLOT)                                                                       \
  };                                                                                          \
  struct Name##SlotCheck {                                                                    \
    using Slots = Name##Slots;                                                                \
    LIST(KIVO_WV2_CHECK)                                                                      \
    static_assert(sizeof(Slots) == (slot_count) * sizeof(void*),                              \
                  #Name " must have " #slot_count " vtable slots");                           \
  };                                                                                          \
  static_assert(sizeof(Name) == sizeof(void*), #Name " must be a bare interface pointer"); \
  inline const IID& iid_of(const Name*) { return IID_##Name; }

// A handler with Invoke alone in slot 3 has 4 slots, and the web view, ending at 60, has 61. The
// compile-time checks do not cover the IIDs: a wrong digit still builds and shows up only at run
// time, when QueryInterface fails with E_NOINTERFACE or an object does not recognise the interface
// it is asked for. Copy all eleven parts together when adding an interface.
KIVO_WV2_INTERFACE(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                   KIVO_WV2_ENVIRONMENT_COMPLETED, 4,
                   0x4e8a3389, 0xc9d8, 0x4bd2, 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d)
KIVO_WV2_INTERFACE(ICoreWebView2EnvironmentOptions, KIVO_WV2_ENVIRONMENT_OPTIONS, 11,
                   0x2fde08a8, 0x1e9a, 0x4766, 0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5)
// Derives from IUnknown, not from the third options interface.
KIVO_WV2_INTERFACE(ICoreWebView2EnvironmentOptions4, KIVO_WV2_ENVIRONMENT_OPTIONS4, 5,
                   0xac52d13f, 0x0d38, 0x475a, 0x9d, 0xca, 0x87, 0x65, 0x80, 0xd6, 0x79, 0x3e)
KIVO_WV2_INTERFACE(ICoreWebView2CustomSchemeRegistration, KIVO_WV2_CUSTOM_SCHEME_REGISTRATION, 10,
                   0xd60ac92c, 0x37a6, 0x4b26, 0xa3, 0x9e, 0x95, 0xcf, 0xe5, 0x90, 0x47, 0xbb)
KIVO_WV2_INTERFACE(ICoreWebView2Environment, KIVO_WV2_ENVIRONMENT, 8,
                   0xb96d755e, 0x0319, 0x4e92, 0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc)
KIVO_WV2_INTERFACE(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                   KIVO_WV2_CONTROLLER_COMPLETED, 4,
                   0x6c4819f3, 0xc9b7, 0x4260, 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c)
KIVO_WV2_INTERFACE(ICoreWebView2Controller, KIVO_WV2_CONTROLLER, 26,
                   0x4d00c0d1, 0x9434, 0x4eb6, 0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f)
KIVO_WV2_INTERFACE(ICoreWebView2, KIVO_WV2_WEBVIEW, 61,
                   0x76eceacb, 0x0462, 0x4d94, 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e)
KIVO_WV2_INTERFACE(ICoreWebView2Settings, KIVO_WV2_SETTINGS, 21,
                   0xe562e4f0, 0xd7fa, 0x43ac, 0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00)
KIVO_WV2_INTERFACE(ICoreWebView2WebMessageReceivedEventHandler,
                   KIVO_WV2_WEB_MESSAGE_RECEIVED_HANDLER, 4,
                   0x57213f19, 0x00e6, 0x49fa, 0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2)
KIVO_WV2_INTERFACE(ICoreWebView2WebMessageReceivedEventArgs, KIVO_WV2_WEB_MESSAGE_RECEIVED_ARGS, 6,
                   0x0f99a40c, 0xe962, 0x4207, 0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49)
KIVO_WV2_INTERFACE(ICoreWebView2WebResourceRequestedEventHandler,
                   KIVO_WV2_WEB_RESOURCE_REQUESTED_HANDLER, 4,
                   0xab00b74c, 0x15f1, 0x4646, 0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71)
KIVO_WV2_INTERFACE(ICoreWebView2WebResourceRequestedEventArgs,
                   KIVO_WV2_WEB_RESOURCE_REQUESTED_ARGS, 8,
                   0x453e667f, 0x12c7, 0x49d4, 0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a)
KIVO_WV2_INTERFACE(ICoreWebView2WebResourceRequest, KIVO_WV2_WEB_RESOURCE_REQUEST, 10,
                   0x97055cd4, 0x512c, 0x4264, 0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5)
KIVO_WV2_INTERFACE(ICoreWebView2WebResourceResponse, KIVO_WV2_WEB_RESOURCE_RESPONSE, 10,
                   0xaafcc94f, 0xfa27, 0x48fd, 0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9)
KIVO_WV2_INTERFACE(ICoreWebView2NewWindowRequestedEventHandler,
                   KIVO_WV2_NEW_WINDOW_REQUESTED_HANDLER, 4,
                   0xd4c185fe, 0xc81c, 0x4989, 0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51)
KIVO_WV2_INTERFACE(ICoreWebView2NewWindowRequestedEventArgs, KIVO_WV2_NEW_WINDOW_REQUESTED_ARGS, 11,
                   0x34acb11c, 0xfc37, 0x4418, 0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9)
KIVO_WV2_INTERFACE(ICoreWebView2NavigationStartingEventHandler,
                   KIVO_WV2_NAVIGATION_STARTING_HANDLER, 4,
                   0x9adbe429, 0xf36d, 0x432b, 0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3)
KIVO_WV2_INTERFACE(ICoreWebView2NavigationStartingEventArgs, KIVO_WV2_NAVIGATION_STARTING_ARGS, 10,
                   0x5b495469, 0xe119, 0x438a, 0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49)
KIVO_WV2_INTERFACE(ICoreWebView2NavigationCompletedEventHandler,
                   KIVO_WV2_NAVIGATION_COMPLETED_HANDLER, 4,
                   0xd33a35bf, 0x1c49, 0x4f98, 0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c)
KIVO_WV2_INTERFACE(ICoreWebView2NavigationCompletedEventArgs, KIVO_WV2_NAVIGATION_COMPLETED_ARGS,
                   6, 0x30d68b7d, 0x20d9, 0x4752, 0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1)
KIVO_WV2_INTERFACE(ICoreWebView2ProcessFailedEventHandler, KIVO_WV2_PROCESS_FAILED_HANDLER, 4,
                   0x79e0aea4, 0x990b, 0x42d9, 0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1)
KIVO_WV2_INTERFACE(ICoreWebView2ProcessFailedEventArgs, KIVO_WV2_PROCESS_FAILED_ARGS, 4,
                   0x8155a9a4, 0x1474, 0x4a86, 0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca)
KIVO_WV2_INTERFACE(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                   KIVO_WV2_ADD_SCRIPT_COMPLETED, 4,
                   0xb99369f3, 0x9b11, 0x47b5, 0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17)

// Exported functions. The loader DLL that a deployment may carry:
using CreateEnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// A narrow string, since GetProcAddress takes export names as char. The address it returns has to
// be cast to the function type declared with the name, calling convention included.
inline constexpr const char* kCreateEnvironmentWithOptions =
    "CreateCoreWebView2EnvironmentWithOptions";
using GetAvailableBrowserVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder,
                                                               LPWSTR* version);
// The version string is allocated for the caller, who frees it with CoTaskMemFree. The call fails
// when no runtime is found, so it can serve as a test for one before an environment is created.
inline constexpr const char* kGetAvailableBrowserVersion =
    "GetAvailableCoreWebView2BrowserVersionString";
// The installed runtime's own entry (in EmbeddedBrowserWebView.dll). Microsoft documents it as
// subject to change or removal in later runtimes; it only ever uses the runtime it lives in.
using CreateEnvironmentInternalFn = HRESULT(STDAPICALLTYPE*)(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder,
    IUnknown* options, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// This entry's parameters differ from the loader's: it takes no browser folder, begins with a bool
// and a runtime type, and has the options as IUnknown*. The two function types are therefore not
// interchangeable, though both report through the same environment handler.
inline constexpr const char* kCreateEnvironmentInternal =
    "CreateWebViewEnvironmentWithOptionsInternal";
// Value for runtime_type above: the shared runtime that is installed on the machine and updates
// itself.
inline constexpr int kRuntimeTypeEvergreen = 0;
// The other value, for a runtime of one set version that is deployed with a program in a folder of
// its own.
inline constexpr int kRuntimeTypeFixed = 1;

}  // namespace kivo::webview2
