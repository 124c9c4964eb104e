#pragma once
// Steps on the GTK loop for the window tests: run later, and wait on a condition.
#include <glib.h>

#include <functional>
#include <memory>

namespace kivo::shell {

// Calls `step` on the loop after `ms` milliseconds.
inline void after(int ms, std::function<void()> step) {
  g_timeout_add(
      static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(step)));
}

// Calls `then` once `done` holds or after `tries` checks 100 ms apart.
inline void wait_until(std::function<bool()> done, int tries, std::function<void()> then) {
  if (done() || tries <= 0) {
    then();
    return;
  }
  after(100, [done = std::move(done), tries, then = std::move(then)]() mutable {
    wait_until(std::move(done), tries - 1, std::move(then));
  });
}

}  // namespace kivo::shell
