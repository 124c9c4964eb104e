/*
 * Feeds JSON text to the reader and compares the resulting record, or the exact error message with
 * its line and column. Most tests hold a table of inputs and messages and pass every row through
 * `error_of`, which reads a `Sample`; accepted inputs are checked field by field. Columns count
 * bytes from 1, and column 0 means that nothing of the line has been read yet. Many rows are
 * incomplete records as well, because a bad value is reported before missing fields are looked
 * for.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_records.hpp"

namespace kivo::json::testing {
// One enumerator only, for the shortest wording of the unknown-variant message. The namespace
// closes after it because the `EnumTraits` specialization has to stand in a namespace that
// encloses the template, which `testing` does not.
enum class Single { Only };
}
template <>
struct kivo::json::EnumTraits<kivo::json::testing::Single> {
  static constexpr std::array<std::string_view, 1> names{"Only"};
};

namespace kivo::json::testing {
namespace {

struct Case {
  const char* input;
  const char* error;
};

// Gives `<read>` when the text was accepted, so a row that should fail but does not shows up as a
// plain mismatch, without asking a successful result for its error.
std::string error_of(std::string_view text) {
  auto r = read_text<Sample>(text);
  return r ? std::string("<read>") : r.error();
}

// Holds just the fields that must be present; `note`, `enabled`, `mode`, `config` and `extra` are
// left out. It is 46 bytes long, and `OnlyWhiteSpaceMayFollow` relies on that for its column 47.
constexpr const char* kMinimal = R"({"id":"a","count":1,"picks":[],"kind":"Alpha"})";

TEST(RecordReader, ReadsEveryFieldKindAndSettlesMissingKeys) {
  // The keys come in another order than the fields, and `picks` mixes the object form of `Pick`
  // with its array form. `note` is absent and `extra` is null: both end as an empty optional.
  auto r = read_text<Sample>(
      R"( {"kind":"Gamma","picks":[{"mode":"split","name":"n1"},["full",null]],"count":-7,)"
      R"("id":"x\u00e9\n","config":{"b":[1,2.5,null],"a":true},"extra":null,"enabled":true} )"
      "\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "x\xC3\xA9\n");
  EXPECT_EQ(r->count, -7);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->mode, Mode::Split);  // declared default, not the zero value
  EXPECT_EQ(r->picks, (std::vector<Pick>{{Mode::Split, "n1"}, {Mode::Full, std::nullopt}}));
  EXPECT_EQ(r->kind, Kind::Gamma);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->extra);
  ASSERT_TRUE(r->config);
  EXPECT_EQ(dump_compact(*r->config), R"({"a":true,"b":[1,2.5,null]})");

  auto minimal = read_text<Sample>(kMinimal);
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->enabled);
  EXPECT_FALSE(minimal->config);
}

TEST(RecordReader, SkipsUnknownKeysWithAnyValue) {
  auto r = read_text<Sample>(
      R"({"pid":{"deep":[1,{"y":[[[]]],"z":"\ud83d\ude00"}],"n":-1.5e3},"id":"a","count":1,)"
      R"("picks":[],"kind":"Beta","also":"x"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, Kind::Beta);
}

TEST(RecordReader, FieldErrorsCarryTheReaderPosition) {
  // A missing field is found at the closing brace, and the first in declaration order is named:
  // `{"kind":"Beta"}` lacks three required fields but reports `id` at column 15. A repeated key
  // counts even when its first value was null. A scalar of the wrong type is reported at its last
  // byte, a list or map at the byte before its bracket: `{"id":[1]}` gives column 6. An optional
  // may be missing from an object but not from an array, so `["full"]` has an invalid length.
  const Case cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"a"})", "missing field `count` at line 1 column 10"},
      {R"({"kind":"Beta"})", "missing field `id` at line 1 column 15"},
      {"{\n  \"count\": 1\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id" :"b"})", "duplicate field `id` at line 1 column 15"},
      {R"({"note":null,"note":"b"})", "duplicate field `note` at line 1 column 19"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"picks":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"picks":[{"name":"x"}]})", "missing field `mode` at line 1 column 22"},
      {R"({"picks":[5]})", "invalid type: integer `5`, expected struct Pick at line 1 column 11"},
      {R"({"picks":[["full"]]})",
       "invalid length 1, expected struct Pick with 2 elements at line 1 column 18"},
      {R"({"picks":[["full",null,1]]})", "trailing characters at line 1 column 24"},
      {R"({"picks":[["full",null,]]})", "trailing comma at line 1 column 24"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

TEST(RecordReader, IntegersAreSigned64BitOnly) {
  // The kind of number is settled before its range. 9223372036854775808 is 2^63, which still fits
  // an unsigned 64-bit integer and so is an invalid value, while 2^64 and numbers below -2^63 fall
  // back to floating point and are an invalid type. A fraction or exponent makes a number floating
  // point even when its value is whole, as in 12.0; `-0` is one too, since an integer has no
  // negative zero.
  const Case cases[] = {
      {R"({"count":"5"})", "invalid type: string \"5\", expected i64 at line 1 column 12"},
      {R"({"count":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 12"},
      {R"({"count":12.0})",
       "invalid type: floating point `12.0`, expected i64 at line 1 column 13"},
      {R"({"count":1e5})",
       "invalid type: floating point `100000.0`, expected i64 at line 1 column 12"},
      {R"({"count":1e20})",
       "invalid type: floating point `1e20`, expected i64 at line 1 column 13"},
      {R"({"count":1.5e-7})",
       "invalid type: floating point `1.5e-7`, expected i64 at line 1 column 15"},
      {R"({"count":0.0001})",
       "invalid type: floating point `0.0001`, expected i64 at line 1 column 15"},
      {R"({"count":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 11"},
      {R"({"count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {R"({"count":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 29"},
      {R"({"count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 29"},
      {R"({"count":1e400})", "number out of range at line 1 column 14"},
      {R"({"count":01})", "invalid number at line 1 column 11"},
      {R"({"count":1.})", "invalid number at line 1 column 12"},
      {R"({"count":1e})", "invalid number at line 1 column 12"},
      {R"({"count":-})", "invalid number at line 1 column 11"},
      {R"({"count":-)", "EOF while parsing a value at line 1 column 10"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;

  // The magnitude is 2^63, one more than the largest positive value, so reading it as a signed
  // number and negating it afterwards would overflow.
  auto min =
      read_text<Sample>(R"({"id":"a","count":-9223372036854775808,"picks":[],"kind":"Alpha"})");
  ASSERT_TRUE(min) << min.error();
  EXPECT_EQ(min->count, INT64_MIN);
}

TEST(RecordReader, Enumerations) {
  // An enumeration is a name or a map of one name to null, so `{"split":null}` equals `"split"`.
  // Names match byte for byte, case and spaces included. A second key is refused right after the
  // first value, at column 21. The message joins two names with `or` and puts `one of` before
  // three.
  const Case cases[] = {
      {R"({"kind":"alpha"})",
       "unknown variant `alpha`, expected one of `Alpha`, `Beta`, `Gamma` at line 1 column 15"},
      {R"({"kind":" Alpha"})",
       "unknown variant ` Alpha`, expected one of `Alpha`, `Beta`, `Gamma` at line 1 column 16"},
      {R"({"mode":"Split"})",
       "unknown variant `Split`, expected `full` or `split` at line 1 column 15"},
      {R"({"mode":null})", "expected value at line 1 column 9"},
      {R"({"kind":5})", "expected value at line 1 column 9"},
      {R"({"kind":[]})", "expected value at line 1 column 9"},
      {R"({"mode":{"split":true}})",
       "invalid type: boolean `true`, expected unit at line 1 column 21"},
      {R"({"mode":{"split":null,"full":null}})", "expected value at line 1 column 21"},
      {R"({"mode":{"split":null)", "EOF while parsing an object at line 1 column 21"},
      {R"({"mode":{5:null}})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"({"mode":{}})", "expected value at line 1 column 10"},
      {R"({"mode":{"split"null}})", "expected `:` at line 1 column 17"},
      {R"({"mode":{"Split":null}})",
       "unknown variant `Split`, expected `full` or `split` at line 1 column 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;

  auto r = read_text<Sample>(
      R"({"id":"a","count":1,"picks":[],"kind":{ "Beta" : null },"mode":{"full":null},)"
      R"("extra":"Gamma"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, Kind::Beta);
  EXPECT_EQ(r->mode, Mode::Full);
  EXPECT_EQ(r->extra, Kind::Gamma);
}

TEST(RecordReader, VariantListForOneName) {
  EXPECT_EQ(read_text<Single>(R"("Only")").value(), Single::Only);
  EXPECT_EQ(read_text<Single>(R"("only")").error(),
            "unknown variant `only`, expected `Only` at line 1 column 6");
}

TEST(RecordReader, ArrayFormTakesDefaultsOnlyForDefaultedFields) {
  // The length in the message is the index of the first absent field without a default.
  // `["a",null,1]` has three elements; `enabled` and `mode` at 3 and 4 take their defaults,
  // `picks` at 5 has none, hence length 5. `note` is optional but not defaulted, so `["a"]` stops
  // at 1.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Sample with 9 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 9 elements at line 1 column 5"},
      {R"(["a",null,1])",
       "invalid length 5, expected struct Sample with 9 elements at line 1 column 12"},
      {R"(["a",null,1,true,"full",[],null,"Beta",null,0])",
       "trailing characters at line 1 column 45"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;

  auto r = read_text<Sample>(R"(["a",null,1,true,"full",[],null,"Beta",null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, Kind::Beta);
  EXPECT_EQ(r->mode, Mode::Full);
}

TEST(RecordReader, SyntaxErrors) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a" "count":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"picks":[{"mode":"full"} {"mode":"full"}]})", "expected `,` or `]` at line 1 column 27"},
      {R"({"picks":[{"mode":"full"},]})", "trailing comma at line 1 column 27"},
      {R"({"picks":[)", "EOF while parsing a list at line 1 column 10"},
      {R"({"id":"\x"})", "invalid escape at line 1 column 9"},
      {R"({"id":"\u12)", "EOF while parsing a string at line 1 column 11"},
      {R"({"id":"\u12"})", "invalid escape at line 1 column 13"},
      {R"({"id":"\u12G4"})", "invalid escape at line 1 column 13"},
      {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\ud800\n"})", "unexpected end of hex escape at line 1 column 15"},
      {R"({"id":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"id\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"\xFF\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"x\":\"\xFF\",\"id\":\"\xC3\"}", "invalid unicode code point at line 1 column 17"},
      {"{\"id\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {"{\"x\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"x\":1.\n}", "invalid number at line 2 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

TEST(RecordReader, OnlyWhiteSpaceMayFollow) {
  const std::string text = kMinimal;
  EXPECT_TRUE(read_text<Sample>(text + " \t\r\n"));
  EXPECT_EQ(error_of(text + "}"), "trailing characters at line 1 column 47");
  EXPECT_EQ(error_of(text + "\n" + text), "trailing characters at line 2 column 1");
}

TEST(RecordReader, NestingLimitIs127Levels) {
  // Builds `depth` lists inside each other, the innermost one empty.
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_TRUE(parse_value(nested(127)));
  // The column is that of the bracket that opens level 128.
  EXPECT_EQ(parse_value(nested(128)).error(), "recursion limit exceeded at line 1 column 128");
  // The record itself is the first level.
  const std::string deep = R"({"config":)" + nested(127) + "}";
  // `{"config":` takes 10 bytes and one level, so the 127th bracket, at column 137, opens level
  // 128.
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 137");
  // Skipped values are checked but not limited.
  const std::string skipped =
      R"({"pid":)" + nested(1000) + R"(,"id":"a","count":1,"picks":[],)" + R"("kind":"Alpha"})";
  EXPECT_TRUE(read_text<Sample>(skipped));
}

TEST(RecordReader, BytesMustBeUtf8InStrings) {
  EXPECT_EQ(read_bytes<std::string>("\"\xC3\xA9\"").value(), "\xC3\xA9");
  // C3 announces a two-byte character, but the closing quote follows it; columns count bytes, so
  // that quote is column 3.
  EXPECT_EQ(read_bytes<std::string>("\"\xC3\"").error(),
            "invalid unicode code point at line 1 column 3");
}

}  // namespace
}  // namespace kivo::json::testing
