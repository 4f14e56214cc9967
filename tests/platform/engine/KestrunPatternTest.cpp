// Client patterns: what compiles, the option bits, the newline conventions, capture group 1
// (also when it took no part), both widths, ill-formed subjects and a match that the
// limits stop.
#include "engine/KestrunPattern.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/TextConversion.h"

namespace {

using Outcome = KestrunPatternMatcher::Outcome;

// The string type passed chooses the width, and a refused pattern comes back as nullptr. The first
// two are valid text with bad syntax, an unclosed group and an unclosed class.
TEST(KestrunPatternTest, IllFormedOrInvalidPatternsDoNotCompile) {
  EXPECT_EQ(KestrunPattern::Compile(u"(", 0), nullptr);
  EXPECT_EQ(KestrunPattern::Compile(std::string("a["), 0), nullptr);
  // The UTF check is on: a lone surrogate or a broken UTF-8 sequence is refused.
  EXPECT_EQ(KestrunPattern::Compile(std::u16string(u"a") + char16_t(0xD800), 0), nullptr);
  // 0xC3 opens a two-byte sequence, and the string ends before the second byte.
  EXPECT_EQ(KestrunPattern::Compile(std::string("a\xC3"), 0), nullptr);
  ASSERT_NE(KestrunPattern::Compile(u"a", 0), nullptr);
  EXPECT_TRUE(KestrunPattern::Compile(u"a", 0)->IsUTF16());
  EXPECT_FALSE(KestrunPattern::Compile(std::string("a"), 0)->IsUTF16());
}

TEST(KestrunPatternTest, OptionBitsAndNewlineConventions) {
  const struct {
    const char* label;
    const char* pattern;
    uint32_t options;
    const char* subject;
    bool matches;
  } cases[] = {
      {"case matters", "REPORT", 0, "report", false},
      {"0x01 caseless", "REPORT", 0x01, "report", true},
      {"^ at the start only", "^b", 0, "a\nb", false},
      {"0x02 multiline", "^b", 0x02, "a\nb", true},
      {"multiline after CR (newline any)", "^b", 0x02, "a\rb", true},
      {"multiline after U+2028 (newline any)", "^b", 0x02, "a\u2028b", true},
      {"dot stops at a newline", "a.b", 0, "a\nb", false},
      {"0x04 dot matches all", "a.b", 0x04, "a\nb", true},
      {"\\w is ASCII", "^\\w+$", 0, "r\u00E9sum\u00E9", false},
      {"0x10 Unicode properties", "^\\w+$", 0x10, "r\u00E9sum\u00E9", true},
      {"\\R is any Unicode newline", "a\\Rb", 0, "a\u2029b", true},
      {"the pattern is UTF: one dot per character", "^.$", 0, "\u00E9", true},
      {"a character beyond the BMP is one", "^.$", 0, "\U0001F600", true},
      {"unknown bits are ignored", "a", 0xFFFFFF00, "a", true},
  };
  KestrunPatternMatcher matcher;
  for (const auto& c : cases) {
    const auto wide = KestrunPattern::Compile(KsUTF8ToUTF16(c.pattern), c.options);
    const auto narrow = KestrunPattern::Compile(std::string(c.pattern), c.options);
    // Unknown bits are no reason to refuse, so the row with 0xFFFFFF00 has to compile too.
    ASSERT_NE(wide, nullptr) << c.label;
    ASSERT_NE(narrow, nullptr) << c.label;
    const Outcome expected = c.matches ? Outcome::kMatch : Outcome::kNoMatch;
    // The ^.$ rows need UTF mode: U+00E9 is one unit here but two bytes in the 8-bit run, and
    // U+1F600 is two units here and four bytes there. A dot that took one code unit would leave $
    // unmet.
    EXPECT_EQ(matcher.Match(*wide, KsUTF8ToUTF16(c.subject)), expected) << c.label << " (16)";
    EXPECT_EQ(matcher.Match(*narrow, std::string(c.subject)), expected) << c.label << " (8)";
  }
}

TEST(KestrunPatternTest, CaptureGroupOneAsARange) {
  const struct {
    const char* label;
    const char16_t* pattern;
    uint32_t options;
    const char16_t* subject;
    // The range is half-open: in "ab x42 c" the digits stand at 4 and 5, which gives 4, 6.
    size_t start, end;
  } cases[] = {
      {"the group's text", u"x(\\d+)", 0, u"ab x42 c", 4, 6},
      {"ungreedy shortens it", u"<(.+)>", 0x08, u"<a><b>", 1, 2},
      {"greedy by default", u"<(.+)>", 0, u"<a><b>", 1, 5},
      {"a group that took no part", u"(z)?b", 0, u"abc", 0, 0},
      {"an alternative without the group", u"(a)|b", 0, u"b", 0, 0},
      {"no group at all", u"b", 0, u"abc", 0, 0},
      {"group 2 alone set", u"(q)?(b)", 0, u"b", 0, 0},
      {"an empty group", u"a()b", 0, u"xab", 2, 2},
  };
  KestrunPatternMatcher matcher;
  for (const auto& c : cases) {
    const auto pattern = KestrunPattern::Compile(std::u16string(c.pattern), c.options);
    ASSERT_NE(pattern, nullptr) << c.label;
    // No row expects 99, so a matcher that left the range untouched would fail even where 0, 0 is
    // expected.
    KestrunPatternMatcher::Range group{99, 99};
    EXPECT_EQ(matcher.Match(*pattern, std::u16string(c.subject), &group), Outcome::kMatch)
        << c.label;
    // A group 1 without text shows in two ways in PCRE2: for (a)|b the match returns a count of 1,
    // for (q)?(b) a count of 3 with group 1 marked unset. Both have to end as 0, 0.
    EXPECT_EQ(group.start, c.start) << c.label;
    EXPECT_EQ(group.end, c.end) << c.label;
  }
  // No match leaves the range empty too.
  const auto pattern = KestrunPattern::Compile(u"(x)", 0);
  KestrunPatternMatcher::Range group{5, 7};
  EXPECT_EQ(matcher.Match(*pattern, u"abc", &group), Outcome::kNoMatch);
  EXPECT_EQ(group.start, 0u);
  EXPECT_EQ(group.end, 0u);
}

TEST(KestrunPatternTest, AnotherWidthNeverMatches) {
  KestrunPatternMatcher matcher;
  const auto wide = KestrunPattern::Compile(u"a", 0);
  const auto narrow = KestrunPattern::Compile(std::string("a"), 0);
  // Pattern and subject are the same letter, so only the width keeps them apart, and the answer is
  // a plain kNoMatch.
  EXPECT_EQ(matcher.Match(*wide, std::string("a")), Outcome::kNoMatch);
  EXPECT_EQ(matcher.Match(*narrow, std::u16string(u"a")), Outcome::kNoMatch);
}

// Subjects are matched without the UTF check, so ill-formed ones are mended first.
TEST(KestrunPatternTest, IllFormedSubjectsMatchAsReplacementCharacters) {
  KestrunPatternMatcher matcher;
  const auto wide = KestrunPattern::Compile(u"a\uFFFDb", 0);
  const std::u16string lone = std::u16string(u"xa") + char16_t(0xDC00) + u"b";
  KestrunPatternMatcher::Range group;
  EXPECT_EQ(matcher.Match(*wide, lone, &group), Outcome::kMatch);
  // The anchors allow exactly one character between a and b, so the lone surrogate must become one
  // replacement character, neither dropped nor doubled.
  const auto dot = KestrunPattern::Compile(u"^x(.)(.)b$", 0);
  const std::u16string high = std::u16string(u"xa") + char16_t(0xD800) + u"b";
  EXPECT_EQ(matcher.Match(*dot, high, &group), Outcome::kMatch);
  EXPECT_EQ(group.start, 1u);
  EXPECT_EQ(group.end, 2u);
  // EF BF BD is U+FFFD in UTF-8. The literal is split because a hex escape would take the b as
  // another digit.
  const auto narrow = KestrunPattern::Compile(std::string("a\xEF\xBF\xBD"
                                                          "b"),
                                              0);
  EXPECT_EQ(matcher.Match(*narrow, std::string("a\xFF"
                                               "b")),
            Outcome::kMatch);
}

// The space keeps the y away from the run of x, so no match exists, but the ways to divide 30 x
// among the nested repeats grow exponentially. The limits end the search first, and kStopped tells
// that apart from a proven kNoMatch.
TEST(KestrunPatternTest, ABacktrackingPatternStopsAtTheLimits) {
  // A "y" must be in the subject, or PCRE2 answers no match before it tries anything.
  const std::string subject = std::string(30, 'x') + " y";
  KestrunPatternMatcher matcher;
  const auto wide = KestrunPattern::Compile(u"(x+x+)+y", 0);
  const auto narrow = KestrunPattern::Compile(std::string("(x+x+)+y"), 0);
  EXPECT_EQ(matcher.Match(*wide, KsUTF8ToUTF16(subject)), Outcome::kStopped);
  // Runs on the matcher that has just been stopped in the other width.
  EXPECT_EQ(matcher.Match(*narrow, subject), Outcome::kStopped);
  // The matcher stays usable.
  EXPECT_EQ(matcher.Match(*wide, std::u16string(u"xxy")), Outcome::kMatch);
}

}  // namespace
