#pragma once
// What the shell asks of the operating system: opening a link, starting an installer, ending the
// process, and a thread with a stack of a given size. Win32 and POSIX implementations.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kivo/shell/update/installer.hpp"

namespace kivo::shell {

// The system's "open" action for a link: ShellExecuteExW on Windows (through
// run_in_shell_apartment); on POSIX `xdg-open`, looked up on PATH (tests put a stand-in first).
std::expected<void, std::string> open_with_system(std::string_view link);

// Starts a program with the "open" action and its window shown: ShellExecuteExW on Windows
// (through run_in_shell_apartment), a plain spawn on POSIX. Success means that the program was
// started.
std::expected<void, std::string> launch_with_system(const LaunchCommand& command);

#ifdef _WIN32
// Runs `work`, a call of the shell, on a thread of its own in a single-threaded apartment without
// OLE1 DDE, and waits for it: the shell may hand a link to a handler that works through COM (a
// protocol of a store app), which fails from a thread without COM. The caller's own apartment,
// whatever it is, is left alone.
std::expected<void, std::string> run_in_shell_apartment(
    const std::function<std::expected<void, std::string>()>& work);
#endif

// Ends the process at once with this code, without running static destructors while other threads
// still work; standard streams are flushed first.
[[noreturn]] void exit_process_now(int code);

// Runs `work` on a new thread with a stack of `stack_bytes`, named `name`, and waits for it.
// Error: the thread could not be started (the system's text).
std::expected<void, std::string> run_on_thread_with_stack(std::string_view name,
                                                          std::size_t stack_bytes,
                                                          const std::function<void()>& work);

// The stack size of the calling thread as the system reports it (for tests).
std::size_t current_thread_stack_size();

// The folder for temporary files of the current user.
std::filesystem::path temporary_folder();

}  // namespace kivo::shell
