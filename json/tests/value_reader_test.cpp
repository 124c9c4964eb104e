// Records read from generic values (command arguments): the same rules without positions.
#include <gtest/gtest.h>

#include "test_records.hpp"

namespace kivo::json::testing {
namespace {

// Parses the text to a generic value first, so a row must be well-formed JSON and the error under
// test comes from `read_value`.
std::string error_of(const char* json) {
  auto r = read_value<Sample>(Value::parse(json));
  return r ? std::string("<read>") : r.error();
}

TEST(ValueRecordReader, ErrorsHaveNoPosition) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Values are checked before missing fields are looked for, so `{"kind":"beta"}` reports the
  // variant although `id` is missing too. An enumeration map needs exactly one key; none and two
  // give the same message. The length in an array error has two meanings: three elements give 5,
  // the index of `picks`, the first absent field without a default, whereas eleven elements give
  // 11, the full count.
  const Case cases[] = {
      {"{}", "missing field `id`"},
      {R"({"id":"a","count":1,"picks":[]})", "missing field `kind`"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"count":-1.5})", "invalid type: floating point `-1.5`, expected i64"},
      {R"({"count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"picks":[{"mode":"full","name":7}]})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"beta"})", "unknown variant `beta`, expected one of `Alpha`, `Beta`, `Gamma`"},
      {R"({"kind":{}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"Beta":null,"Gamma":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":{"Beta":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"kind":{"beta":null}})",
       "unknown variant `beta`, expected one of `Alpha`, `Beta`, `Gamma`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":null})", "invalid type: null, expected string or map"},
      {R"({"kind":["Beta"]})", "invalid type: sequence, expected string or map"},
      {R"(["a",null,1])", "invalid length 5, expected struct Sample with 9 elements"},
      {R"(["a",null,1,true,"full",[],null,"Beta",null,0,0])",
       "invalid length 11, expected fewer elements in array"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

TEST(ValueRecordReader, ReadsBothForms) {
  // `mode` is absent and takes its declared default `Split`; the unknown key `x` is ignored.
  auto r = read_value<Sample>(Value::parse(
      R"({"id":"a","count":1,"picks":[["split","n"]],"kind":{"Beta":null},"extra":null,"x":1})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, Kind::Beta);
  EXPECT_EQ(r->mode, Mode::Split);
  EXPECT_EQ(r->picks, (std::vector<Pick>{{Mode::Split, "n"}}));

  auto a = read_value<Sample>(Value::parse(R"(["a",null,1,true,"full",[],null,"Beta",null])"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->mode, Mode::Full);

  // These reads start at a bare string and a bare boolean, with no record around them.
  EXPECT_EQ(read_value<std::string>(Value(true)).error(),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(read_value<bool>(Value("x")).error(), "invalid type: string \"x\", expected a boolean");
}

}  // namespace
}  // namespace kivo::json::testing
