/*
 * Checks the two text codecs by known answers and by round trips. Base64 must refuse malformed
 * text by throwing, while the UTF-8 and UTF-16 conversions repair ill-formed input with U+FFFD.
 */
#include <gtest/gtest.h>

#include "base/HierarchicalException.h"
#include "runtime/Base64.h"
#include "runtime/TextConversion.h"

namespace {

TEST(Base64, RoundTripsAndMatchesKnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(KsBase64Encode(bytes), text);
    EXPECT_EQ(KsBase64Decode(text), bytes);
  }
  // Line breaks within and after the text are skipped.
  EXPECT_EQ(KsBase64Decode("Zm9v\nYmFy\r\n"), "foobar");
}

TEST(Base64, RejectsMalformedText) {
  // "Zh==" has the right length and padding, but h is 33, binary 100001, and its last four bits
  // belong to no byte; they must be zero, as in "Zg==".
  for (const char* bad : {"Zg=", "Zm9v!", "Zg==Zg==", "Z===", "Zh=="}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(KsBase64Decode(bad), HierarchicalException);
  }
}

TEST(TextConversion, RoundTripsIncludingOutsideTheBasicPlane) {
  const std::string samples[] = {
      "", "plain", "Zürich", "日本語", "emoji \xF0\x9F\x98\x80 end", "\xF4\x8F\xBF\xBF"};
  for (const auto& s : samples) {
    EXPECT_TRUE(KsIsValidUTF8(s));
    EXPECT_EQ(KsUTF16ToUTF8(KsUTF8ToUTF16(s)), s);
  }
  // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(KsUTF8ToUTF16("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
}

TEST(TextConversion, IllFormedInputBecomesReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                 // byte that never starts a sequence
      {"\xC3", "\xEF\xBF\xBD"},              // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD"},          // overlong slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},      // encoded surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const auto& [in, repaired] : cases) {
    EXPECT_FALSE(KsIsValidUTF8(in));
    // Each ill-formed sequence becomes one replacement character, even one of four bytes.
    EXPECT_EQ(KsRepairUTF8(in), repaired);
  }
  EXPECT_EQ(KsUTF16ToUTF8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
