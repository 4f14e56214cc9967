// Metadata fields and dates of the container readers.
#include "formats/FormatContainerFields.h"

#include <cctype>

#include "formats/FormatText.h"
#include "runtime/TextConversion.h"

namespace {

// The result is a view into the caller's bytes, valid only as long as they are. The cast matters
// because std::isspace is undefined for negative values, which UTF-8 bytes above 0x7F are where
// char is signed.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Reads exactly count digits at text[at...]; false when they are not there.
bool Digits(std::string_view text, size_t& at, size_t count, int64_t& value) {
  // at moves only once the whole group has been read, while value may already be overwritten when
  // this returns false.
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

// A mismatch leaves at where it was, so callers can also use this to probe for optional characters
// and ignore the result.
bool Expect(std::string_view text, size_t& at, char c) {
  if (at < text.size() && text[at] == c) {
    ++at;
    return true;
  }
  return false;
}

}  // namespace

void KsAddField(std::u16string& field, std::string_view utf8, std::u16string_view separator) {
  const std::string_view trimmed = Trim(utf8);
  if (trimmed.empty() || field.size() >= kKsMaxFieldUnits) return;
  std::u16string text = KsUTF8ToUTF16(std::string(trimmed));
  if (!field.empty()) field.append(separator);
  // The separator just appended may have reached or passed the limit; the min then makes room 0
  // instead of letting the unsigned subtraction wrap to a huge value.
  const size_t room = kKsMaxFieldUnits - std::min(field.size(), kKsMaxFieldUnits);
  if (text.size() > room) {
    size_t cut = room;
    // A cut right after a high surrogate would keep half a pair, so that unit goes too.
    if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    text.resize(cut);
  }
  field.append(text);
}

void KsSetFieldOnce(std::u16string& field, std::string_view utf8) {
  if (field.empty()) field = KsFieldText(KsUTF8ToUTF16(std::string(Trim(utf8))));
}

void KsAddListField(std::u16string& field, std::string_view utf8) {
  const std::string_view trimmed = Trim(utf8);
  if (!trimmed.empty()) KsAddListItem(field, KsUTF8ToUTF16(std::string(trimmed)));
}

int64_t KsUtcSeconds(int64_t year, int64_t month, int64_t day, int64_t hours, int64_t minutes,
                     int64_t seconds) {
  // Days from the civil date (Howard Hinnant's algorithm), exact for any year.
  year -= month <= 2;
  // Years count from March here, which puts the leap day last. Division truncates toward zero, so
  // negative years are shifted first: year -1 gives -400 / 400 = era -1.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // March counts as month 0 and January as 10: 1 January gives (153 * 10 + 2) / 5 = 306 days after
  // 1 March.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the day count from 1 March of year 0 to 1970-01-01, which therefore comes out as day
  // 0.
  const int64_t days = era * 146097 + dayOfEra - 719468;
  return days * 86400 + hours * 3600 + minutes * 60 + seconds;
}

int64_t KsParseIsoDate(std::string_view text) {
  text = Trim(text);
  size_t at = 0;
  int64_t year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0;
  if (!Digits(text, at, 4, year) || !Expect(text, at, '-') || !Digits(text, at, 2, month) ||
      !Expect(text, at, '-') || !Digits(text, at, 2, day)) {
    return 0;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  int64_t offset = 0;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    ++at;
    if (!Digits(text, at, 2, hours) || !Expect(text, at, ':') || !Digits(text, at, 2, minutes)) {
      return 0;
    }
    if (Expect(text, at, ':') && !Digits(text, at, 2, seconds)) return 0;
    if (Expect(text, at, '.') || Expect(text, at, ',')) {
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
    // Hour 24 and second 60 (a leap second) pass and simply carry into the next day or minute in
    // the sum.
    if (hours > 24 || minutes > 59 || seconds > 60) return 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      const int64_t sign = text[at] == '+' ? 1 : -1;
      ++at;
      int64_t offsetHours = 0, offsetMinutes = 0;
      if (!Digits(text, at, 2, offsetHours)) return 0;
      // The colon and the minutes are optional: "+01:00", "+0100" and "+01" all give 3600.
      Expect(text, at, ':');
      if (at < text.size() && !Digits(text, at, 2, offsetMinutes)) return 0;
      offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
    } else {
      Expect(text, at, 'Z');
    }
  }
  if (at != text.size()) return 0;
  // Local time east of UTC is ahead of it, so the offset is subtracted: 10:20:30+01:00 becomes
  // 09:20:30 UTC.
  return KsUtcSeconds(year, month, day, hours, minutes, seconds) - offset;
}
