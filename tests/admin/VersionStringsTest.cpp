/*
 * Checks that version texts are split into numbers and a release cycle, that pre-releases are told
 * by their letters, and that the helper for regular expressions copes with no match and with a bad
 * pattern. The last test runs the build's own version through the same splitting.
 */
#include <gtest/gtest.h>

#include "app/VersionStrings.h"

namespace {

struct VersionCase {
  const char* version;
  int64_t major, minor, bugFix;
  const char* cycle;
  int64_t cycleRelease;
  bool preRelease;
};

// Missing numbers become 0 and a missing cycle is empty. The pre-release test looks for letters
// and not at the cycle, so "no digits" counts although its cycle is empty.
TEST(VersionStrings, SplitIntoTheirParts) {
  const VersionCase cases[] = {
      {"5.1.3b4", 5, 1, 3, "b", 4, true},
      {"5.1 beta 2", 5, 1, 0, "beta", 2, true},
      {"5.1", 5, 1, 0, "", 0, false},
      {"no digits", 0, 0, 0, "", 0, true},  // "d" of "digits"
      {"", 0, 0, 0, "", 0, false},
      {"6.0d1", 6, 0, 0, "d", 1, true},
      {"v12.34.56", 12, 34, 56, "", 0, false},
      {"7", 7, 0, 0, "", 0, false},
      {"2.0 final", 2, 0, 0, "final", 0, true},  // the "a" of "final"
  };
  for (const VersionCase& c : cases) {
    const VersionParts parts = SplitVersion(c.version);
    EXPECT_EQ(parts.major, c.major) << c.version;
    EXPECT_EQ(parts.minor, c.minor) << c.version;
    EXPECT_EQ(parts.bugFix, c.bugFix) << c.version;
    EXPECT_EQ(parts.cycle, c.cycle) << c.version;
    EXPECT_EQ(parts.cycleRelease, c.cycleRelease) << c.version;
    EXPECT_EQ(VersionIsPreRelease(c.version), c.preRelease) << c.version;
  }
}

// The three switches stand for b, a and d in that order, so "5.1d2" is refused when only the third
// is off.
TEST(VersionStrings, OnlyTheLettersAskedForCount) {
  EXPECT_FALSE(VersionIsPreRelease("5.1b2", false, true, true));
  EXPECT_TRUE(VersionIsPreRelease("5.1a2", false, true, false));
  EXPECT_FALSE(VersionIsPreRelease("5.1d2", true, true, false));
}

TEST(VersionStrings, FirstCaptureOfTheFirstMatch) {
  EXPECT_EQ(FirstCapture("x(\\d+)", "ax12bx34"), "12");
  EXPECT_EQ(FirstCapture("x(\\d+)", "none"), "");
  EXPECT_EQ(FirstCapture("x(\\d+", "x12"), "");  // does not compile: never matches
}

TEST(VersionStrings, TheApplicationVersionComesFromTheBuild) {
  const VersionParts parts = SplitVersion(ApplicationVersion());
  EXPECT_FALSE(ApplicationVersion().isEmpty());
  EXPECT_GE(parts.major, 1);
}

}  // namespace
