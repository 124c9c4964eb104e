// Checks the generated tables against the Unicode data files they were made from, code point by
// code point.
#include "kivo/text/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kivo::client::unicode {
namespace {

const std::filesystem::path kDataDir = KIVO_UNICODE_DATA_DIR;
constexpr char32_t kLastCodePoint = 0x10FFFF;

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

// An unreadable file gives an empty string, which the version test then reports as a mismatch.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The fields of every data line, comments and blank lines left out.
std::vector<std::vector<std::string>> data_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure the
  // result is empty, and the callers' size checks stop the test.
  EXPECT_TRUE(in) << "cannot read " << file;
  std::vector<std::vector<std::string>> lines;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    // Empty fields between semicolons are kept, so field numbers stay true, but nothing is added
    // after a final semicolon: "0041; 0061;" gives two fields, not three.
    std::string field;
    while (std::getline(parts, field, ';')) fields.push_back(trim(field));
    lines.push_back(std::move(fields));
  }
  return lines;
}

// std::stoul throws when the text does not begin with a hexadecimal number, so a misread field
// fails the test instead of passing as zero.
char32_t hex(const std::string& text) {
  return static_cast<char32_t>(std::stoul(text, nullptr, 16));
}

std::u32string hex_list(const std::string& text) {
  std::u32string out;
  std::istringstream words(text);
  std::string word;
  while (words >> word) out += hex(word);
  return out;
}

std::string show(std::u32string_view cps) {
  std::ostringstream out;
  for (char32_t cp : cps)
    out << " U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(cp);
  return out.str();
}

TEST(UnicodeData, TablesAreOfTheDataFilesVersion) {
  // Checked apart from the mappings so that stale tables are reported as such, not just as
  // scattered differences. For version 15.0.0 the first line must be "# PropList-15.0.0.txt".
  const std::string version(unicode_version());
  EXPECT_EQ(first_line(kDataDir / "PropList.txt"), "# PropList-" + version + ".txt")
      << "remake client/text/src/unicode_tables.inc with client/text/generate_unicode_tables.py";
  EXPECT_EQ(first_line(kDataDir / "SpecialCasing.txt"), "# SpecialCasing-" + version + ".txt")
      << "remake client/text/src/unicode_tables.inc with client/text/generate_unicode_tables.py";
}

TEST(UnicodeData, WhiteSpaceOfEveryCodePoint) {
  std::unordered_set<char32_t> white;
  for (const auto& f : data_lines(kDataDir / "PropList.txt")) {
    if (f.at(1) != "White_Space") continue;
    // A line names one code point or an inclusive range: "0009..000D" adds five, "0020" adds one.
    const auto dots = f[0].find("..");
    const char32_t first = hex(f[0].substr(0, dots));
    const char32_t last = dots == std::string::npos ? first : hex(f[0].substr(dots + 2));
    for (char32_t cp = first; cp <= last; ++cp) white.insert(cp);
  }
  // Stops here if the file was misread, since the comparison would then blame the tables.
  ASSERT_EQ(white.size(), 25u);
  int wrong = 0;
  for (char32_t cp = 0; cp <= kLastCodePoint; ++cp) {
    // `wrong` is raised only on a mismatch, thanks to the short circuit. The first 20 are printed;
    // later ones are still counted for the final check.
    if (is_white_space(cp) != white.contains(cp) && ++wrong <= 20) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Full upper case: the unconditional entry of SpecialCasing.txt where there is one, else the simple
// mapping of UnicodeData.txt, else the code point itself.
TEST(UnicodeData, FullUpperCaseOfEveryCodePoint) {
  std::unordered_map<char32_t, std::u32string> upper;
  for (const auto& f : data_lines(kDataDir / "UnicodeData.txt")) {
    if (!f.at(12).empty()) upper[hex(f[0])] = std::u32string(1, hex(f[12]));
  }
  int special = 0;
  for (const auto& f : data_lines(kDataDir / "SpecialCasing.txt")) {
    // An unconditional line ends in a semicolon after its fourth field, so it has four fields; a
    // condition makes a fifth.
    if (f.size() > 4 && !f[4].empty()) continue;  // language or context condition
    // Overwrites any simple mapping, so this loop must follow the UnicodeData.txt one. For U+00DF,
    // "0053 0053" becomes the two code points of "SS".
    upper[hex(f.at(0))] = hex_list(f.at(3));
    ++special;
  }
  ASSERT_GT(upper.size(), 1000u);
  ASSERT_GT(special, 100);

  int wrong = 0;
  for (char32_t cp = 0; cp <= kLastCodePoint; ++cp) {
    const auto found = upper.find(cp);
    const std::u32string expected = found == upper.end() ? std::u32string(1, cp) : found->second;
    // Kept in a named variable because view() points into the object and is deleted for
    // temporaries.
    const UpperCase got = to_upper_full(cp);
    if (got.view() != expected && ++wrong <= 20) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp) << ": expected"
                    << show(expected) << ", got" << show(got.view());
    }
  }
  EXPECT_EQ(wrong, 0);
  // The loop ends at U+10FFFF, so the first value beyond it is tried separately and must come back
  // unchanged.
  const UpperCase past_the_end = to_upper_full(0x110000);
  EXPECT_EQ(past_the_end.view(), std::u32string(1, 0x110000));
}

}  // namespace
}  // namespace kivo::client::unicode
