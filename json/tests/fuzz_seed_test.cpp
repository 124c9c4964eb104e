// Replays the fuzz target's seed inputs through the same checks as the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_entry.hpp"

namespace {

TEST(FuzzSeeds, EverySeedReadsAndWritesBack) {
  const std::filesystem::path corpus = KIVO_JSON_FUZZ_CORPUS;
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // Stream-buffer iterators copy the raw bytes, white space and zeros included, where formatted
    // extraction would drop the white space.
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(kivo::json::fuzz::read_and_write_back(
                  reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
              "")
        << entry.path();
    ++seeds;
  }
  // Without this check an empty folder would run no comparison and the test would still pass.
  EXPECT_GT(seeds, 0) << corpus;
}

}  // namespace
