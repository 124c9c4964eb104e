#pragma once
// One fuzz input: read as several record types and as a generic value, write back what was read
// and check that it reads back the same. Shared by the fuzz target and the seed replay test.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo::json::fuzz {

// Empty when every check held, else what went wrong.
std::string read_and_write_back(const std::uint8_t* data, std::size_t size);

}  // namespace kivo::json::fuzz
