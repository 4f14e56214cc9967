/*
 * Converts typed values to and from XML text, along two routes. On the tree route, templates join
 * a codec, which knows one value's text form, parsing and emptiness, with the functions that find,
 * add and fill elements; a macro then stamps out the named functions for each family. The other
 * route, XMLTextWriter, appends markup straight to mText without building nodes and counts open
 * elements in mDepth. Its caller must pair each Open with a Close of the same name, in nested
 * order, because no stack of names is kept. Both routes share the number and date formatting, so a
 * value has the same text on either.
 */
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/Text.h"
#include "runtime/Base64.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"
#include "xml/XMLInternal.h"

namespace XMLHelper {

using namespace Internal;

namespace {

// XML's own white space.
std::string_view Trimmed(std::string_view text) { return KsTrim(text, " \t\r\n"); }

// Leaves value as it was when the text is no number of its type.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  const std::optional<T> parsed = KsParseNumber<T>(Trimmed(text));
  if (!parsed) return false;
  value = *parsed;
  return true;
}

// The buffer is ample for 64-bit integers and for the shortest form of a double. Should to_chars
// fail, the result is an empty string.
template <typename T>
std::string FormatNumber(T value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, error == std::errc() ? end : buffer);
}

// Calendar conversions on the proleptic Gregorian calendar, valid for every int64_t
// count of days (after H. Hinnant's public-domain algorithms).
struct CivilDate {
  // Counted with a year 0 before year 1, and negative years before that.
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Works in years that start on 1 March, which puts the leap day at the very end of a year, and in
// eras of 400 years, which have 146097 days each. The first step moves day 0 from 1970-01-01 to
// 0000-03-01.
CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  // Rounds down for negative counts too, where plain division would round toward zero. Day -1
  // gives (-1 - 146096) / 146097 = -1, and so day 146096 of the era before.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. The era's last day, 146096, gives (146096 -
  // 100 + 4 - 1) / 365 = 399; without the corrections it would land in year 400.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March on have 153 days, which this line and the next use to find month and
  // day. Day 306 gives month (1530 + 2) / 153 = 10, and day 306 - 1532 / 5 + 1 = 1, which is 1
  // January.
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const int day = int(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = int(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The inverse of CivilFromDays, using the same March-based years and eras. For 1970-01-01 the year
// becomes 1969, so era 4, year 369 and day 306 of that year; 4 * 146097 + 135080 - 719468 = 0. The
// date is not checked here, so callers must pass one that exists.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The month must be 1 to 12, since it indexes the table. The century rule gives February 28 days
// in 1900 and 29 in 2000.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The ISO text of seconds into buffer; its length. Years of four digits, all but a few
// dates ever written, are put together digit by digit: printf costs more than the rest of a
// crawler's result.
size_t FormatDateTimeInto(char (&buffer)[64], int64_t seconds) {
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder, which is moved
  // into the previous day. Second -1 becomes day -1 and second 86399, or 1969-12-31T23:59:59Z.
  int64_t days = seconds / 86400;
  int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  const int hour = int(secondOfDay / 3600), minute = int(secondOfDay / 60 % 60),
            second = int(secondOfDay % 60);
  if (date.year >= 0 && date.year <= 9999) {
    // Takes values from 0 to 99 only; a larger one would not give two digits.
    const auto two = [&](size_t at, int value) {
      buffer[at] = char('0' + value / 10);
      buffer[at + 1] = char('0' + value % 10);
    };
    two(0, int(date.year / 100));
    two(2, int(date.year % 100));
    buffer[4] = '-';
    two(5, date.month);
    buffer[7] = '-';
    two(8, date.day);
    buffer[10] = 'T';
    two(11, hour);
    buffer[13] = ':';
    two(14, minute);
    buffer[16] = ':';
    two(17, second);
    buffer[19] = 'Z';
    // No terminating zero is written on this path, so callers must use the returned length.
    return 20;
  }
  // The sign is printed apart from the number, so that the padding counts digits alone: year -5
  // becomes -0005. Padding the signed number would give -005, which ParseISODateTime refuses for
  // having fewer than four digits.
  const int length = std::snprintf(buffer, sizeof buffer, "%s%04lld-%02d-%02dT%02d:%02d:%02dZ",
                                   date.year < 0 ? "-" : "",
                                   static_cast<long long>(date.year < 0 ? -date.year : date.year),
                                   date.month, date.day, hour, minute, second);
  // snprintf reports the length it wanted, which is cut here to what the buffer can hold.
  return length > 0 ? std::min(size_t(length), sizeof buffer - 1) : 0;
}

std::string FormatDateTime(int64_t seconds) {
  char buffer[64];
  return std::string(buffer, FormatDateTimeInto(buffer, seconds));
}

// Reads exactly count digits at text[pos].
bool ReadDigits(std::string_view text, size_t& pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Moves past c only when it is there, which also makes it usable for an optional character such as
// the sign of a year.
bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Accepts the one form that FormatDateTimeInto writes: UTC marked by a final Z, with no fraction
// and no other offset. The output is set only on success, which lets DateTimeCodec try another
// reading afterwards.
bool ParseISODateTime(std::string_view text, int64_t& seconds) {
  size_t pos = 0;
  const bool negativeYear = Expect(text, pos, '-');
  const size_t yearStart = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  const size_t yearDigits = pos - yearStart;
  // Twelve digits reach every year that 64-bit seconds can express, about 292 billion, and keep
  // the year and day arithmetic far from overflow. They also always fit int64_t, so from_chars
  // needs no check.
  if (yearDigits < 4 || yearDigits > 12) return false;
  int64_t year = 0;
  std::from_chars(text.data() + yearStart, text.data() + pos, year);
  if (negativeYear) year = -year;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The chain stops at the first mismatch, and the last test refuses anything after the Z.
  if (!Expect(text, pos, '-') || !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second) || !Expect(text, pos, 'Z') || pos != text.size()) {
    return false;
  }
  // The month is tested before DaysInMonth uses it as an index. A leap second, written as 60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  // Before 1970 the count is taken from the end of the day, so that the earliest
  // representable second does not overflow on the way.
  const int64_t days = DaysFromCivil(year, month, day);
  // For 1969-12-31T23:59:59Z, days is -1 and this is 86399, so the branch for early dates yields 0
  // * 86400 + (86399 - 86400) = -1.
  const int64_t secondOfDay = hour * 3600 + minute * 60 + second;
  int64_t result = 0;
  if (days < 0 ? __builtin_mul_overflow(days + 1, int64_t(86400), &result) ||
                     __builtin_add_overflow(result, secondOfDay - 86400, &result)
               : __builtin_mul_overflow(days, int64_t(86400), &result) ||
                     __builtin_add_overflow(result, secondOfDay, &result)) {
    return false;
  }
  seconds = result;
  return true;
}

// One codec per value family: its text form, its reading and its "empty" value.
struct IntCodec {
  using Type = int32_t;
  static std::string Format(Type v) { return FormatNumber(v); }
  static bool Parse(std::string_view t, Type& v) { return ParseNumber(t, v); }
  // Zero stands for absence: SetConditionalInt removes the element for it, and GetConditionalInt
  // gives zero back when the element is missing.
  static bool IsEmpty(Type v) { return v == 0; }
};

struct UIntCodec {
  using Type = uint32_t;
  static std::string Format(Type v) { return FormatNumber(v); }
  static bool Parse(std::string_view t, Type& v) { return ParseNumber(t, v); }
  static bool IsEmpty(Type v) { return v == 0; }
};

struct Int64Codec {
  using Type = int64_t;
  static std::string Format(Type v) { return FormatNumber(v); }
  static bool Parse(std::string_view t, Type& v) { return ParseNumber(t, v); }
  static bool IsEmpty(Type v) { return v == 0; }
};

struct FloatCodec {
  using Type = double;
  // std::to_chars gives the shortest text that reads back to the same double and ignores
  // the locale, so a settings file means the same on every machine.
  static std::string Format(Type v) { return FormatNumber(v); }
  static bool Parse(std::string_view t, Type& v) { return ParseNumber(t, v); }
  // Negative zero compares equal to 0.0 and so counts as empty, while NaN does not.
  static bool IsEmpty(Type v) { return v == 0.0; }
};

struct BoolCodec {
  using Type = bool;
  static std::string Format(Type v) { return v ? "true" : "false"; }
  static bool Parse(std::string_view t, Type& v) {
    t = Trimmed(t);
    // The longest accepted word, false, has five letters, so longer text is turned away before it
    // is copied.
    if (t.size() > 5) return false;
    std::string lower(t);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    if (lower == "true" || lower == "1" || lower == "yes") {
      v = true;
      return true;
    }
    if (lower == "false" || lower == "0" || lower == "no") {
      v = false;
      return true;
    }
    return false;
  }
  static bool IsEmpty(Type v) { return !v; }
};

// Text is taken as it stands, without trimming, since white space may be part of the value.
// Parsing cannot fail, so a getter returns false only when the element is missing.
struct StringCodec {
  using Type = std::string;
  static std::string Format(const Type& v) { return v; }
  static bool Parse(std::string_view t, Type& v) {
    v.assign(t);
    return true;
  }
  static bool IsEmpty(const Type& v) { return v.empty(); }
};

struct String16Codec {
  using Type = std::u16string;
  static std::string Format(const Type& v) { return KsUTF16ToUTF8(v); }
  static bool Parse(std::string_view t, Type& v) {
    v = KsUTF8ToUTF16(std::string(t));
    return true;
  }
  static bool IsEmpty(const Type& v) { return v.empty(); }
};

// Holds raw bytes in a std::string and carries them as Base64, so bytes that XML cannot hold
// survive.
struct DataCodec {
  using Type = std::string;
  static std::string Format(const Type& v) { return KsBase64Encode(v); }
  static bool Parse(std::string_view t, Type& v) {
    try {
      v = KsBase64Decode(std::string(Trimmed(t)));
      return true;
    } catch (const HierarchicalException& e) {
      // Text that is not Base64 reads as "no value", like an unreadable number.
      if (e.First().classCode != KsClassCode("base")) throw;
      return false;
    }
  }
  static bool IsEmpty(const Type& v) { return v.empty(); }
};

// Reads either the ISO form or a bare count of seconds: 1970-01-02T00:00:00Z and 86400 both give
// 86400. Zero is the empty value, so the conditional functions leave out the first second of 1970.
struct DateTimeCodec {
  using Type = int64_t;
  static std::string Format(Type v) { return FormatDateTime(v); }
  static bool Parse(std::string_view t, Type& v) {
    t = Trimmed(t);
    return ParseISODateTime(t, v) || ParseNumber(t, v);
  }
  static bool IsEmpty(Type v) { return v == 0; }
};

// Appends even if parent already has a child of that name. With a null parent the new element is
// standalone and belongs to the caller.
template <class Codec>
mxml_node_t* AddValue(mxml_node_t* parent, const char* name, const typename Codec::Type& v) {
  if (!name) Throw(kBadArgument, kWhenTree, 0, "an XML value element needs a name");
  mxml_node_t* element = AddElement(parent, name);
  SetNodeText(element, Codec::Format(v));
  return element;
}

// A null name means that parent itself is the value element. Otherwise the first child of that
// name is overwritten, and one is added if there is none.
template <class Codec>
mxml_node_t* SetValue(mxml_node_t* parent, const char* name, const typename Codec::Type& v) {
  mxml_node_t* element = name ? GetElement(parent, name) : parent;
  if (!element) return AddValue<Codec>(parent, name, v);
  SetNodeText(element, Codec::Format(v));
  return element;
}

// A null name reads parent itself. Parsing goes into a local first, so v keeps its old value, such
// as a preset default, when the element is missing or unreadable.
template <class Codec>
bool GetValue(mxml_node_t* parent, const char* name, typename Codec::Type& v) {
  mxml_node_t* element = name ? GetElement(parent, name) : parent;
  if (!element) return false;
  typename Codec::Type parsed{};
  // The codec sees a view of a temporary string that is gone after this statement, so Parse must
  // copy whatever it keeps.
  if (!Codec::Parse(NodeText(element), parsed)) return false;
  v = std::move(parsed);
  return true;
}

// Unlike GetValue, overwrites v with the type's empty value on failure, so no earlier content
// shows through.
template <class Codec>
bool GetConditionalValue(mxml_node_t* parent, const char* name, typename Codec::Type& v) {
  if (GetValue<Codec>(parent, name, v)) return true;
  v = typename Codec::Type{};
  return false;
}

template <class Codec>
mxml_node_t* AddConditionalValue(mxml_node_t* parent, const char* name,
                                 const typename Codec::Type& v) {
  // Tested before the value, so that a null name fails even when there is nothing to write.
  if (!name) Throw(kBadArgument, kWhenTree, 0, "an XML value element needs a name");
  return Codec::IsEmpty(v) ? nullptr : AddValue<Codec>(parent, name, v);
}

template <class Codec>
mxml_node_t* SetConditionalValue(mxml_node_t* parent, const char* name,
                                 const typename Codec::Type& v) {
  // SetValue would take a null name to mean parent itself, but leaving out an empty value means
  // deleting a named child, so a name is required here.
  if (!name) Throw(kBadArgument, kWhenTree, 0, "an XML value element needs a name");
  if (!Codec::IsEmpty(v)) return SetValue<Codec>(parent, name, v);
  // Goes for the first child of that name only, the same one SetValue would have overwritten.
  Delete(parent, name);
  return nullptr;
}

}  // namespace

// Family is pasted into both the function names and the codec's name, so a family needs a matching
// codec struct. InType is how a value is passed in, which lets strings go by reference.
#define KS_XML_DEFINE_FAMILY(Family, InType)                                                       \
  mxml_node_t* Add##Family(mxml_node_t* parent, const char* name, InType value) {                  \
    return AddValue<Family##Codec>(parent, name, value);                                           \
  }                                                                                                \
  mxml_node_t* Set##Family(mxml_node_t* parent, const char* name, InType value) {                  \
    return SetValue<Family##Codec>(parent, name, value);                                           \
  }                                                                                                \
  bool Get##Family(mxml_node_t* parent, const char* name, Family##Codec::Type& value) {            \
    return GetValue<Family##Codec>(parent, name, value);                                           \
  }                                                                                                \
  bool GetConditional##Family(mxml_node_t* parent, const char* name, Family##Codec::Type& value) { \
    return GetConditionalValue<Family##Codec>(parent, name, value);                                \
  }                                                                                                \
  mxml_node_t* AddConditional##Family(mxml_node_t* parent, const char* name, InType value) {       \
    return AddConditionalValue<Family##Codec>(parent, name, value);                                \
  }                                                                                                \
  mxml_node_t* SetConditional##Family(mxml_node_t* parent, const char* name, InType value) {       \
    return SetConditionalValue<Family##Codec>(parent, name, value);                                \
  }

// Families may share a C++ type and differ only in their text: Int64 and DateTime both take
// int64_t, String and Data both take std::string.
KS_XML_DEFINE_FAMILY(Int, int32_t)
KS_XML_DEFINE_FAMILY(UInt, uint32_t)
KS_XML_DEFINE_FAMILY(Int64, int64_t)
KS_XML_DEFINE_FAMILY(Float, double)
KS_XML_DEFINE_FAMILY(Bool, bool)
KS_XML_DEFINE_FAMILY(String, const std::string&)
KS_XML_DEFINE_FAMILY(String16, const std::u16string&)
KS_XML_DEFINE_FAMILY(Data, const std::string&)
KS_XML_DEFINE_FAMILY(DateTime, int64_t)

#undef KS_XML_DEFINE_FAMILY

// ---- XMLTextWriter -------------------------------------------------------------------------

namespace {

// Must run before the name is appended, because appending a null character pointer to a string is
// undefined.
void RequireWriterName(const char* name) {
  if (!name) Throw(kBadArgument, kWhenSave, 0, "an XML element needs a name");
}

}  // namespace

// The name goes out as given, without escaping, so it must already be a valid XML name.
void XMLTextWriter::Open(const char* name) {
  RequireWriterName(name);
  mText += '<';
  mText += name;
  mText += '>';
  ++mDepth;
}

void XMLTextWriter::Close(const char* name) {
  RequireWriterName(name);
  mText += "</";
  mText += name;
  mText += '>';
  // Lowered before EndedElement looks at it, so that closing the outermost element is seen as
  // depth 0 and gets its line feed.
  --mDepth;
  EndedElement();
}

// The tree's text puts a line feed after each element at the top.
void XMLTextWriter::EndedElement() {
  if (mDepth == 0) mText += '\n';
}

// Leaves mDepth alone, since the element opens and ends in one step.
void XMLTextWriter::Empty(const char* name) {
  RequireWriterName(name);
  mText += '<';
  mText += name;
  mText += " />";
  EndedElement();
}

void XMLTextWriter::AddText(const char* name, std::string_view text) {
  // Mirrors SetNodeText, which gives an element no child for empty text.
  if (text.empty()) return Empty(name);
  Open(name);
  AppendEscaped(text);
  Close(name);
}

// What XMLSafeText and then Mini-XML's writer make of text, in one pass over it: runs of
// ordinary bytes are copied whole.
void XMLTextWriter::AppendEscaped(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  // Plain ASCII, nearly every path, is valid UTF-8 without a copy to check.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Declared outside the block because text may be made to point into it and is read until the
  // end.
  std::string repaired;
  if (!ascii && !KsIsValidUTF8(std::string(text))) {
    repaired = KsRepairUTF8(std::string(text));
    text = repaired;
  }
  // Everything before run is already in mText, and the bytes from run up to i are ordinary ones
  // still waiting.
  size_t run = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::string_view replacement;
    size_t length = 1;
    if (byte == '&') {
      replacement = "&amp;";
    } else if (byte == '<') {
      replacement = "&lt;";
    } else if (byte == '>') {
      replacement = "&gt;";
    } else if (byte == '"') {
      replacement = "&quot;";
    } else if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      replacement = kReplacement;
    } else if (byte == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      // U+FFFE and U+FFFF are outside XML's character range.
      replacement = kReplacement;
      length = 3;
    } else {
      continue;
    }
    // For a&b, the stop at index 1 appends a and then the escape, and sets run to 2; the append
    // after the loop adds b.
    mText.append(text.data() + run, i - run);
    mText += replacement;
    // Steps over the rest of a three-byte character; for a single byte this adds nothing.
    i += length - 1;
    run = i + 1;
  }
  // The last run, which is the whole text when nothing had to be replaced.
  mText.append(text.data() + run, text.size() - run);
}

// The name is tested before the value, so a null name throws even when an empty value would write
// nothing. The formatted string is a temporary that lives until AddText returns.
#define KS_XML_DEFINE_WRITER(Family, InType)                                         \
  void XMLTextWriter::Add##Family(const char* name, InType value) {                  \
    RequireWriterName(name);                                                         \
    AddText(name, Family##Codec::Format(value));                                     \
  }                                                                                  \
  void XMLTextWriter::AddConditional##Family(const char* name, InType value) {       \
    RequireWriterName(name);                                                         \
    if (!Family##Codec::IsEmpty(value)) AddText(name, Family##Codec::Format(value)); \
  }

KS_XML_DEFINE_WRITER(UInt, uint32_t)
KS_XML_DEFINE_WRITER(Float, double)
KS_XML_DEFINE_WRITER(String16, const std::u16string&)
KS_XML_DEFINE_WRITER(Data, const std::string&)

#undef KS_XML_DEFINE_WRITER

// The families of every crawler result, written from a buffer on the stack: nothing is
// allocated for them, and their text needs no escape.
namespace {

// The view points into the caller's buffer and has no terminating zero, so the buffer must outlive
// it.
template <typename T>
std::string_view NumberText(char (&buffer)[64], T value) {
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string_view(buffer, size_t((error == std::errc() ? end : buffer) - buffer));
}

}  // namespace

// Appends text unescaped, so it may only be given text without markup or control characters, such
// as digits, true or an ISO date.
void XMLTextWriter::AddPlain(const char* name, std::string_view text) {
  Open(name);
  mText += text;
  Close(name);
}

// Zero is written out as 0 here; only AddConditionalInt leaves it out.
void XMLTextWriter::AddInt(const char* name, int32_t value) {
  char buffer[64];
  AddPlain(name, NumberText(buffer, value));
}

void XMLTextWriter::AddConditionalInt(const char* name, int32_t value) {
  RequireWriterName(name);
  if (value != 0) AddInt(name, value);
}

void XMLTextWriter::AddInt64(const char* name, int64_t value) {
  char buffer[64];
  AddPlain(name, NumberText(buffer, value));
}

void XMLTextWriter::AddConditionalInt64(const char* name, int64_t value) {
  RequireWriterName(name);
  if (value != 0) AddInt64(name, value);
}

void XMLTextWriter::AddBool(const char* name, bool value) {
  AddPlain(name, value ? "true" : "false");
}

// False is left out, which GetConditionalBool reads back as false from the missing element.
void XMLTextWriter::AddConditionalBool(const char* name, bool value) {
  RequireWriterName(name);
  if (value) AddBool(name, value);
}

void XMLTextWriter::AddDateTime(const char* name, int64_t value) {
  char buffer[64];
  // The length has to be passed along, because the formatter may leave the buffer without a
  // terminating zero.
  AddPlain(name, std::string_view(buffer, FormatDateTimeInto(buffer, value)));
}

void XMLTextWriter::AddConditionalDateTime(const char* name, int64_t value) {
  RequireWriterName(name);
  if (value != 0) AddDateTime(name, value);
}

// Strings are their own text form: no copy on the way.
void XMLTextWriter::AddString(const char* name, const std::string& value) {
  RequireWriterName(name);
  AddText(name, value);
}

// Only a string of length zero is left out; one made of blanks is written.
void XMLTextWriter::AddConditionalString(const char* name, const std::string& value) {
  RequireWriterName(name);
  if (!value.empty()) AddText(name, value);
}

}  // namespace XMLHelper
