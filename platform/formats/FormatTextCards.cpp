// vCard and iCalendar: both are content lines ("NAME;PARAM=VALUE:value") folded at 75
// bytes. vCard gives names to People and its names, organisations, titles, notes, e-mail
// addresses, telephone numbers and addresses to the text (vCard 2.1's quoted-printable and
// CHARSET parameters included, several cards a file); iCalendar gives the first event's
// summary as the title, its start as the date, organisers and attendees to People, and
// summaries, descriptions and locations to the text.
// Threads: any; each call works on its own state.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/FormatText.h"
#include "runtime/CDateTime.h"
#include "runtime/TextConversion.h"

namespace {

constexpr size_t kStopTestLines = 1024;

std::string Upper(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  return upper;
}

struct ContentLine {
  std::string name;  // upper case, without its group ("item1.EMAIL" is "EMAIL")
  std::vector<std::pair<std::string, std::string>> parameters;  // names in upper case
  std::string value;                                            // as in the file

  // A parameter's value; vCard 2.1's bare parameters ("QUOTED-PRINTABLE") come as a name
  // with an empty value.
  std::optional<std::string> Parameter(const std::string& wanted) const {
    for (const auto& [parameter, value] : parameters) {
      if (parameter == wanted) return value;
    }
    return std::nullopt;
  }
  bool QuotedPrintable() const {
    const std::optional<std::string> encoding = Parameter("ENCODING");
    return (encoding && Upper(*encoding) == "QUOTED-PRINTABLE") ||
           Parameter("QUOTED-PRINTABLE").has_value();
  }
  bool Binary() const {
    const std::optional<std::string> encoding = Parameter("ENCODING");
    return (encoding && (Upper(*encoding) == "B" || Upper(*encoding) == "BASE64")) ||
           Parameter("BASE64").has_value();
  }
};

// Splits a logical line into its name, parameters and value; false for a line without ':'.
bool ParseContentLine(std::string_view line, ContentLine& out) {
  size_t i = 0;
  bool quoted = false;
  size_t colon = std::string_view::npos;
  for (; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (!quoted && line[i] == ':') {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return false;
  const std::string_view head = line.substr(0, colon);
  out.value = std::string(line.substr(colon + 1));
  out.parameters.clear();
  size_t start = 0;
  bool first = true;
  quoted = false;
  for (size_t k = 0; k <= head.size(); ++k) {
    if (k < head.size() && head[k] == '"') quoted = !quoted;
    if (k < head.size() && (quoted || head[k] != ';')) continue;
    const std::string_view part = head.substr(start, k - start);
    start = k + 1;
    if (first) {
      const size_t dot = part.rfind('.');
      out.name = Upper(dot == std::string_view::npos ? part : part.substr(dot + 1));
      first = false;
      continue;
    }
    const size_t equals = part.find('=');
    std::string value(equals == std::string_view::npos ? "" : part.substr(equals + 1));
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    out.parameters.emplace_back(Upper(part.substr(0, equals)), std::move(value));
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodeQuotedPrintable(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '=' && i + 2 < value.size() && HexValue(value[i + 1]) >= 0 &&
        HexValue(value[i + 2]) >= 0) {
      out.push_back(char(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2])));
      i += 2;
    } else if (value[i] == '=' && i + 1 == value.size()) {
      // a soft line break left at the very end
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// The logical lines of a file: folded lines joined (a line that begins with a space or a
// tab goes on the one before), and a quoted-printable value that ends with '=' joined with
// the next line as vCard 2.1 writes it.
class LineReader {
 public:
  explicit LineReader(std::string_view bytes) : mRest(bytes) {}

  bool Next(ContentLine& line) {
    while (!mRest.empty()) {
      std::string logical(PhysicalLine());
      while (!mRest.empty() && (mRest[0] == ' ' || mRest[0] == '\t')) {
        logical.append(PhysicalLine().substr(1));
      }
      if (!ParseContentLine(logical, line)) continue;
      while (line.QuotedPrintable() && !line.value.empty() && line.value.back() == '=' &&
             !mRest.empty()) {
        line.value.pop_back();
        line.value.append(PhysicalLine());
      }
      return true;
    }
    return false;
  }

 private:
  std::string_view PhysicalLine() {
    const size_t end = mRest.find('\n');
    std::string_view line = mRest.substr(0, end);
    mRest.remove_prefix(end == std::string_view::npos ? mRest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::string_view mRest;
};

// A value's bytes as text: quoted-printable undone, then its CHARSET, else UTF-8 when it
// is, else Windows-1252 (what vCard 2.1 writers used without saying).
std::u16string ValueText(const ContentLine& line, std::string_view raw) {
  const std::string bytes = line.QuotedPrintable() ? DecodeQuotedPrintable(raw) : std::string(raw);
  std::u16string text;
  const std::optional<std::string> charset = line.Parameter("CHARSET");
  if (charset && KsDecodeTextAs(bytes, *charset, text)) return text;
  if (KsIsStrictUTF8(bytes)) return KsUTF8ToUTF16(bytes);
  KsDecodeTextAs(bytes, "CP1252", text);
  return text;
}

// Undoes the backslash escapes of vCard 3 and iCalendar (\n \N \, \; \\).
std::u16string Unescaped(std::u16string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\' && i + 1 < text.size()) {
      const char16_t next = text[++i];
      out.push_back(next == u'n' || next == u'N' ? u'\n' : next);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The components of a structured value (N, ADR, ORG), split at the semicolons that are not
// escaped, each unescaped.
std::vector<std::u16string> Components(const ContentLine& line) {
  const std::u16string text = ValueText(line, line.value);
  std::vector<std::u16string> components;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == u'\\') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] != u';') continue;
    components.push_back(KsTrimmed(Unescaped(std::u16string_view(text).substr(start, i - start))));
    start = i + 1;
  }
  return components;
}

std::u16string Joined(const std::vector<std::u16string>& parts, std::u16string_view separator) {
  std::u16string joined;
  for (const std::u16string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// Files saved as UTF-16 (some phones do) are read as UTF-8 lines.
std::string AsciiCompatible(std::string_view bytes) {
  if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") {
    return KsUTF16ToUTF8(KsDecodeText(bytes));
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return std::string(bytes);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// An iCalendar date or date-time (20261227, 20261227T103000, 20261227T103000Z) in seconds
// since 1970; one without Z (floating, or in a TZID zone) is taken as local time. 0 when it
// does not read.
int64_t ParseDateTime(std::string_view value) {
  const auto number = [&](size_t at, size_t length) -> int {
    int n = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (i >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i]))) return -1;
      n = n * 10 + (value[i] - '0');
    }
    return n;
  };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return 0;
  int hours = 0, minutes = 0, seconds = 0;
  if (value.size() > 8) {
    if (value[8] != 'T') return 0;
    hours = number(9, 2), minutes = number(11, 2), seconds = number(13, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 60) {
      return 0;
    }
  }
  if (value.size() > 15 && value[15] == 'Z') {
    return DaysFromCivil(year, month, day) * 86400 + hours * 3600 + minutes * 60 + seconds;
  }
  KsCalendarRecord record;
  record.year = year, record.month = month, record.dayOfMonth = day;
  record.hours = hours, record.minutes = minutes, record.seconds = seconds;
  try {
    return CDateTime::FromCalendar(record);
  } catch (...) {
    return 0;  // beyond what the system represents: no date rather than no document
  }
}

}  // namespace

void KsReadVCard(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  const std::string text = AsciiCompatible(bytes);
  LineReader reader(text);
  KsTextCollector collector(document);
  ContentLine line;
  bool hasFormattedName = false;
  std::u16string structuredName;
  size_t lines = 0;
  const auto endCard = [&] {
    if (!hasFormattedName && !structuredName.empty()) {
      KsAddListItem(document.people, structuredName);
      collector.Text(structuredName);
      collector.Break();
    }
    hasFormattedName = false;
    structuredName.clear();
    collector.Break();
  };
  while (reader.Next(line)) {
    if (++lines % kStopTestLines == 0 && !collector.Flush()) break;
    if (line.Binary()) continue;  // photos, sounds, keys
    const std::string& name = line.name;
    if (name == "BEGIN" || name == "END") {
      if (Upper(line.value) == "VCARD") endCard();
      continue;
    }
    std::u16string value;
    if (name == "FN") {
      value = KsTrimmed(Unescaped(ValueText(line, line.value)));
      KsAddListItem(document.people, value);
      hasFormattedName = hasFormattedName || !value.empty();
    } else if (name == "N") {
      // Family; Given; Additional; Prefixes; Suffixes, written as a person says it.
      std::vector<std::u16string> parts = Components(line);
      parts.resize(5);
      structuredName = Joined({parts[3], parts[1], parts[2], parts[0], parts[4]}, u" ");
    } else if (name == "ORG") {
      value = Joined(Components(line), u" ");
    } else if (name == "ADR") {
      value = Joined(Components(line), u", ");
    } else if (name == "TITLE" || name == "NOTE" || name == "EMAIL" || name == "TEL") {
      value = Unescaped(ValueText(line, line.value));
    }
    if (!value.empty()) {
      collector.Text(value);
      collector.Break();
    }
  }
  endCard();
  collector.Flush();
}

void KsReadICalendar(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  const std::string text = AsciiCompatible(bytes);
  LineReader reader(text);
  KsTextCollector collector(document);
  ContentLine line;
  std::vector<std::string> components;
  std::u16string firstSummary;
  std::vector<std::u16string> people;
  // The first event's depth in the components while it is open, 0 before and after it:
  // its own properties (not those of an alarm inside it) give the title and the date.
  size_t firstEvent = 0;
  bool firstEventDone = false;
  size_t lines = 0;
  while (reader.Next(line)) {
    if (++lines % kStopTestLines == 0 && !collector.Flush()) break;
    const std::string& name = line.name;
    if (name == "BEGIN") {
      if (components.size() >= size_t(document.limits.maxNesting)) {
        collector.Flush();
        throw KsFormatError{"iCalendar components nested deeper than " +
                            std::to_string(document.limits.maxNesting)};
      }
      components.push_back(Upper(line.value));
      if (components.back() == "VEVENT" && firstEvent == 0 && !firstEventDone) {
        firstEvent = components.size();
      }
      continue;
    }
    if (name == "END") {
      if (!components.empty()) {
        if (components.size() == firstEvent) {
          firstEvent = 0;
          firstEventDone = true;
        }
        components.pop_back();
      }
      collector.Break();
      continue;
    }
    const bool inFirstEvent = firstEvent != 0 && components.size() == firstEvent;
    // The time zone definitions' names and rules are no one's text.
    if (std::find(components.begin(), components.end(), "VTIMEZONE") != components.end()) {
      continue;
    }
    if (name == "SUMMARY" || name == "DESCRIPTION" || name == "LOCATION") {
      const std::u16string value = KsTrimmed(Unescaped(ValueText(line, line.value)));
      if (name == "SUMMARY") {
        if (inFirstEvent && document.title.empty()) document.title = KsFieldText(value);
        if (firstSummary.empty()) firstSummary = value;
      }
      collector.Text(value);
      collector.Break();
    } else if (name == "ORGANIZER" || name == "ATTENDEE") {
      if (const std::optional<std::string> cn = line.Parameter("CN")) {
        std::u16string person = KsTrimmed(ValueText(line, *cn));
        if (!person.empty() && std::find(people.begin(), people.end(), person) == people.end()) {
          KsAddListItem(document.people, person);
          people.push_back(std::move(person));
        }
      }
    } else if (name == "DTSTART" && inFirstEvent && document.date == 0) {
      document.date = ParseDateTime(KsUTF16ToUTF8(KsTrimmed(KsUTF8ToUTF16(line.value))));
    }
  }
  if (document.title.empty()) document.title = KsFieldText(firstSummary);
  collector.Flush();
}
