// groupDigits: thousands separators for the benchmark log's counts.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "indexer/Indexer.h"

namespace {

// Runs groupDigits over a table of values and texts, then checks what the call returns and which
// bytes of the buffer it touches. The caller supplies the buffer, and the text comes back in it.
struct GroupCase {
  int64_t value;
  const char* text;
};

TEST(GroupDigits, WritesCommaBetweenGroupsOfThree) {
  const GroupCase cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {1001, "1,001"},  // inner groups keep their leading zeros
      {1000000, "1,000,000"},
      {1234567, "1,234,567"},
      {-1, "-1"},
      {-999, "-999"},
      {-1000, "-1,000"},
      {-1234567, "-1,234,567"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},  // has no positive counterpart
  };
  for (const GroupCase& c : cases) {
    // Room for the longest text and its NUL: INT64_MIN has 19 digits, 6 commas and a sign, 26
    // characters, plus 1.
    char buffer[27];
    EXPECT_STREQ(groupDigits(c.value, buffer), c.text) << c.value;
  }
}

TEST(GroupDigits, ReturnsTheBufferAndStaysWithinTwentySevenCharacters) {
  for (int64_t value : {INT64_MIN, INT64_MAX, int64_t(-1000), int64_t(0)}) {
    char buffer[40];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(groupDigits(value, buffer), buffer);
    const size_t length = std::strlen(buffer);
    EXPECT_LT(length, 27u) << value;  // with its NUL, fits the 27 characters callers give
    // Starts one past the NUL, which belongs to the text. From there the 'X' fill must be intact.
    for (size_t i = length + 1; i < sizeof buffer; ++i) {
      ASSERT_EQ(buffer[i], 'X') << "written past the text at " << i << " for " << value;
    }
  }
  char buffer[27];
  EXPECT_EQ(std::strlen(groupDigits(INT64_MIN, buffer)), 26u);
}

}  // namespace
