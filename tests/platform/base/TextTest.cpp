#include "base/Text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

TEST(TextTest, TrimDropsOnlyTheGivenBlanksAtBothEnds) {
  struct Case {
    std::string text;
    std::string_view blanks;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  a b  ", kKsAsciiSpace, "a b"},
      {"\t\n\v\f\r x \r\n", kKsAsciiSpace, "x"},
      {"", kKsAsciiSpace, ""},
      {" \t \n", kKsAsciiSpace, ""},
      {"inner  space", kKsAsciiSpace, "inner  space"},
      {" \tvalue\r\n ", " \t", "value\r\n"},  // a preferences line keeps \r and \n
      {"\r\n 42 \t", " \t\r\n", "42"},        // XML's blanks
      {"\v42\f", " \t\r\n", "\v42\f"},
      {std::string("\0x\0", 3), kKsAsciiSpace, std::string("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KsTrim(c.text, c.blanks), c.trimmed);
  }
}

TEST(TextTest, LogSafeTextCannotStartForgeOrHideALine) {
  struct Case {
    std::string text;
    KsLogSafeForm form;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text", {}, "plain text"},
      {"a\nb\r", {}, "a\\x0Ab\\x0D"},
      {std::string("nul\0x", 5), {}, "nul\\x00x"},
      {"del\x7F", {}, "del\\x7F"},
      {"caf\xC3\xA9 \"q\" \\", {}, "caf\xC3\xA9 \"q\" \\"},
      {"caf\xC3\xA9", {.escapeNonASCII = true}, "caf\\xC3\\xA9"},
      {"say \"hi\\\"", {.alsoEscaped = "\\\""}, "say \\x22hi\\x5C\\x22"},
      {"abcdef", {.maxShown = 4}, "abcd..."},
      {"abcd", {.maxShown = 4}, "abcd"},
      {"\x01\x02\x03", {.maxShown = 2}, "\\x01\\x02..."},
      {"host\r\nFAKE\x7F\xC3\xA9", {.replacement = '?'}, "host??FAKE?\xC3\xA9"},
      {"", {.maxShown = 3}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KsLogSafe(c.text, c.form), c.shown);
  }
}

TEST(TextTest, ParseNumberReadsTheWholeTextOrNothing) {
  struct Case {
    std::string text;
    std::optional<int32_t> asInt32;
    std::optional<uint32_t> asUInt32;
    std::optional<int64_t> asInt64;
  };
  const Case cases[] = {
      {"0", 0, 0u, 0},
      {"42", 42, 42u, 42},
      {"-7", -7, std::nullopt, -7},
      {"+7", std::nullopt, std::nullopt, std::nullopt},
      {"007", 7, 7u, 7},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"12ab", std::nullopt, std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"2147483647", INT32_MAX, 2147483647u, 2147483647},
      {"2147483648", std::nullopt, 2147483648u, 2147483648},
      {"-2147483648", INT32_MIN, std::nullopt, -2147483648LL},
      {"4294967296", std::nullopt, std::nullopt, 4294967296LL},
      {"9223372036854775807", std::nullopt, std::nullopt, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KsParseNumber<int32_t>(c.text), c.asInt32);
    EXPECT_EQ(KsParseNumber<uint32_t>(c.text), c.asUInt32);
    EXPECT_EQ(KsParseNumber<int64_t>(c.text), c.asInt64);
  }

  struct FloatCase {
    std::string text;
    std::optional<double> value;
  };
  const FloatCase floats[] = {
      {"1.5", 1.5},
      {"-0.25", -0.25},
      {"1e3", 1000.0},
      {"42", 42.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"+1.5", std::nullopt},
      {"1,5", std::nullopt},
      {" 1.5", std::nullopt},
      {"1e999", std::nullopt},
      {"", std::nullopt},
  };
  for (const FloatCase& c : floats) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KsParseNumber<double>(c.text), c.value);
  }
  const std::optional<double> nan = KsParseNumber<double>("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
