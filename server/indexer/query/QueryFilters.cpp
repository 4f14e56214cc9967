// The result filters of a search: the copy in evaluation order and the engine's document
// filter callback (Start, Filter, Stop) that tests each document of a result list against
// them. What each kind tests and each operator means: docs/wire-format.md, "Search filters".
//
// Threads: indexer thread only; the engine calls back on the thread that runs the pass. The
// per-pass state (mFilterPass) lives from Start to Stop of one pass.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/IgnoreMask.h"
#include "engine/KestrunPattern.h"
#include "indexer/Indexer.h"
#include "runtime/CDateTime.h"
#include "runtime/TextConversion.h"

namespace {

using Outcome = KestrunPatternMatcher::Outcome;

constexpr char16_t kValueSeparator = 0x299A;  // between the values a capture group holds
constexpr int32_t kSpotlightKind = 50;
constexpr int32_t kItemTypeKind = 200;
// "N days ago" beyond a hundred thousand years means nothing and would overflow the
// calendar's day arithmetic.
constexpr long kMaxDays = 36500000;

// Addends of opposite sign cannot overflow, so the sign of b alone tells which end of the range
// was passed: a date near the maximum plus 86400 becomes the maximum instead of wrapping to a
// negative time.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// Subtracting a negative b can only overflow upwards, hence the sign test is the reverse of the
// one in SaturatingAdd.
int64_t SaturatingSubtract(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return difference;
}

bool IsTextKind(int32_t kind) { return kind < 100; }
// Each kind from 100 up except 200 counts as a date, so an unlisted one such as 150 still goes to
// DateFilter; kinds below 100, negative ones included, go to TextFilter.
bool IsDateKind(int32_t kind) { return kind >= 100 && kind != kItemTypeKind; }
bool IsPatternOperator(int32_t op) { return op == 4 || op == 9; }
// Text operators come in pairs five apart: 0-4 test, 5-9 negate the same test. Operators 4 and 9
// are the pair whose strings must stay unnormalised, because they are compiled as patterns.
bool IsNormalisedOperator(int32_t op) { return (op >= 0 && op <= 3) || (op >= 5 && op <= 8); }

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
bool EndsWith(const std::u16string& text, const std::u16string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::u16string Normalised(const std::u16string& text, int32_t ignoreMask) {
  return Kestrun::ApplyIgnoreMaskToString(text, uint32_t(ignoreMask), true);
}

// The parts of a path the name kinds test.
std::u16string FileName(const std::u16string& path) {
  // "/a/b.txt" gives "b.txt", a path without a slash gives itself, and one that ends in a slash
  // gives an empty name.
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}
// The "." that begins a name's extension: the last one, unless it begins the name.
size_t ExtensionDot(const std::u16string& name) {
  // "a.tar.gz" splits before "gz"; ".profile" has its only dot at 0 and so counts as having no
  // extension.
  const size_t dot = name.rfind(u'.');
  return dot == 0 ? std::u16string::npos : dot;
}
std::u16string ParentName(const std::u16string& path) {
  // "/a/b/c.txt" is cut to "/a/b", whose own file name is "b". For "/c.txt" the cut leaves nothing
  // and the result is empty.
  const size_t slash = path.rfind(u'/');
  return FileName(slash == std::u16string::npos ? path : path.substr(0, slash));
}

// The first weekday's range helpers work on local midnights.
int64_t LocalMidnight(KsCalendarRecord day, int32_t dayOffset) {
  // The offset moves the calendar day instead of adding 86400 seconds, because a local day can
  // last 23 or 25 hours. The day may leave the month (1 - 1 = 0), so this relies on FromCalendar
  // to carry it over.
  day.dayOfMonth += dayOffset;
  day.hours = day.minutes = day.seconds = 0;
  return CDateTime::FromCalendar(day);
}

// What Start prepares for one filter copy, in the copy's order.
struct PreparedFilter {
  std::vector<std::u16string> alternatives;               // normalised for operators 0-3 and 5-8
  std::vector<std::unique_ptr<KestrunPattern>> patterns;  // per alternative; null: no match
  std::shared_ptr<const CUnicodeMappingTable> table;      // operators 0 and 5
  // The captured-value operand, by result operator: R normalised (1-99 and the others),
  // the pattern (100-199), the numbers L and H (200-299), the date text (300-301, in
  // startText), the value unchanged (302-303), the two texts (304-305, when they exist).
  std::u16string value;
  std::unique_ptr<KestrunPattern> valuePattern;
  double low = 0.0;
  double high = 0.0;
  std::u16string startText;
  std::u16string endText;
  // Stays false when the value does not have the length of two texts; operators 304 and 305 then
  // fail for any captured value.
  bool hasRange = false;
};

}  // namespace

struct Indexer::FilterPass {
  // Entry i belongs to filter i of mFiltering.copy. The two are matched by index alone, so the
  // copy must keep its order while a pass lives.
  std::vector<PreparedFilter> filters;
  KestrunPatternMatcher matcher;
  // Read once by Start, so that all documents of a pass are measured against the same instant.
  int64_t now = 0;
  int32_t firstWeekday = 1;
  // [start, end) of today, yesterday, this week, the week before, this month, last month,
  // this year, last year: date operators 106 to 113.
  std::array<std::pair<int64_t, int64_t>, 8> ranges{};
};

namespace {

// One document's subjects, each read at most once for all the filters.
class DocumentTexts {
 public:
  // Keeps the path pointer without copying the text, so the record it points into must outlive
  // this object.
  DocumentTexts(Kestrun* engine, int32_t id, const char* path)
      : mEngine(engine), mId(id), mPath(path) {}

  const std::u16string& Path() {
    if (!mPath16) mPath16 = KsUTF8ToUTF16(mPath);
    return *mPath16;
  }

  // A kind without a case gets empty text, not an error; its filter is then tested against that
  // empty text.
  std::u16string Subject(int32_t kind) {
    switch (kind) {
      case 0:
        return Path();
      case 1:
        return FileName(Path());
      case 2: {
        const std::u16string name = FileName(Path());
        const size_t dot = ExtensionDot(name);
        return dot == std::u16string::npos ? name : name.substr(0, dot);
      }
      case 3: {
        const std::u16string name = FileName(Path());
        const size_t dot = ExtensionDot(name);
        return dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
      }
      case 4:
        return ParentName(Path());
      case 5:
        return Fields(0, 0);
      case 6:
        return Fields(1, 8);
      case 7:
        return Fields(0, 8);
      case 8:
        return Fields(6, 6);
      case 9:
        return Fields(3, 3);
      case 10:
        return Fields(4, 4);
      case 11:
        return Fields(7, 7);
      case 12:
        // The space keeps the last word of one field from running into the first of the other. It
        // is there even when both fields are empty.
        return Fields(2, 2) + u" " + Fields(5, 5);
      case kSpotlightKind:
        return Fields(8, 8);
      default:
        return {};
    }
  }

  // Kind 7's patterns run on UTF-8.
  const std::string& AllFieldsUTF8() {
    if (!mAll8) {
      // Created before the engine is asked, so that without an engine the cached result is simply
      // empty text.
      mAll8.emplace();
      if (mEngine != nullptr) mEngine->GetFieldsTextUTF8(mId, *mAll8, 0, -1, 0, 8);
    }
    return *mAll8;
  }

 private:
  const std::u16string& Fields(int32_t first, int32_t last) {
    // The key is unique because last stays below 16: fields 1 to 8 give 24, 0 to 8 give 8. A map
    // also keeps its elements in place when others are added, so a returned reference survives a
    // second Fields call in the same expression, as in kind 12.
    auto [at, added] = mFields.try_emplace(first * 16 + last);
    if (added && mEngine != nullptr) mEngine->GetFieldsText(mId, at->second, 0, -1, first, last);
    return at->second;
  }

  Kestrun* mEngine;
  int32_t mId;
  const char* mPath;
  std::optional<std::u16string> mPath16;
  std::map<int32_t, std::u16string> mFields;
  std::optional<std::string> mAll8;
};

// kFail is one vote that the AND or OR rule still combines; kReject ends the evaluation and drops
// the document under either rule.
enum class Verdict { kPass, kFail, kReject };

// What one filter says of a document; stopped: a pattern match in it hit the limits.
struct FilterResult {
  Verdict verdict = Verdict::kFail;
  bool stopped = false;
};

// Whether a captured value V passes the result test (values normalised before, but for
// the pattern operators).
bool ValuePasses(const Indexer::Filter& filter, const PreparedFilter& prepared,
                 KestrunPatternMatcher& matcher, const std::u16string& v, bool& stopped) {
  const int32_t op = filter.FilterRegexResultOperator;
  const std::u16string& r = prepared.value;
  switch (op) {
    case 0:
      return true;
    case 1:
      return v.find(r) != std::u16string::npos;
    case 2:
      return StartsWith(v, r);
    case 3:
      return EndsWith(v, r);
    case 4:
      return v == r;
    case 5:
      // An empty R is found in every text, so "does not contain" fails for it. The same holds for
      // operators 6 and 7, since every text begins and ends with nothing.
      return !r.empty() && v.find(r) == std::u16string::npos;
    case 6:
      return !StartsWith(v, r);
    case 7:
      return !EndsWith(v, r);
    case 8:
      return v != r;
    case 100:
    case 101: {
      // Starting from no match makes operator 100 fail and 101 pass when there is no pattern to
      // run. A stopped match, in contrast, fails both, because its answer is unknown.
      Outcome outcome = Outcome::kNoMatch;  // a value pattern that did not compile
      if (prepared.valuePattern) outcome = matcher.Match(*prepared.valuePattern, v);
      if (outcome == Outcome::kStopped) {
        stopped = true;
        return false;
      }
      return (outcome == Outcome::kMatch) == (op == 100);
    }
    case 200:
    case 201:
    case 202:
    case 203:
    case 204: {
      // Text that does not begin with a number reads as 0, so "abc" passes "less than 5".
      const double number = std::atof(KsUTF16ToUTF8(v).c_str());
      if (op == 200) return number == prepared.low;
      if (op == 201) return number != prepared.low;
      if (op == 202) return number > prepared.low;
      if (op == 203) return number < prepared.low;
      return prepared.low <= number && number <= prepared.high;
    }
    case 300:
      // Dates are compared as text, code unit by code unit. That gives time order only while both
      // sides have the same fixed-width layout with the largest unit first.
      return v > prepared.startText;
    case 301:
      return v < prepared.startText;
    case 302:
      return v < prepared.value;
    case 303:
      return v > prepared.value;
    case 304:
    case 305:
      // The end is exclusive: a value equal to endText is outside.
      return prepared.hasRange && prepared.startText <= v && v < prepared.endText;
    default:
      return false;
  }
}

// Kind 50's captured-value test of one match: some value of group 1 passes.
bool CapturedValuesPass(const Indexer::Filter& filter, const PreparedFilter& prepared,
                        KestrunPatternMatcher& matcher, const std::u16string& group,
                        bool& stopped) {
  // Patterns get the captured value as it was written; for the other operators the value is
  // normalised here.
  const int32_t op = filter.FilterRegexResultOperator;
  const bool normalise = op != 100 && op != 101;
  size_t position = 0;
  std::u16string value;
  while (Indexer::tokenizestring(group, kValueSeparator, position, value)) {
    if (normalise) value = Normalised(value, filter.FilterIgnoreMask);
    // One passing value is enough, for the negative operators too: with "a" and "b" captured and R
    // "a", operator 8 passes through "b". A stopped value does not end the loop, as a later one
    // may still pass.
    if (ValuePasses(filter, prepared, matcher, value, stopped)) return true;
  }
  return false;
}

FilterResult TextFilter(const Indexer::Filter& filter, PreparedFilter& prepared,
                        KestrunPatternMatcher& matcher, DocumentTexts& texts) {
  const int32_t op = filter.FilterOperator;
  if (op < 0 || op >= 10) return {Verdict::kReject, false};
  const bool negated = op >= 5;
  // Operator 7 becomes test 2, negated. The negation covers all alternatives together: the
  // document passes only if none of them matches.
  const int32_t test = negated ? op - 5 : op;
  FilterResult result;
  bool any = false;
  if (test == 4 && filter.FilterKind == 7) {
    const std::string& subject = texts.AllFieldsUTF8();
    for (const auto& pattern : prepared.patterns) {
      // A pattern that did not compile matches nothing, so if none compiled operator 4 fails and
      // operator 9 passes.
      if (!pattern) continue;
      const Outcome outcome = matcher.Match(*pattern, subject);
      // The loop goes on after a stopped match: a later pattern that does match still settles the
      // filter.
      if (outcome == Outcome::kStopped) result.stopped = true;
      if (outcome == Outcome::kMatch) {
        any = true;
        break;
      }
    }
  } else {
    const std::u16string subject = texts.Subject(filter.FilterKind);
    std::u16string normalised;
    // Only the prefix, suffix and equality tests need the subject normalised to agree with the
    // alternatives. The mapping table and the patterns receive it unchanged.
    if (test >= 1 && test <= 3) normalised = Normalised(subject, filter.FilterIgnoreMask);
    const bool capture =
        filter.FilterKind == kSpotlightKind && filter.FilterRegexResultOperator != 0;
    // Ends at the first alternative that matches; an alternative that fails only moves on to the
    // next.
    for (size_t i = 0; i < prepared.alternatives.size() && !any; ++i) {
      const std::u16string& alternative = prepared.alternatives[i];
      switch (test) {
        case 0:
          any = prepared.table->FindMappedText(subject, alternative);
          break;
        case 1:
          any = StartsWith(normalised, alternative);
          break;
        case 2:
          any = EndsWith(normalised, alternative);
          break;
        case 3:
          any = normalised == alternative;
          break;
        default: {
          // Start fills one pattern slot per alternative, null ones included, so the same index
          // serves both lists.
          if (i >= prepared.patterns.size() || !prepared.patterns[i]) break;
          KestrunPatternMatcher::Range group;
          const Outcome outcome = matcher.Match(*prepared.patterns[i], subject, &group);
          if (outcome == Outcome::kStopped) result.stopped = true;
          if (outcome != Outcome::kMatch) break;
          // Without a result operator the match itself is enough. With one, a match whose values
          // all fail counts as no match, and the next alternative is tried.
          any = !capture || CapturedValuesPass(filter, prepared, matcher,
                                               subject.substr(group.start, group.end - group.start),
                                               result.stopped);
        }
      }
    }
  }
  // A stopped match is no pass: it cannot pass the negation either.
  const bool passes = negated ? !any && !result.stopped : any;
  result.verdict = passes ? Verdict::kPass : Verdict::kFail;
  return result;
}

Verdict DateFilter(const Indexer::Filter& filter, const Indexer::FilterPass& pass, int64_t date) {
  const int32_t op = filter.FilterOperator;
  bool passes = false;
  switch (op) {
    case 100:
      // With now at 1000000 and an age of 86400 seconds, dates from 913600 on pass. Operator 101
      // is the exact complement, so each date passes one of the two.
      passes = date >= SaturatingSubtract(pass.now, filter.FilterAge);
      break;
    case 101:
      passes = date < SaturatingSubtract(pass.now, filter.FilterAge);
      break;
    case 102:
      passes = date < filter.FilterDate;
      break;
    case 103:
      passes = date >= filter.FilterDate;
      break;
    case 104:
      // Covers the 86400 seconds from FilterDate on, whatever the clock changes of that day; the
      // saturated sum keeps a very late date from wrapping to an end before its start.
      passes = filter.FilterDate <= date && date < SaturatingAdd(filter.FilterDate, 86400);
      break;
    case 105:
      passes = filter.FilterDateRangeStart <= date && date < filter.FilterDateRangeEnd;
      break;
    default:
      // Operators below 100 end up here as well and are rejected, so a text operator on a date
      // filter drops the document.
      if (op < 106 || op > 113) return Verdict::kReject;
      // Operator 108 reads entry 2, this week; the order in which Start fills the array is
      // therefore fixed by the operator numbers.
      const auto& [start, end] = pass.ranges[size_t(op - 106)];
      passes = start <= date && date < end;
  }
  return passes ? Verdict::kPass : Verdict::kFail;
}

// L, then H: the number after the one character that follows L (the largest double when
// nothing follows L).
void ReadBounds(const std::u16string& value, double& low, double& high) {
  // Must stay alive to the end of the function, because the end pointer walks through its buffer.
  const std::string text = KsUTF16ToUTF8(value);
  char* end = nullptr;
  // "5-10" reads 5, skips "-" and reads 10; "5--10" gives 5 and -10. An empty value gives 0 and
  // the largest double.
  low = std::strtod(text.c_str(), &end);
  if (*end == '\0') {
    high = std::numeric_limits<double>::max();
    return;
  }
  // The separator may be any character. A dash outside ASCII takes several bytes in UTF-8, and
  // stopping inside it would make the second number read as 0.
  ++end;
  while ((static_cast<unsigned char>(*end) & 0xC0) == 0x80) ++end;  // the rest of a UTF-8 char
  high = std::strtod(end, nullptr);
}

}  // namespace

void Indexer::CopyAndReorderFilters(const std::vector<Filter>& filters, std::vector<Filter>& copy,
                                    const std::vector<Query>& queries, std::vector<Query>& kept) {
  // The copy is rebuilt from nothing, while kept is only appended to and retains what the caller
  // had in it.
  copy.clear();
  const auto leftOut = [](const Filter& f) {
    // An empty string is a real question only for equality and its negation, operators 3 and 8.
    // Elsewhere the filter is dropped, so that under OR it cannot let every document in.
    if (IsTextKind(f.FilterKind) && f.FilterString.empty() && f.FilterOperator != 3 &&
        f.FilterOperator != 8) {
      return true;
    }
    const int32_t result = f.FilterRegexResultOperator;
    // The same idea for the captured value: 4 and 8 compare for equality, where an empty value is
    // meaningful. Operators from 300 up are kept even with an empty value.
    if (f.FilterKind == kSpotlightKind && f.FilterOperator == 4 && result >= 1 && result <= 299 &&
        result != 4 && result != 8 && f.FilterRegexResultValue.empty()) {
      return true;
    }
    return (f.FilterKind == 100 || f.FilterKind == 101) &&
           (f.FilterOperator == 100 || f.FilterOperator == 101) && f.FilterAge >= -4 &&
           f.FilterAge <= -1;
  };
  // The kinds that need no field text first: they are the cheap ones to decide by.
  const auto cheap = [](const Filter& f) {
    return (f.FilterKind >= 0 && f.FilterKind <= 4) || f.FilterKind >= 100;
  };
  // Each filter belongs to exactly one round, so none is copied twice, and within a round the
  // caller's order is kept. Evaluation stops at the first deciding filter, which often spares
  // reading field text.
  for (const bool firstRound : {true, false}) {
    for (const Filter& filter : filters) {
      if (cheap(filter) == firstRound && !leftOut(filter)) copy.push_back(filter);
    }
  }
  // A Spotlight pattern may name, in a comment, the query that found its documents.
  static const std::u16string kCommentStart = u"(?#";
  std::vector<std::u16string> comments;
  for (const Filter& filter : copy) {
    if (filter.FilterKind != kSpotlightKind || filter.FilterOperator != 4) continue;
    const std::u16string& text = filter.FilterString;
    // Only the first comment of a pattern counts: "(?#abc)x" yields "abc", and one that is never
    // closed yields nothing.
    const size_t start = text.size() > 2 ? text.find(kCommentStart) : std::u16string::npos;
    if (start == std::u16string::npos) continue;
    const size_t from = start + kCommentStart.size();
    const size_t end = text.find(u')', from);
    if (end != std::u16string::npos) comments.push_back(text.substr(from, end - from));
  }
  for (const Query& query : queries) {
    // Such a query is dropped unless its string equals one of the collected comments exactly. The
    // comments come from the filters that were kept, so a filter left out above no longer holds
    // its query.
    if (query.Fields == 256 && query.SearchOperator == 2 &&
        std::find(comments.begin(), comments.end(), query.String) == comments.end()) {
      continue;
    }
    kept.push_back(query);
  }
}

int32_t Indexer::tokenizestring(const std::u16string& text, const std::u16string& separator,
                                std::vector<std::u16string>& tokens) {
  tokens.clear();
  // An empty separator would be found at start again and again without moving on, and the loop
  // below would never end.
  if (separator.empty()) {
    tokens.push_back(text);
    return 1;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::u16string::npos) break;
    tokens.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // The rest after the last separator is a token even when empty: "a,,b" gives "a", "" and "b",
  // and empty text gives one empty token. The list therefore never comes back empty.
  tokens.push_back(text.substr(start));
  return int32_t(tokens.size());
}

bool Indexer::tokenizestring(const std::u16string& text, char16_t separator, size_t& position,
                             std::u16string& token) {
  // The caller starts position at 0 and passes it back unchanged. The last token leaves it at size
  // + 1, which ends the next call; a position equal to the size still yields the empty token after
  // a trailing separator.
  if (position > text.size()) return false;
  const size_t at = text.find(separator, position);
  const size_t end = at == std::u16string::npos ? text.size() : at;
  token = text.substr(position, end - position);
  position = end + 1;
  return true;
}

void Indexer::StartFilteringDocData(Kestrun*) {
  auto pass = std::make_shared<FilterPass>();
  pass->now = mFilterClock ? mFilterClock() : CDateTime::CurrentSeconds();
  bool calendar = false;
  for (const Filter& filter : mFiltering.copy) {
    // Added before any continue, so that filters which need no preparation also take a slot and
    // the indexes stay in step with the copy.
    PreparedFilter& prepared = pass->filters.emplace_back();
    const int32_t op = filter.FilterOperator;
    if (IsDateKind(filter.FilterKind) && op >= 106 && op <= 113) calendar = true;
    if (!IsTextKind(filter.FilterKind)) continue;
    tokenizestring(filter.FilterString, filter.FilterTokenSeparator, prepared.alternatives);
    if (IsNormalisedOperator(op)) {
      for (std::u16string& alternative : prepared.alternatives) {
        alternative = Normalised(alternative, filter.FilterIgnoreMask);
      }
      if (op == 0 || op == 5) {
        prepared.table =
            CTorva::MappingTableForExactStringIgnoreMask(uint32_t(filter.FilterIgnoreMask), true);
      }
      continue;
    }
    // Other operators on a text kind are left unprepared; TextFilter rejects the document before
    // it would use the missing parts.
    if (!IsPatternOperator(op)) continue;
    // Spotlight patterns are written by clients' own code, not typed with options.
    const uint32_t options =
        filter.FilterKind == kSpotlightKind ? 0 : uint32_t(filter.FilterRegexOptions);
    for (const std::u16string& alternative : prepared.alternatives) {
      // A pattern is compiled in the encoding of its subject, UTF-8 for kind 7 and UTF-16 for the
      // rest. A failed compilation still takes its place in the list.
      prepared.patterns.push_back(filter.FilterKind == 7
                                      ? KestrunPattern::Compile(KsUTF16ToUTF8(alternative), options)
                                      : KestrunPattern::Compile(alternative, options));
    }
    const int32_t result = filter.FilterRegexResultOperator;
    const std::u16string& value = filter.FilterRegexResultValue;
    if (result >= 100 && result <= 199) {
      prepared.valuePattern = KestrunPattern::Compile(value, uint32_t(filter.FilterRegexOptions));
    } else if (result >= 200 && result <= 299) {
      ReadBounds(value, prepared.low, prepared.high);
    } else if (result == 300 || result == 301) {
      // "7" gives the minute text of now minus 604800 seconds. Text without a number gives 0 days,
      // which is now itself.
      const long days =
          std::clamp(std::strtol(KsUTF16ToUTF8(value).c_str(), nullptr, 10), -kMaxDays, kMaxDays);
      prepared.startText =
          KsUTF8ToUTF16(KsUTCMinuteText(SaturatingSubtract(pass->now, int64_t(days) * 86400)));
    } else if (result == 302 || result == 303) {
      prepared.value = value;
    } else if (result == 304 || result == 305) {
      // 33 is two texts of 16 characters and one separator between them, so the second begins at
      // 17. Which character separates them is not checked.
      prepared.hasRange = value.size() == 33;
      if (prepared.hasRange) {
        prepared.startText = value.substr(0, 16);
        prepared.endText = value.substr(17, 16);
      }
    } else {
      prepared.value = Normalised(value, filter.FilterIgnoreMask);
    }
  }
  if (calendar) {
    pass->firstWeekday = CDateTime::FirstWeekday();  // reads the locale: only when needed
    const KsCalendarRecord today = CDateTime::ToCalendar(pass->now);
    // Days since the week began. If today is day 1 and weeks begin on day 2, this is (1 - 2 + 7) %
    // 7 = 6, so the week runs from six days ago to tomorrow's midnight; the 7 keeps the remainder
    // from going negative.
    const int32_t back = (today.dayOfWeek - pass->firstWeekday + 7) % 7;
    KsCalendarRecord month = today;
    // Set before the month is moved: from the 31st of March, one month back would otherwise name a
    // 31st of February. The year records are copied from this one and so begin on day 1 too.
    month.dayOfMonth = 1;
    KsCalendarRecord lastMonth = month;
    // January becomes month 0, and December becomes 13 in nextMonth; FromCalendar has to carry
    // both into the neighbouring year.
    lastMonth.month -= 1;
    KsCalendarRecord nextMonth = month;
    nextMonth.month += 1;
    KsCalendarRecord year = month;
    year.month = 1;
    KsCalendarRecord lastYear = year;
    lastYear.year -= 1;
    KsCalendarRecord nextYear = year;
    nextYear.year += 1;
    // Neighbouring periods share their boundary value, so with the end exclusive no instant falls
    // between yesterday and today or into both.
    pass->ranges = {{
        {LocalMidnight(today, 0), LocalMidnight(today, 1)},
        {LocalMidnight(today, -1), LocalMidnight(today, 0)},
        {LocalMidnight(today, -back), LocalMidnight(today, 7 - back)},
        {LocalMidnight(today, -back - 7), LocalMidnight(today, -back)},
        {LocalMidnight(month, 0), LocalMidnight(nextMonth, 0)},
        {LocalMidnight(lastMonth, 0), LocalMidnight(month, 0)},
        {LocalMidnight(year, 0), LocalMidnight(nextYear, 0)},
        {LocalMidnight(lastYear, 0), LocalMidnight(year, 0)},
    }};
  }
  // Stored only once complete, replacing whatever pass was there before.
  mFilterPass = std::move(pass);
}

bool Indexer::FilterDocData(Kestrun* engine, int32_t documentId, float rank, const void* data,
                            int32_t length) {
  // A callback that arrives without a Start begins the pass itself; that pass then lasts until
  // Stop.
  if (!mFilterPass) StartFilteringDocData(engine);
  FilterPass& pass = *mFilterPass;
  const DocDataRecord::View record = DecodeDocData(data, length);
  // The view's texts are NUL-terminated inside the record (or the static empty text).
  const char* path = record.path.data();
  const int64_t creationDate = record.creationDate;
  // A fourth date of 0 counts as absent and the modification date stands in for it.
  const int64_t fourthDate = record.fourthDate != 0 ? record.fourthDate : record.modificationDate;
  const int32_t itemType = record.itemType;
  const std::string& restriction = mFiltering.pathRestriction;
  // Checked ahead of the filters and outside their AND or OR, so a passing filter cannot bring
  // back a document outside the restriction. These documents have their own counter.
  if (!restriction.empty() &&
      std::string_view(path).compare(0, restriction.size(), restriction) != 0) {
    ++mFiltering.filteredOutByPath;
    return false;
  }

  const std::vector<Filter>& filters = mFiltering.copy;
  // AND starts from true and waits for a failure, OR starts from false and waits for a pass. With
  // no filters the document is listed under either.
  bool list = !mFiltering.orOperator || filters.empty();
  bool stopped = false;
  DocumentTexts texts(engine, documentId, path);
  // Bounded by both lists, so that a copy whose length changed after Start cannot lead to reading
  // past the prepared entries.
  const size_t count = std::min(filters.size(), pass.filters.size());
  for (size_t i = 0; i < count; ++i) {
    const Filter& filter = filters[i];
    FilterResult result;
    if (IsTextKind(filter.FilterKind)) {
      result = TextFilter(filter, pass.filters[i], pass.matcher, texts);
    } else if (filter.FilterKind == kItemTypeKind) {
      const bool passes = filter.FilterFileType == -1 || filter.FilterFileType == itemType;
      result.verdict = passes ? Verdict::kPass : Verdict::kFail;
    } else {
      // Kind 101 tests the creation date; all other date kinds share the fourth date.
      result.verdict =
          DateFilter(filter, pass, filter.FilterKind == 101 ? creationDate : fourthDate);
    }
    stopped = stopped || result.stopped;
    if (result.verdict == Verdict::kReject) {
      // Under OR an earlier pass would already have left the loop, so no listed document is taken
      // back here.
      list = false;
      break;
    }
    if (EvaluateFilterListResultForFilterResult(result.verdict == Verdict::kPass, list)) break;
  }
  // Counts documents, not matches: several stopped patterns in one document add 1, even if the
  // document is listed in the end.
  if (stopped) ++mFiltering.stoppedMatches;
  if (!list) return false;
  if (mFiltering.pendingReply != nullptr) AddToPendingReply(documentId, rank, data, length);
  return true;
}

// The clock reading and compiled patterns go with the pass; the next one must prepare them again
// from the current copy.
void Indexer::StopFilteringDocData(Kestrun*) { mFilterPass.reset(); }

// Returns true once the outcome is settled and no further filter can change it. listResult is
// written only then; until that point it keeps the starting value the caller gave it.
bool Indexer::EvaluateFilterListResultForFilterResult(bool result, bool& listResult) {
  if (mFiltering.orOperator) {
    if (!result) return false;
    listResult = true;
    return true;
  }
  if (result) return false;
  listResult = false;
  return true;
}
