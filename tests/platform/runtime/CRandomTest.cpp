#include "runtime/CRandom.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace {

TEST(Random, BytesHaveTheAskedSizeAndDiffer) {
  for (size_t size : {size_t(0), size_t(1), size_t(1000)}) {
    EXPECT_EQ(CRandom::Bytes(size).size(), size);
  }
  EXPECT_NE(CRandom::Bytes(32), CRandom::Bytes(32));
  std::set<uint32_t> values;
  for (int i = 0; i < 100; ++i) values.insert(CRandom::UInt32());
  EXPECT_GT(values.size(), 90u);  // a repeat among 100 draws of 2^32 is rare, many are not
}

TEST(Random, AlphanumericStringsUseTheWholeAlphabetAndNothingElse) {
  EXPECT_EQ(CRandom::AlphanumericString(0), "");
  const std::string text = CRandom::AlphanumericString(62 * 200);
  ASSERT_EQ(text.size(), 62u * 200);
  std::set<char> seen(text.begin(), text.end());
  EXPECT_EQ(seen.size(), 62u);  // each character missing has odds of about e^-200
  for (char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
