// Formatters: sizes, percentages, counts, amounts and remaining times as the windows show
// them, in the default QLocale (grouping and decimal separators follow it). Texts come from
// the translation contexts "FileSizes" and "Durations"; a missing translation shows the
// English text.
#pragma once

#include <cstdint>

#include <QString>

// Sizes in B, kB, MB, GB and TB with base 1000: below 10 units one decimal, left out when it
// is zero; from 10 units up whole numbers with grouping. 9,999 bytes give "10 kB".
QString FileSizeString(uint64_t bytes);
// A fraction as a percentage with two decimals: 0.5 gives "50.00 %".
QString PercentString(double fraction);
// A count with grouping.
QString IntegerString(int64_t value);
// An amount in an ISO currency; a magnitude below 1e-7 is shown as zero, never as "-0".
QString CurrencyString(double amount, const QString& currencyCode);

// Durations in words: below 0 "Estimating…", 0 "Finishing…", then approximate texts up to
// months, and "Till the end of time…" from 12 months on. outerFormat (for example
// "%1 remaining") takes every text but those three.
QString DurationString(int64_t seconds, const QString& outerFormat = {});

// The remaining time of a piece of work from the fraction done and the time since it began.
class DurationEstimator {
 public:
  DurationEstimator() { Restart(); }
  void Restart();
  QString StringForValue(double fractionDone, const QString& outerFormat = {}) const;
  // The same with the seconds elapsed given.
  static QString StringForValue(double fractionDone, int64_t elapsedSeconds,
                                const QString& outerFormat = {});

 private:
  int64_t mStartTime = 0;  // seconds since the epoch
};
