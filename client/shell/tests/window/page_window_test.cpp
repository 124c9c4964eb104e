// The product's own page in the real window (run under Xvfb by with-xvfb.sh): its drop-down lists
// are legible as the screen shows them, a light text on a dark field, closed, disabled and open;
// and every view is saved as a screenshot in English, Arabic, Chinese and Japanese, for a person
// to look at.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "kivo/json/json.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/testing/temp_env_folders.hpp"
#include "kivo/shell/app.hpp"
#include "loop_steps.hpp"
#include "webkit_host.hpp"

namespace kivo::shell {
namespace {

const std::string kOut = KIVO_TEST_OUTPUT_DIR;

// Relative luminance and contrast ratio as the accessibility guidelines define them.
double luminance(const guchar* p) {
  const auto linear = [](int v) {
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(p[0]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[2]);
}

double contrast(double a, double b) {
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

struct Legibility {
  double field = 1;     // the luminance of the field (the commonest colour of the area)
  double best = 1;      // the largest contrast of a pixel against the field
  int text_pixels = 0;  // pixels that stand out from the field by at least 4.5:1
};

Legibility measure(GdkPixbuf* shot, int x0, int y0, int x1, int y1) {
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, gdk_pixbuf_get_width(shot));
  y1 = std::min(y1, gdk_pixbuf_get_height(shot));
  std::map<std::uint32_t, int> counts;
  const auto at = [&](int x, int y) { return pixels + y * stride + x * channels; };
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const guchar* p = at(x, y);
      ++counts[(std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]];
    }
  }
  Legibility out;
  if (counts.empty()) return out;
  std::uint32_t field = 0;
  int most = 0;
  for (const auto& [colour, n] : counts) {
    if (n > most) field = colour, most = n;
  }
  const guchar f[3] = {guchar(field >> 16), guchar(field >> 8), guchar(field)};
  out.field = luminance(f);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const double c = contrast(luminance(at(x, y)), out.field);
      out.best = std::max(out.best, c);
      if (c >= 4.5) ++out.text_pixels;
    }
  }
  return out;
}

std::string describe(const Legibility& l) {
  return "field luminance " + std::to_string(l.field) + ", best contrast " +
         std::to_string(l.best) + ", " + std::to_string(l.text_pixels) + " text pixels";
}

// The product's window and the web view in it, from GTK's list of this process's windows.
GtkWidget* main_window() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i; i = i->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(i->data));
    if (title && std::string_view(title) == "Kivo VPN") found = GTK_WIDGET(i->data);
  }
  g_list_free(all);
  return found;
}

// A list's open menu: a popup window of this process on the screen.
GtkWidget* open_popup() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i; i = i->next) {
    GtkWidget* w = GTK_WIDGET(i->data);
    if (gtk_window_get_window_type(GTK_WINDOW(w)) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(w) &&
        gtk_widget_get_window(w)) {
      found = w;
    }
  }
  g_list_free(all);
  return found;
}

// A press and a release of the first button, as the display would deliver them.
void click_view_at(int x, int y) {
  GtkWidget* window = main_window();
  GtkWidget* view = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
  if (!target) return;
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

void press_escape(GtkWidget* popup) {
  GdkWindow* target = gtk_widget_get_window(popup);
  GdkDevice* keyboard =
      gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(target)));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_Escape;
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// A queue of steps on the loop; each step calls `next` when it is done.
class Steps {
 public:
  using Next = std::function<void()>;
  void then(std::function<void(Next)> step) { steps_.push_back(std::move(step)); }
  void run() {
    if (steps_.empty()) return;
    auto step = std::move(steps_.front());
    steps_.pop_front();
    step([this] { run(); });
  }

 private:
  std::deque<std::function<void(Next)>> steps_;
};

// The value of a script that returns a JSON text; null when it fails.
void eval(HostWindow& w, std::string script, std::function<void(json::Value)> then) {
  w.evaluate_script("JSON.stringify((() => { " + script + " })())",
                    [then](std::expected<std::string, std::string> value) {
                      json::Value out = nullptr;
                      if (value) {
                        auto outer = json::parse_value(*value);
                        if (outer && outer->is_string()) {
                          out = json::parse_value(outer->get<std::string>()).value_or(nullptr);
                        }
                      }
                      then(out);
                    });
}

// Waits until the page's expression holds (checked every 100 ms, 100 times at most).
void until(HostWindow& w, std::string condition, std::function<void(bool)> then, int tries = 100) {
  eval(w, "return !!(" + condition + ");", [&w, condition, then, tries](json::Value held) {
    if (held == true || tries <= 0) {
      then(held == true);
      return;
    }
    after(100, [&w, condition, then, tries] { until(w, condition, then, tries - 1); });
  });
}

// Waits until the page has drawn two frames since now.
void painted(HostWindow& w, std::function<void()> then) {
  eval(w,
       "window.__painted = false; requestAnimationFrame(() => requestAnimationFrame(() => { "
       "window.__painted = true; })); return true;",
       [&w, then](json::Value) { until(w, "window.__painted", [then](bool) { then(); }); });
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// Measures an area of the window, again until its text shows (the screen may lag a frame).
void measure_window(HostWindow& w, Box area, const std::string& png, Legibility& out,
                    std::function<void()> then, int tries = 30) {
  Legibility seen;
  if (w.save_screenshot(png)) {
    if (GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr)) {
      seen = measure(shot, area.x, area.y, area.x + area.width, area.y + area.height);
      g_object_unref(shot);
    }
  }
  out = seen;
  if (seen.text_pixels >= 20 || tries <= 0) {
    then();
    return;
  }
  after(100,
        [&w, area, png, &out, then, tries] { measure_window(w, area, png, out, then, tries - 1); });
}

json::Value client_state() {
  return json::parse_value(R"({"deviceId":"6f1c2b8e-5d4a-4f3b-9a2e-7c8d9e0f1a2b","token":null,
    "subscription":null,"subscriptionEndsAt":null,
    "selectedTransport":{"mode":"auto","transport":null},"selectedNode":{"mode":"auto","nodeName":null},
    "vpnConfig":null,"vpnConfigTransport":null,"connectedTransport":null,"connectedNode":null,
    "tunnelMode":"full","splitTunnelRules":[],"catalogMigrated":true,"lastSessionCheckAt":null,
    "connectionStatus":"idle","lastError":null})")
      .value();
}

TEST(PageWindow, ListsAreLegibleAndEveryViewShowsInFourLanguages) {
  // The web view's storage (the language choice among it) in a temporary folder.
  platform::testing::TempEnvFolders web_data(
      {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"});
  struct Seen {
    Legibility closed, disabled, open;
    bool popup_opened = false;
    bool popup_closed = false;
    std::vector<std::string> languages;
    std::vector<std::string> calls;
    bool started = false;  // the page's start-up finished on the commands' answers
    json::Value policy;      // an inline script added to the page, and what the policy refused
    json::Value violations;  // refusals while every view was shown
    bool timed_out = false;
  } seen;
  HostWindow* window = nullptr;
  Steps steps;

  AppBuilder builder;
  builder.invoke_handler([&](Invocation& call) {
    seen.calls.push_back(call.name);
    if (call.name == "get_app_state") {
      call.respond(Answer::resolve(client_state().dump()));
    } else if (call.name == "list_connections") {
      call.respond(Answer::resolve(
          R"({"ok":true,"items":[{"node":{"name":"de-1","displayName":"Frankfurt","city":"Frankfurt",)"
          R"("countryCode":"DE"},"transport":"XRAY","latencyMs":42}]})"));
    } else if (call.name == "list_telegram_proxies") {
      call.respond(Answer::resolve(R"({"ok":true,"items":[]})"));
    } else {
      call.respond(Answer::resolve("null"));
    }
    return true;
  });
  auto app = builder.build(*build_app_context());
  ASSERT_TRUE(app) << app.error();

  const auto tab = [&](int index) {
    return [&, index](Steps::Next next) {
      eval(*window,
           "document.querySelectorAll('nav button')[" + std::to_string(index) +
               "].click(); return true;",
           [&, next](json::Value) { painted(*window, next); });
    };
  };
  Box field;
  const auto find_field = [&](Steps::Next next) {
    eval(*window,
         "const r = document.querySelector('.field-row select').getBoundingClientRect();"
         "return [r.x, r.y, r.width, r.height];",
         [&, next](json::Value r) {
           if (r.is_array() && r.size() == 4) {
             // The text, without the border and the arrow at the end.
             field = {int(r[0].get<double>()) + 4, int(r[1].get<double>()) + 4,
                      int(r[2].get<double>()) - 48, int(r[3].get<double>()) - 8};
           }
           next();
         });
  };

  steps.then([&](Steps::Next next) {
    until(*window, "document.querySelectorAll('nav button').length === 5",
          [next](bool) { next(); });
  });
  // The page runs under its policy: its start-up gets its commands' answers, an inline script
  // added now does not run and is reported, and nothing the views need is refused from here on.
  steps.then([&](Steps::Next next) {
    until(*window, "document.querySelector('.notice')?.textContent === 'Completed'",
          [&, next](bool done) {
            seen.started = done;
            next();
          });
  });
  steps.then([&](Steps::Next next) {
    eval(*window,
         "window.__violations = [];"
         "document.addEventListener('securitypolicyviolation', (e) => window.__violations.push("
         "  {directive: e.effectiveDirective, blocked: e.blockedURI, policy: e.originalPolicy}));"
         "const s = document.createElement('script'); s.textContent = 'window.__added = true;';"
         "document.head.append(s); return true;",
         [&, next](json::Value) {
           until(*window, "window.__violations.length > 0", [&, next](bool) {
             eval(*window,
                  "const v = window.__violations.splice(0);"
                  "return {added: window.__added === true, violations: v};",
                  [&, next](json::Value value) {
                    seen.policy = std::move(value);
                    next();
                  });
           });
         });
  });
  // The language list on Settings: closed, then disabled.
  steps.then(tab(4));
  steps.then(find_field);
  steps.then([&](Steps::Next next) {
    measure_window(*window, field, kOut + "/page-window-list.png", seen.closed, next);
  });
  steps.then([&](Steps::Next next) {
    eval(*window, "document.querySelector('.field-row select').disabled = true; return true;",
         [&, next](json::Value) { painted(*window, next); });
  });
  steps.then([&](Steps::Next next) {
    measure_window(*window, field, kOut + "/page-window-list-disabled.png", seen.disabled, next);
  });
  steps.then([&](Steps::Next next) {
    eval(*window, "document.querySelector('.field-row select').disabled = false; return true;",
         [&, next](json::Value) { painted(*window, next); });
  });
  // Open: a click on the list, as a user's.
  steps.then([&](Steps::Next next) {
    click_view_at(field.x + field.width / 2, field.y + field.height / 2);
    wait_until([] { return open_popup() != nullptr; }, 50,
               [&, next] {
                 seen.popup_opened = open_popup() != nullptr;
                 next();
               });
  });
  steps.then([&](Steps::Next next) {
    GtkWidget* popup = open_popup();
    if (!popup) return next();
    auto measure_popup = std::make_shared<std::function<void(int)>>();
    *measure_popup = [&, next, measure_popup](int tries) {
      GtkWidget* p = open_popup();
      GdkWindow* gdk = p ? gtk_widget_get_window(p) : nullptr;
      if (gdk) {
        const int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
        if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h)) {
          seen.open = measure(shot, 2, 2, w - 2, h - 2);
          gdk_pixbuf_save(shot, (kOut + "/page-window-list-open.png").c_str(), "png", nullptr,
                          nullptr);
          g_object_unref(shot);
        }
      }
      if (seen.open.text_pixels >= 20 || tries <= 0) {
        if (p) press_escape(p);
        wait_until([] { return open_popup() == nullptr; }, 50,
                   [&, next] {
                     seen.popup_closed = open_popup() == nullptr;
                     next();
                   });
        return;
      }
      after(100, [measure_popup, tries] { (*measure_popup)(tries - 1); });
    };
    (*measure_popup)(30);
  });
  // Every view in each language, chosen in the Settings list as a user does.
  for (const std::string language : {"en", "ar", "zh-CN", "ja"}) {
    steps.then(tab(4));
    steps.then([&, language](Steps::Next next) {
      eval(*window,
           "const s = document.querySelector('.field-row select');"
           "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, '" +
               language +
               "');"
               "s.dispatchEvent(new Event('change', {bubbles: true})); return true;",
           [&, language, next](json::Value) {
             until(*window, "document.documentElement.lang === '" + language + "'",
                   [&, language, next](bool changed) {
                     if (changed) seen.languages.push_back(language);
                     next();
                   });
           });
    });
    for (int view = 0; view < 5; ++view) {
      steps.then(tab(view));
      steps.then([&, language, view](Steps::Next next) {
        (void)window->save_screenshot(kOut + "/page-window-" + language + "-" +
                                      std::to_string(view) + ".png");
        next();
      });
    }
  }
  steps.then([&](Steps::Next next) {
    eval(*window, "return window.__violations;", [&, next](json::Value value) {
      seen.violations = std::move(value);
      next();
    });
  });
  steps.then([&](Steps::Next) { window->close(); });

  WebKitHostOptions options;
  options.on_page_loaded = [&](HostWindow& w) {
    window = &w;
    steps.run();
  };
  after(120000, [&] {
    seen.timed_out = true;
    if (window) window->close();
  });
  auto ran = make_webkit_host(options)->run(**app);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_FALSE(seen.timed_out);

  // A dark field whose text stands out from it, in each state of the list.
  EXPECT_LT(seen.closed.field, 0.1) << describe(seen.closed);
  EXPECT_GE(seen.closed.best, 7.0) << describe(seen.closed);
  EXPECT_GE(seen.closed.text_pixels, 20) << describe(seen.closed);
  EXPECT_LT(seen.disabled.field, 0.1) << describe(seen.disabled);
  EXPECT_GE(seen.disabled.best, 4.5) << describe(seen.disabled);
  EXPECT_GE(seen.disabled.text_pixels, 20) << describe(seen.disabled);
  ASSERT_TRUE(seen.popup_opened);
  EXPECT_LT(seen.open.field, 0.1) << describe(seen.open);
  EXPECT_GE(seen.open.best, 7.0) << describe(seen.open);
  EXPECT_GE(seen.open.text_pixels, 20) << describe(seen.open);
  EXPECT_TRUE(seen.popup_closed);
  EXPECT_EQ(seen.languages, (std::vector<std::string>{"en", "ar", "zh-CN", "ja"}));
  // Under the document's policy: commands went to the native side and back, the added script was
  // refused by that very policy, and nothing else was.
  EXPECT_TRUE(seen.started);
  EXPECT_NE(std::find(seen.calls.begin(), seen.calls.end(), "get_app_state"), seen.calls.end());
  EXPECT_NE(std::find(seen.calls.begin(), seen.calls.end(), "list_connections"), seen.calls.end());
  EXPECT_EQ(seen.policy,
            (json::Value{{"added", false},
                         {"violations", json::Value::array({json::Value{
                                            {"directive", "script-src-elem"},
                                            {"blocked", "inline"},
                                            {"policy", std::string(kPageContentSecurityPolicy)}}})}}))
      << seen.policy.dump();
  EXPECT_EQ(seen.violations, json::Value::array()) << seen.violations.dump();
}

}  // namespace
}  // namespace kivo::shell
