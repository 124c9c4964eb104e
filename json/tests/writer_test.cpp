/*
 * Checks the text written for records and generic values, compact and pretty, byte for byte, and
 * how generic values are parsed. The record tests share `sample()`, whose id needs escaping, whose
 * count is the least 64-bit value and whose optionals are partly empty; its output is also read
 * back and compared with the original. Records written directly keep their declared field order,
 * while generic values sort their keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_records.hpp"

namespace kivo::json::testing {
namespace {

Sample sample() {
  Sample s;
  s.id = "a\"b\\c\td\x01/\xD0\x96";
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, and
  // a minus sign applies only after the literal has its type.
  s.count = -9223372036854775807 - 1;
  s.picks = {{Mode::Split, "n"}, {Mode::Full, std::nullopt}};
  s.config = Value::parse(R"({"z":{"y":1,"x":[]},"a":{}})");
  s.kind = Kind::Gamma;
  return s;
}

TEST(RecordWriter, CompactKeepsDeclarationOrderAndWritesNone) {
  EXPECT_EQ(write_compact(sample()),
            R"({"id":"a\"b\\c\td\u0001/)"
            "\xD0\x96"
            R"(","note":null,"count":-9223372036854775808,"enabled":false,"mode":"full",)"
            R"("picks":[{"mode":"split","name":"n"},{"mode":"full","name":null}],)"
            R"("config":{"a":{},"z":{"x":[],"y":1}},"kind":"Gamma","extra":null})");
}

TEST(RecordWriter, PrettyUsesTwoSpacesAndNoFinalLineBreak) {
  Sample s = sample();
  s.id = "a";
  // Keeps just the first pick, the one with a name.
  s.picks.resize(1);
  EXPECT_EQ(write_pretty(s), R"({
  "id": "a",
  "note": null,
  "count": -9223372036854775808,
  "enabled": false,
  "mode": "full",
  "picks": [
    {
      "mode": "split",
      "name": "n"
    }
  ],
  "config": {
    "a": {},
    "z": {
      "x": [],
      "y": 1
    }
  },
  "kind": "Gamma",
  "extra": null
})");
}

TEST(RecordWriter, OutputReadsBackToTheSameRecord) {
  const Sample s = sample();
  for (const std::string& text : {write_compact(s), write_pretty(s)}) {
    auto back = read_text<Sample>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
  // As a generic value the record's keys are sorted like any object's.
  EXPECT_EQ(dump_compact(to_value(Pick{Mode::Split, std::nullopt})),
            R"({"mode":"split","name":null})");
  // `config` sorts ahead of `count`, although `id` is declared first.
  EXPECT_EQ(to_value(s).begin().key(), "config");
  auto from_value = read_value<Sample>(to_value(s));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, s);
}

TEST(Escaping, ControlsQuotesAndInvalidUtf8) {
  struct Case {
    // A `std::string` keeps the zero byte that starts the second row, whose length is given as 3.
    std::string text;
    std::string json;
  };
  // E2 82 begins a three-byte character, so both bytes together give one U+FFFD; after ED, A0 is
  // not allowed, so the three bytes give one each. `a\xFF` and `b` are separate literals because
  // `\xFFb` would be taken as a single escape.
  const Case cases[] = {
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"/\xE2\x82\xAC\xF0\x9F\x98\x80", "\"/\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Each maximal invalid prefix becomes one U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_compact(Value(c.text)), c.json) << c.json;
}

TEST(ValueWriter, NumbersAndLayout) {
  Value v = Value::array();
  v.push_back(1.0);
  v.push_back(0.1);
  v.push_back(-2.5e-7);
  v.push_back(1e16);
  v.push_back(123456789012345.6);
  v.push_back(std::numeric_limits<double>::quiet_NaN());
  v.push_back(std::uint64_t{18446744073709551615u});
  v.push_back(std::int64_t{-3});
  // A whole double keeps its `.0`, so it reads back as floating point; NaN, which JSON cannot
  // express, becomes null.
  EXPECT_EQ(dump_compact(v),
            "[1.0,0.1,-2.5e-7,1e16,123456789012345.6,null,18446744073709551615,-3]");
  EXPECT_EQ(dump_pretty(Value::array()), "[]");
  EXPECT_EQ(dump_pretty(Value::object()), "{}");
  EXPECT_EQ(dump_pretty(Value::parse(R"({"b":[1,{}],"a":null})")),
            "{\n  \"a\": null,\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

TEST(ValueReader, KeysSortedNumbersKeptExact) {
  // The second `a` replaces the first whole, so `c` is gone. `-0` and 2^64 become floating point,
  // while 2^64-1 and -2^63 stay exact integers.
  auto v = parse_value(
      R"({"b":1,"a":{"d":1,"c":2},"n":[18446744073709551615,-9223372036854775808,-0,1.5e300,)"
      R"(18446744073709551616],"a":{"d":[true,false]}})");
  ASSERT_TRUE(v) << v.error();
  // A repeated key keeps the last value.
  EXPECT_EQ(dump_compact(*v),
            R"({"a":{"d":[true,false]},"b":1,"n":[18446744073709551615,-9223372036854775808,)"
            R"(-0.0,1.5e300,1.8446744073709552e19]})");
  EXPECT_TRUE((*v)["n"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["n"][1].is_number_integer());
  EXPECT_TRUE((*v)["n"][2].is_number_float());
  EXPECT_EQ(parse_value("[1] x").error(), "trailing characters at line 1 column 5");
  EXPECT_EQ(parse_value("[1,]").error(), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse_value("{\"a\":1,}").error(), "trailing comma at line 1 column 8");
}

}  // namespace
}  // namespace kivo::json::testing
