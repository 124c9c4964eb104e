/*
 * Opens links, starts programs and runs work on a thread with a chosen stack size on POSIX
 * systems. Opening a link waits for xdg-open and judges its exit status, while launching a program
 * returns once it has been started. The thread helper blocks its caller until the work has ended,
 * so it offers a different stack, not concurrency.
 */
#include "kivo/shell/system.hpp"

#include <pthread.h>

#include "kivo/platform/files.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/tools.hpp"

namespace kivo::shell {

std::expected<void, std::string> open_with_system(std::string_view link) {
  platform::RunOptions options;
  options.output = platform::OutputMode::Discard;
  const auto program = platform::system_tools().locate("xdg-open");
  auto run = platform::system_process_runner().run(program, {std::string(link)}, options);
  if (!run) return std::unexpected("could not run xdg-open: " + run.error());
  if (!run->status.success()) {
    return std::unexpected("xdg-open could not open the link (" +
                           platform::exit_status_text(run->status) + ")");
  }
  return {};
}

std::expected<void, std::string> launch_with_system(const LaunchCommand& command) {
  std::vector<std::string> args;
  for (const auto& a : command.args) args.push_back(a.text);
  platform::RunOptions options;
  options.output = platform::OutputMode::Discard;
  options.hidden = false;
  auto child = platform::system_process_runner().spawn(command.program, args, options);
  if (!child) return std::unexpected(child.error());
  return {};
}

std::expected<void, std::string> run_on_thread_with_stack(std::string_view name,
                                                          std::size_t stack_bytes,
                                                          const std::function<void()>& work) {
  // Lives in the caller's frame and is read by the new thread through a pointer; the join at the
  // end keeps it valid. pthread_setname_np takes at most 15 characters plus the null byte, hence
  // the cut.
  struct Start {
    std::string name;
    const std::function<void()>* work;
  } start{std::string(name.substr(0, 15)), &work};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* s = static_cast<Start*>(p);
          pthread_setname_np(pthread_self(), s->name.c_str());
          (*s->work)();
          return nullptr;
        },
        &start);
  }
  pthread_attr_destroy(&attr);
  // The pthread calls return their error number instead of setting errno, so rc itself is turned
  // into text. A refused stack size also ends here, with no thread to join.
  if (rc != 0) return std::unexpected(platform::system_error_text(rc));
  pthread_join(thread, nullptr);
  return {};
}

std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  // A result of 0 means that the size could not be read.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

std::filesystem::path temporary_folder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

}  // namespace kivo::shell
