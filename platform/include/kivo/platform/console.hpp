#pragma once
// The program's command line and standard streams. The Windows programs are windowed programs
// (no console window of their own): their standard handles are the ones the parent handed down,
// or, when there are none, the parent's console.
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// The command line as UTF-8 words, the program name first (Windows: GetCommandLineW split by
// CommandLineToArgvW; POSIX: /proc/self/cmdline).
std::vector<std::string> command_line_words();

// Makes standard output and standard error usable for a windowed program: a handle that the parent
// did not hand down is taken from the parent's console when it has one. Call once, early. The C
// runtime's streams follow. POSIX: nothing to do.
void attach_standard_streams();

// Writes all bytes (UTF-8) and flushes; false when the stream is absent or the write failed.
bool write_standard_output(std::string_view bytes);
bool write_standard_error(std::string_view bytes);

}  // namespace kivo::platform
