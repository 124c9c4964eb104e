#pragma once
// Opening and reading a file that a less trusted caller named (files.cpp); the pipe checks the
// opened file against its client's token before reading it.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include "kivo/platform/files.hpp"
#include "wide.hpp"

namespace kivo::platform::win32 {

// Opened for reading and for its security descriptor.
std::expected<Handle, FileError> open_named_file(const std::filesystem::path& path);
// The whole content, refused when it holds more than `max_bytes`.
std::expected<std::string, FileError> read_bounded(HANDLE file, std::size_t max_bytes);

}  // namespace kivo::platform::win32
