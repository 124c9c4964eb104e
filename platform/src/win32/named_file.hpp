#pragma once
// Opening and reading a file that a less trusted caller named (files.cpp); the pipe checks the
// judged file against its client's token before it opens it for reading.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include "kivo/platform/files.hpp"
#include "wide.hpp"

namespace kivo::platform::win32 {

// Judged a regular file on a local disk on a handle that reads nothing: its attributes and
// security descriptor only (FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE).
std::expected<Handle, FileError> open_named_file(const std::filesystem::path& path);
// The judged file opened again through its handle, for reading.
std::expected<Handle, FileError> reopen_for_reading(HANDLE judged);
// The whole content, refused when it holds more than `max_bytes`.
std::expected<std::string, FileError> read_bounded(HANDLE file, std::size_t max_bytes);

}  // namespace kivo::platform::win32
