/*
 * Compares the exact text of the size, number and duration formatters with tables of values close
 * to where the wording changes. Sizes count in thousands, durations are rounded more coarsely as
 * they grow, and the estimate turns a finished fraction and the elapsed seconds into such a
 * duration. Rows do not depend on each other.
 */
#include <gtest/gtest.h>

#include "ui/Formatters.h"

namespace {

struct SizeCase {
  uint64_t bytes;
  const char* text;
};

TEST(Formatters, FileSizesPickTheirBand) {
  // The unit is picked before rounding: 999999 bytes are 999.999 kB and show as 1,000 kB, not 1
  // MB. TB is the last unit, so larger values just gain digits. The one-decimal band drops a zero
  // decimal, hence "1 kB".
  const SizeCase cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1 kB"},
      {1536, "1.5 kB"},
      {9999, "10 kB"},  // rounded by the one-decimal band
      {10000, "10 kB"},
      {999999, "1,000 kB"},
      {123456789, "123 MB"},
      {4200000000ull, "4.2 GB"},
      {1000000000000ull, "1 TB"},
      {1000000000000000ull, "1,000 TB"},
      {UINT64_MAX, "18,446,744 TB"},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(FileSizeString(c.bytes), c.text) << c.bytes;
}

TEST(Formatters, PercentCountAndCurrency) {
  EXPECT_EQ(PercentString(0.5), "50.00 %");
  EXPECT_EQ(PercentString(0.12345), "12.35 %");
  EXPECT_EQ(IntegerString(1234567), "1,234,567");
  EXPECT_EQ(IntegerString(-42), "-42");
  // A tiny negative amount is zero, never "-$0.00".
  EXPECT_EQ(CurrencyString(-0.00000001, "USD"), CurrencyString(0.0, "USD"));
  EXPECT_FALSE(CurrencyString(-0.00000001, "EUR").contains('-'));
  // Amounts are compared with each other instead of with fixed text, so the layout of a currency
  // does not matter here.
  EXPECT_NE(CurrencyString(-2.5, "USD"), CurrencyString(2.5, "USD"));
}

struct DurationCase {
  int64_t seconds;
  const char* text;
};

TEST(Formatters, DurationsInWords) {
  // 1080 s are 18 minutes, to the nearest five 20. 3900 s are 65 minutes, whose last 5 go up to
  // 10. 10000000 s are about 116 days, 3.9 months of 30 days, so 4.
  const DurationCase cases[] = {
      {-1, "Estimating…"},
      {0, "Finishing…"},
      {1, "About 5 seconds"},
      {7, "About 5 seconds"},
      {8, "About 10 seconds"},
      {15, "About 10 seconds"},
      {16, "Less than a minute"},
      {45, "Less than a minute"},
      {46, "About a minute"},
      {90, "About a minute"},
      {120, "About 2 minutes"},
      {900, "About 15 minutes"},
      {1000, "About 15 minutes"},  // 17 minutes, in fives
      {1080, "About 20 minutes"},
      {3480, "About an hour"},  // 58 minutes
      {3900, "About an hour and 10 minutes"},
      {7140, "About 2 hours"},  // 119 minutes: the tens round up to the next hour
      {8400, "About 2 hours and 20 minutes"},
      {10200, "About 3 hours"},
      {82800, "About 23 hours"},
      {90000, "About a day"},
      {200000, "About 2 days"},
      {3000000, "About a month"},
      {10000000, "About 4 months"},
      {31104000, "Till the end of time…"},
  };
  for (const DurationCase& c : cases) EXPECT_EQ(DurationString(c.seconds), c.text) << c.seconds;
}

TEST(Formatters, OuterFormatLeavesTheThreeEndTextsAlone) {
  EXPECT_EQ(DurationString(120, "%1 remaining"), "About 2 minutes remaining");
  EXPECT_EQ(DurationString(-1, "%1 remaining"), "Estimating…");
  EXPECT_EQ(DurationString(0, "%1 remaining"), "Finishing…");
  EXPECT_EQ(DurationString(40000000, "%1 remaining"), "Till the end of time…");
}

struct EstimateCase {
  double fraction;
  int64_t elapsed;
  const char* text;
};

TEST(Formatters, RemainingTimeFromFractionAndElapsed) {
  // The rest is elapsed * (1 - fraction) / fraction: 40 * 0.2 / 0.8 gives 10 s, and 12 * 0.995 /
  // 0.005 gives 2388 s, about 40 minutes. A fraction of 0 or less never reaches the division, and
  // 1 or more counts as finished.
  const EstimateCase cases[] = {
      {0.8, 40, "About 10 seconds"},   {0.5, 3, "Estimating…"},  // too early for any fraction
      {0.0, 100, "Estimating…"},       {-0.5, 100, "Estimating…"},
      {0.005, 8, "Estimating…"},  // a tiny fraction early on
      {0.005, 12, "About 40 minutes"}, {1.0, 30, "Finishing…"},
      {1.5, 30, "Finishing…"},
  };
  for (const EstimateCase& c : cases)
    EXPECT_EQ(DurationEstimator::StringForValue(c.fraction, c.elapsed), c.text)
        << c.fraction << " after " << c.elapsed;
  // A fresh estimator has seen less than 5 s.
  EXPECT_EQ(DurationEstimator().StringForValue(0.9), "Estimating…");
}

}  // namespace
