/*
 * Turns numbers into display text by picking a band for the value, rounding within it and putting
 * the result into a translated pattern. DurationEstimator extrapolates the remaining seconds and
 * leaves the wording to DurationString. Bands are tested from small to large, so their order
 * matters.
 */
#include "ui/Formatters.h"

#include <chrono>
#include <cmath>

#include <QCoreApplication>
#include <QLocale>

namespace {

// The number goes in after translation, so a language can place the unit where it likes.
QString Unit(const char* key, const QString& number) {
  return QCoreApplication::translate("FileSizes", key).replace("%@", number);
}

// "0.#": one decimal, left out when it rounds to zero.
QString OneDecimal(double value) {
  // Rounding comes before the test for a whole number: 9.96 becomes 10.0 and shows as "10", while
  // 1.25 shows as 1.3.
  const double rounded = std::round(value * 10.0) / 10.0;
  if (rounded == std::floor(rounded)) return QLocale().toString(qlonglong(rounded));
  return QLocale().toString(rounded, 'f', 1);
}

// "#,##0".
QString Whole(double value) { return QLocale().toString(qlonglong(std::llround(value))); }

QString Words(const char* key) { return QCoreApplication::translate("Durations", key); }

// Replaces each "%ld" in turn by the next number.
QString Words(const char* key, std::initializer_list<int64_t> numbers) {
  // A translation with fewer placeholders than numbers simply drops the rest.
  QString text = Words(key);
  for (int64_t number : numbers) {
    const qsizetype at = text.indexOf("%ld");
    if (at < 0) break;
    text.replace(at, 3, QLocale().toString(qlonglong(number)));
  }
  return text;
}

// The formatters' rounding: half up (every value here is positive).
int64_t Rounded(double value) { return int64_t(std::floor(value + 0.5)); }

}  // namespace

QString FileSizeString(uint64_t bytes) {
  constexpr uint64_t b = 1000;
  if (bytes < b) return Unit("%@ B", Whole(double(bytes)));
  struct Band {
    uint64_t below;
    uint64_t divisor;
    const char* unit;
    bool decimal;
  };
  // The first band whose limit lies above the size wins: 1,234,567 bytes falls under 10 MB, is
  // divided by 1,000,000 and shows as "1.2 MB". Limits are compared before rounding, so 999,999
  // bytes stays in kB and shows as 1,000 kB.
  static const Band bands[] = {
      {10 * b, b, "%@ kB", true},
      {b * b, b, "%@ kB", false},
      {10 * b * b, b * b, "%@ MB", true},
      {b * b * b, b * b, "%@ MB", false},
      {10 * b * b * b, b * b * b, "%@ GB", true},
      {b * b * b * b, b * b * b, "%@ GB", false},
      {10 * b * b * b * b, b * b * b * b, "%@ TB", true},
  };
  for (const Band& band : bands) {
    if (bytes < band.below) {
      const double value = double(bytes) / double(band.divisor);
      return Unit(band.unit, band.decimal ? OneDecimal(value) : Whole(value));
    }
  }
  // There is no larger unit, so the number of TB just grows.
  return Unit("%@ TB", Whole(double(bytes) / double(b * b * b * b)));
}

QString PercentString(double fraction) {
  return QLocale().toString(fraction * 100.0, 'f', 2) + " %";
}

QString IntegerString(int64_t value) { return QLocale().toString(qlonglong(value)); }

QString CurrencyString(double amount, const QString& currencyCode) {
  // A sum like 0.1 + 0.2 - 0.3 leaves about 5.6e-17 instead of zero.
  if (std::fabs(amount) < 1e-7) amount = 0.0;
  return QLocale().toCurrencyString(amount, currencyCode);
}

QString DurationString(int64_t d, const QString& outerFormat) {
  if (d < 0) return Words("Estimating…");
  if (d == 0) return Words("Finishing…");
  QString text;
  // Each unit is rounded from the seconds on its own, not from the next smaller unit. At 91 s, m
  // is already 2, so the minute texts never say "1 minutes".
  const int64_t m = Rounded(double(d) / 60.0);
  const int64_t hours = Rounded(double(d) / 3600.0);
  const int64_t days = Rounded(double(d) / 86400.0);
  const int64_t months = Rounded(double(d) / 2592000.0);
  if (d <= 7) {
    text = Words("About 5 seconds");
  } else if (d <= 15) {
    text = Words("About 10 seconds");
  } else if (d <= 45) {
    text = Words("Less than a minute");
  } else if (d <= 90) {
    text = Words("About a minute");
  } else if (m <= 15) {
    text = Words("About %ld minutes", {m});
  } else if (m <= 57) {
    // To the nearest five minutes: 17 gives 15, 18 gives 20.
    text = Words("About %ld minutes", {Rounded(double(m) / 5.0) * 5});
  } else if (m <= 169) {
    // Covers 58 to 169 minutes, with the rest rounded to tens: 100 gives an hour and 40 minutes. A
    // rest that rounds to 60 carries into the hour, so 58 (h = 0, t = 6) becomes "About an hour";
    // h is therefore at least 1 below.
    int64_t h = m / 60;
    int64_t t = Rounded(double(m % 60) / 10.0);
    if (t == 6) {
      ++h;
      t = 0;
    }
    const int64_t k = 10 * t;
    if (h == 1)
      text = k == 0 ? Words("About an hour") : Words("About an hour and %ld minutes", {k});
    else
      text =
          k == 0 ? Words("About %ld hours", {h}) : Words("About %ld hours and %ld minutes", {h, k});
  } else if (hours <= 23) {
    text = Words("About %ld hours", {hours});
  } else if (days <= 1) {
    text = Words("About a day");
  } else if (days <= 29) {
    text = Words("About %ld days", {days});
  } else if (months <= 1) {
    text = Words("About a month");
  } else if (months <= 11) {
    text = Words("About %ld months", {months});
  } else {
    // Reached from 345 days on, where the months round to 12. Returns directly, so outerFormat is
    // not applied.
    return Words("Till the end of time…");
  }
  return outerFormat.isEmpty() ? text : outerFormat.arg(text);
}

// Wall-clock time: if the clock is set back, the elapsed time can turn negative, which the
// estimate treats as too early to tell.
void DurationEstimator::Restart() {
  mStartTime = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
}

QString DurationEstimator::StringForValue(double fractionDone, const QString& outerFormat) const {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return StringForValue(fractionDone, now - mStartTime, outerFormat);
}

// Assumes the work goes on at its average speed so far: a quarter done after 60 s gives 0.75 * 60
// / 0.25 = 180 s, "About 3 minutes". The too-early test comes first; it also keeps zero out of the
// division, and finished work still reads "Estimating…" within the first 5 s.
QString DurationEstimator::StringForValue(double f, int64_t e, const QString& outerFormat) {
  int64_t duration;
  // Too early to tell: in the first 5 s, and in the first 10 s while under 1 % is done.
  if (e < 5 || f <= 0.0 || (e < 10 && f < 0.01))
    duration = -1;
  else if (f >= 1.0)
    duration = 0;
  else
    duration = Rounded((1.0 - f) * double(e) / f);
  return DurationString(duration, outerFormat);
}
