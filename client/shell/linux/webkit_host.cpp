#include "webkit_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "kivo/json/json.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/uuid.hpp"

namespace kivo::shell {
namespace {

constexpr const char* kMessageHandler = "kivoBridge";

// Only the shell's own page gets the scripts, and only its top frame.
constexpr const char* kLocalPages[] = {"kivo://localhost/*", nullptr};

// The window shows the shell's own page and nothing else.
bool is_local_address(std::string_view uri) {
  const std::string_view origin(kAppOrigin);
  return uri == origin || (uri.starts_with(origin) && uri.substr(origin.size()).starts_with("/"));
}

// WebKitGTK hands a script message over without the frame that sent it. So the local page marks
// its own: this script, added before the bridge and only into the local page's top frame, makes
// every message posted from that page's realm begin with a random seal of this window. A message
// without it comes from some other document (another frame's realm), whatever the view shows.
std::string seal_script(const std::string& seal) {
  return R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kivoBridge;
  if (!handler) return;
  var proto = Object.getPrototypeOf(handler);
  var post = proto.postMessage;
  var seal = )JS" +
         json::dump_compact(json::Value(seal)) + R"JS(;
  Object.defineProperty(proto, 'postMessage', {
    value: function (message) { return post.call(this, seal + String(message)); },
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";
}

// With KIVO_TIMING_MARKS set, the start-up's steps go to standard error as
// "kivo-mark NAME SECONDS" (the monotonic clock), once each, for the client bench.
void mark(const char* name) {
  static const bool wanted = platform::get_env_utf8("KIVO_TIMING_MARKS").has_value();
  if (!wanted) return;
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  std::fprintf(stderr, "kivo-mark %s %.6f\n", name, std::chrono::duration<double>(since).count());
  std::fflush(stderr);
}

std::expected<std::string, std::string> new_seal() {
  std::array<std::uint8_t, 16> random{};
  if (auto drawn = platform::system_random_bytes(random); !drawn)
    return std::unexpected(drawn.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : random) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out + ":";
}

// A JSON string literal, which is also a valid script string literal.
std::string script_string(std::string_view text) {
  return json::dump_compact(json::Value(std::string(text)));
}

void finish_request(WebKitURISchemeRequest* request, const AssetResponse& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The document's Content-Security-Policy among them: the engine enforces it as it would an
    // HTTP answer's (the window tests show the refusals).
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The page's module script and style sheet are fetched in CORS mode ("crossorigin"); the
    // engine takes the shell's scheme for another origin than its own, so the page's own origin,
    // and only that one, is allowed to read them.
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = asked ? soup_message_headers_get_one(asked, "Origin") : nullptr;
    if (origin && std::string_view(origin) == kAppOrigin) {
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

class Window final : public HostWindow, public std::enable_shared_from_this<Window> {
 public:
  Window(App& app, WebKitHostOptions options) : app_(app), options_(std::move(options)) {}

  ~Window() override {
    if (context_) g_object_unref(context_);
  }

  std::expected<void, std::string> create(const WindowConfig& config) {
    auto seal = new_seal();
    if (!seal) return std::unexpected("no random seal for the page's messages: " + seal.error());
    seal_ = std::move(*seal);
    context_ = webkit_web_context_new();
    // One local document and no browsing: no memory caches for pages or resources.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    const std::string scheme(kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        context_, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<Window*>(self)->serve(request);
        },
        this, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string scripts = seal_script(seal_) + app_.bridge().page_scripts();
    WebKitUserScript* script =
        webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kLocalPages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(
        content, "script-message-received::kivoBridge",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
          static_cast<Window*>(self)->on_message(result);
        }),
        this);
    if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandler)) {
      g_object_unref(content);
      return std::unexpected(
          std::string("the page bridge's message handler could not be registered"));
    }

    WebKitSettings* settings = webkit_settings_new();
    // The page has no 3D, video or animation to speed up. Compositing in software GL held about
    // 120 MiB of buffers and most of the time to the first paint; painting without it is lighter
    // and sooner.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content, "settings", settings,
                                         nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<Window*>(self)->decide(decision, type);
                     }),
                     this);
    // window.open: no second window, ever; the page gets null.
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action,
                                    gpointer self) -> GtkWidget* {
                       static_cast<Window*>(self)->refused(action);
                       return nullptr;
                     }),
                     this);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       static_cast<Window*>(self)->on_load(event);
                     }),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
    if (config.min_width || config.min_height) {
      min_ = WindowSize{config.min_width.value_or(0), config.min_height.value_or(0)};
      GdkGeometry hints{};
      hints.min_width = min_.width;
      hints.min_height = min_.height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    const WindowIcon& icon = app_.context().icon;
    if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
          reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
          icon.width, icon.height, icon.width * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* w = static_cast<Window*>(self);
                       w->window_ = nullptr;
                       w->view_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);

    webkit_web_view_load_uri(view_, page_address(config).c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    mark("window");
    return {};
  }

  void evaluate_script(std::string script,
                       std::function<void(std::expected<std::string, std::string>)> done) override {
    if (!view_) {
      done(std::unexpected(std::string("the window is closed")));
      return;
    }
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string text = error ? error->message : "the script failed";
            if (error) g_error_free(error);
            (*done)(std::unexpected(std::move(text)));
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          std::string out = json ? json : "null";
          g_free(json);
          g_object_unref(value);
          (*done)(std::move(out));
        },
        new Done(std::move(done)));
  }

  WindowSize size() const override {
    WindowSize s;
    if (window_) gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
    return s;
  }

  WindowSize minimum_size() const override { return min_; }

  void resize(int width, int height) override {
    if (window_) gtk_window_resize(GTK_WINDOW(window_), width, height);
  }

  void navigate(const std::string& address) override {
    if (view_) webkit_web_view_load_uri(view_, address.c_str());
  }

  std::expected<void, std::string> save_screenshot(const std::filesystem::path& png) override {
    if (!window_) return std::unexpected(std::string("the window is closed"));
    GdkWindow* gdk = gtk_widget_get_window(window_);
    const WindowSize s = size();
    GdkPixbuf* pixbuf = gdk ? gdk_pixbuf_get_from_window(gdk, 0, 0, s.width, s.height) : nullptr;
    if (!pixbuf) return std::unexpected(std::string("the window's contents could not be read"));
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error ? error->message : "the screenshot could not be written";
      if (error) g_error_free(error);
      return std::unexpected(std::move(text));
    }
    return {};
  }

  void close() override {
    if (window_) gtk_widget_destroy(window_);
  }

  // Where the bridge's replies land (see page_replies).
  std::uint64_t page_generation() const { return generation_; }
  void answer_call(std::uint64_t call_id, const Answer& answer) {
    if (!view_) return;
    if (!answers_++) mark("first-answer");
    run_quietly("window.kivoBridge.__reply(" + std::to_string(call_id) + "," +
                (answer.ok ? "true" : "false") + "," + script_string(answer.json) + ")");
  }
  void post_to_channel(std::uint64_t channel, const std::string& json_text) {
    if (!view_) return;
    run_quietly("window.kivoBridge.__channel(" + std::to_string(channel) + "," +
                script_string(json_text) + ")");
  }

 private:
  void serve(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string origin(kAppOrigin);
    AssetResponse answer;
    if (uri == origin || uri.starts_with(origin + "/")) {
      answer = serve_asset(*app_.context().assets, asset_path_of(uri));
    } else {
      answer.status = 404;
      answer.content_type = "text/plain";
    }
    finish_request(request, answer);
  }

  // Any top-level or frame navigation away from the shell's page is cancelled, and no new window
  // opens: links reach the user's browser only through the link opener.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && action) {
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_local_address(uri)) return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    refused(action);
    return TRUE;
  }

  void refused(WebKitNavigationAction* action) {
    const char* uri =
        action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
    if (options_.on_navigation_refused) options_.on_navigation_refused(uri ? uri : "");
  }

  void on_load(WebKitLoadEvent event) {
    // Answers for calls of an earlier page must not reach the next one.
    if (event == WEBKIT_LOAD_COMMITTED) {
      if (generation_ == 0) mark("page-committed");
      ++generation_;
    }
    if (event == WEBKIT_LOAD_FINISHED && !loaded_once_) {
      loaded_once_ = true;
      mark("page-loaded");
      if (options_.on_page_loaded) options_.on_page_loaded(*this);
    }
  }

  void on_message(WebKitJavascriptResult* result) {
    if (!messages_++) mark("first-call");
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    std::string_view text = raw ? raw : "";
    // Decided by the message itself, never by the address the view shows.
    const PageOrigin origin = text.starts_with(seal_) ? PageOrigin::Local : PageOrigin::Remote;
    if (origin == PageOrigin::Local) text.remove_prefix(seal_.size());
    auto message = parse_page_message(text, origin);
    g_free(raw);
    if (!message || !message->id) return;
    auto [respond, post] = page_replies(*this, *message->id, post_to_event_loop);
    if (!message->call) {
      respond(Answer::reject_text(message->call.error()));
      return;
    }
    app_.bridge().call(std::move(*message->call), std::move(respond), std::move(post));
  }

  void run_quietly(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  App& app_;
  WebKitHostOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  WindowSize min_;
  std::string seal_;
  std::uint64_t generation_ = 0;
  std::uint64_t messages_ = 0;
  std::uint64_t answers_ = 0;
  bool loaded_once_ = false;
};

class WebKitHost final : public WindowHost {
 public:
  explicit WebKitHost(WebKitHostOptions options) : options_(std::move(options)) {}

  std::expected<int, std::string> run(App& app) override {
    mark("host");
    if (!gtk_init_check(nullptr, nullptr)) {
      return std::unexpected(std::string("the display cannot be opened"));
    }
    // The page is dark; the lists' open menus and the scroll bars, which GTK draws, follow it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    mark("display");
    const WindowConfig* config = find_window(app.context(), "main");
    if (!config) return std::unexpected(std::string("the configuration has no window \"main\""));
    auto window = std::make_shared<Window>(app, options_);
    if (auto created = window->create(*config); !created) {
      return std::unexpected("the window \"main\" could not be created: " + created.error());
    }
    gtk_main();
    return 0;
  }

 private:
  WebKitHostOptions options_;
};

}  // namespace

std::unique_ptr<WindowHost> make_webkit_host(WebKitHostOptions options) {
  return std::make_unique<WebKitHost>(std::move(options));
}

void post_to_event_loop(std::function<void()> work) {
  // Always deferred, also on the loop's own thread, so an answer never runs inside the call that
  // made it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace kivo::shell
