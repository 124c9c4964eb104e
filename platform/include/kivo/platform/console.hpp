#pragma once
// The program's command line and standard streams. The Windows programs are windowed programs
// (no console window of their own): their standard handles are the ones the parent handed down,
// or, when there are none, the parent's console.
#include <cstddef>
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

// For a program that ends when its window closes: Ctrl+C and Ctrl+Break in the console that
// attach_standard_streams took over no longer end it. POSIX: nothing to do.
void ignore_console_interrupts();

// Lets go of the console that attach_standard_streams took over, once nothing more is to be said
// on it: its closing then no longer ends the program, and standard output and error go nowhere.
// Nothing happens when no console was taken over. POSIX: nothing to do.
void release_console();

// Writes all bytes (UTF-8) and flushes; false when the stream is absent or the write failed.
bool write_standard_output(std::string_view bytes);
bool write_standard_error(std::string_view bytes);

// Reads up to `size` raw bytes of standard input (no line-end or end-of-file translation); 0 at
// its end, when it is absent or when the read failed. A console's input arrives as UTF-8.
std::size_t read_standard_input(char* buffer, std::size_t size);

}  // namespace kivo::platform
