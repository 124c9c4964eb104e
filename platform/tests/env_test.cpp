/*
 * Checks that what set_env stores comes back through get_env and get_env_utf8, and that an empty
 * variable differs from an unset one. get_env tells Unset, Set and NotUnicode apart, while
 * get_env_utf8 answers nullopt for both the first and the last. Variables belong to the whole
 * process, so each test has its own name and unsets it at the end.
 */
#include <gtest/gtest.h>

#include "kivo/platform/env.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace kivo::platform {
namespace {

TEST(Env, UnsetSetAndEmpty) {
  const char* name = "KIVO_PLATFORM_TEST_VAR";
  ASSERT_TRUE(unset_env(name));
  EXPECT_EQ(get_env(name).kind, EnvValue::Kind::Unset);
  EXPECT_EQ(get_env_utf8(name), std::nullopt);

  // The last character lies outside the BMP and takes a surrogate pair in UTF-16.
  const std::string value = "C:\\Program Files\\Kivo \xE6\x96\x87 \xF0\x9F\x98\x80";
  ASSERT_TRUE(set_env(name, value));
  EnvValue got = get_env(name);
  EXPECT_EQ(got.kind, EnvValue::Kind::Set);
  EXPECT_EQ(got.value, value);
  EXPECT_EQ(get_env_utf8(name), value);

  // Long values need a second try with a bigger buffer.
  const std::string long_value(5000, 'v');
  ASSERT_TRUE(set_env(name, long_value));
  EXPECT_EQ(get_env_utf8(name), long_value);

  ASSERT_TRUE(set_env(name, ""));
  EXPECT_EQ(get_env(name).kind, EnvValue::Kind::Set);
  EXPECT_EQ(get_env_utf8(name), "");

  ASSERT_TRUE(unset_env(name));
  EXPECT_EQ(get_env(name).kind, EnvValue::Kind::Unset);
  // '=' separates name from value, so no name may contain it.
  EXPECT_FALSE(set_env("BAD=NAME", "x"));
  EXPECT_EQ(get_env("").kind, EnvValue::Kind::Unset);
}

TEST(Env, ValueThatIsNotUnicode) {
  const char* name = "KIVO_PLATFORM_TEST_BAD";
#ifdef _WIN32
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  ASSERT_TRUE(SetEnvironmentVariableW(L"KIVO_PLATFORM_TEST_BAD", lone));
#else
  ASSERT_EQ(::setenv(name,
                     "a\xFF"
                     "b",
                     1),
            0);
#endif
  EnvValue got = get_env(name);
  EXPECT_EQ(got.kind, EnvValue::Kind::NotUnicode);
  EXPECT_EQ(got.value, "");
  EXPECT_EQ(get_env_utf8(name), std::nullopt);
  unset_env(name);
}

}  // namespace
}  // namespace kivo::platform
