// Query model and query building: the protocol's queries and filters read from a request
// element, and the translation of protocol queries into the engine's queries through the
// engine's search-string parser (the grammar: docs/engine.md, "Queries"; the protocol:
// docs/wire-format.md, "Search queries").
//
// Threads: the readers and SetDefaultWeights touch no state and run on any thread;
// BuildKSQuery runs on the indexer thread, which owns the log and the options it reads.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"

namespace {

constexpr int32_t kFieldCount = 9;
// Field order: content, file name, parent folder, people, keywords, other metadata, title,
// tags, Spotlight attributes. Names and titles weigh most, the folder and extras least.
constexpr std::array<float, kFieldCount> kDefaultWeights = {1, 8, 2, 4, 4, 2, 8, 8, 2};
constexpr int32_t kFileNameFieldOnly = 0x002;
constexpr int32_t kSpotlightFieldOnly = 0x100;

// The operators' names as the search log shows them, by SearchOperator.
constexpr std::array<const char*, 13> kOperatorNames = {
    "includesAllWords",
    "includesAnyWord",
    "includesExactPhrase",
    "doesNotIncludeWords",
    "searchPattern",
    "doesNotIncludeExactPhrase",
    "proximitySearch",
    "includesAnchoredExactString",
    "includesRegExp",
    "doesNotIncludeRegExp",
    "includesUnanchoredExactString",
    "doesNotIncludeUnanchoredExactString",
    "findAllDocuments",
};

enum Operator : int32_t {
  kAllWords = 0,
  kAnyWord = 1,
  kExactPhrase = 2,
  kNoneOfTheWords = 3,
  kSearchPattern = 4,
  kNotExactPhrase = 5,
  kProximity = 6,
  kAnchoredExactString = 7,
  kRegExp = 8,
  kNotRegExp = 9,
  kFindAll = 12,
};

// The option letters of an exact string, by ignore-mask bit, in the order they are written.
struct OptionLetter {
  uint32_t bit;
  char16_t letter;
};
constexpr OptionLetter kOptionLetters[] = {
    {Kestrun::kIgnoreCase, u'c'},          {Kestrun::kIgnoreDiacritics, u'd'},
    {Kestrun::kIgnorePunctuation, u'p'},   {Kestrun::kIgnoreBlankRuns, u'b'},
    {Kestrun::kIgnoreCompatibility, u'm'}, {Kestrun::kIgnoreKanaWidth, u'k'},
};

// Flag masks of the reshaping: what of the parser's flags an operator keeps.
constexpr uint32_t kKeep = Kestrun::kWordPrefix | Kestrun::kWordExactString;  // 0x21
constexpr uint32_t kKeepWithGroups =
    kKeep | Kestrun::kWordOpensGroup | Kestrun::kWordClosesGroup;      // 0x2d
constexpr uint32_t kKeepWithNegation = kKeep | Kestrun::kWordNegated;  // 0x23

const char* OperatorName(int32_t searchOperator) {
  if (searchOperator < 0 || searchOperator >= int32_t(kOperatorNames.size())) {
    return "unknownOperator";
  }
  return kOperatorNames[size_t(searchOperator)];
}

void AppendLogText(const Indexer::Query& query, std::string& logText) {
  logText += "[" + std::to_string(query.Fields) + "] [" + OperatorName(query.SearchOperator);
  if (query.SearchOperator == kProximity) {
    logText += " " + std::to_string(query.Proximity);
  } else if (query.SearchOperator == kAnchoredExactString) {
    logText += " " + std::to_string(query.ExactStringIgnoreMask);
  }
  // A find-all query's string plays no part; a client may fill it with anything.
  logText += "] [" +
             (query.SearchOperator == kFindAll ? std::string("***") : KsUTF16ToUTF8(query.String)) +
             "]; ";
}

// The default weights, then 0 for each field the query does not select.
void SetWeights(int32_t fields, Kestrun::Query& engineQuery) {
  const size_t first = engineQuery.weights.size();
  Indexer::SetDefaultWeights(engineQuery);
  for (int32_t field = 0; field < kFieldCount; ++field) {
    if ((uint32_t(fields) & (1u << field)) == 0) engineQuery.weights[first + size_t(field)] = 0;
  }
}

// Whether the last character of pattern is a "$" that anchors the end: one escaped by an
// odd number of backslashes is a literal dollar sign.
bool EndsWithEndAnchor(const std::u16string& pattern) {
  if (pattern.empty() || pattern.back() != u'$') return false;
  size_t backslashes = 0;
  for (size_t i = pattern.size() - 1; i > 0 && pattern[i - 1] == u'\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

// Whether the engine's parser reads String as one pattern: every delimiter in it is
// written as its hexadecimal escape so that it cannot end the pattern early.
bool RegExpParses(const std::u16string& pattern) {
  const char16_t delimiter = Kestrun::sRegExpSearchStringDelimiter;
  static constexpr char16_t kHexDigits[] = u"0123456789abcdef";
  const std::u16string escaped = {u'\\', u'x', kHexDigits[(delimiter >> 4) & 0xf],
                                  kHexDigits[delimiter & 0xf]};
  std::u16string text(1, delimiter);
  for (char16_t c : pattern) {
    if (c == delimiter) {
      text += escaped;
    } else {
      text += c;
    }
  }
  text += delimiter;
  std::vector<Kestrun::SearchWord> words;
  std::vector<std::u16string> strings;
  bool parseError = false;
  Kestrun::ParseSearchString(text, words, strings, parseError);
  return !parseError;
}

Kestrun::Query RegExpQuery(const Indexer::Query& query) {
  Kestrun::Query engineQuery;
  Kestrun::SearchWord word;
  word.flags = 0;
  word.firstDistance = -1;
  word.distance = -1;
  word.regExp = query.String;
  word.negated = query.SearchOperator == kNotRegExp;
  SetWeights(query.Fields, engineQuery);
  // A file name is searched with its split words behind U+2016; an expression anchored at
  // the end of the name must still match when they follow it.
  if (query.Fields == kFileNameFieldOnly && EndsWithEndAnchor(word.regExp)) {
    word.regExp.pop_back();
    word.regExp += u"(\u2016.*)?$";
  }
  engineQuery.words.push_back(std::move(word));
  return engineQuery;
}

Kestrun::Query FindAllQuery() {
  Kestrun::Query engineQuery;
  Kestrun::SearchWord word;
  word.text = u"doesnotmatter";
  word.flags = Kestrun::kWordMatchAll;
  word.firstDistance = -1;
  word.distance = -1;
  engineQuery.words.push_back(std::move(word));
  Indexer::SetDefaultWeights(engineQuery);
  return engineQuery;
}

// The anchored exact string of operator 7 in the grammar: its option letters, then String
// with each backquote doubled, which is how the grammar writes a backquote inside one.
std::u16string AnchoredExactString(const Indexer::Query& query) {
  const char16_t delimiter = Kestrun::sAnchoredExactStringSearchStringDelimiter;
  std::u16string text(1, delimiter);
  text += Kestrun::sExactStringOptionsSearchStringStartDelimiter;
  for (const OptionLetter& option : kOptionLetters) {
    if ((uint32_t(query.ExactStringIgnoreMask) & option.bit) != 0) text += option.letter;
  }
  text += Kestrun::sExactStringOptionsSearchStringStopDelimiter;
  for (char16_t c : query.String) {
    text += c;
    if (c == delimiter) text += delimiter;
  }
  text += delimiter;
  return text;
}

// Operator 1: every word after the first is or-ed with what comes before it, except the
// words of an explicit group, which stay one item.
void ReshapeAnyWord(std::vector<Kestrun::SearchWord>& words) {
  bool inGroup = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t f = words[i].flags;
    const bool inside = inGroup;
    if (inGroup) {
      if ((f & Kestrun::kWordClosesGroup) != 0) inGroup = false;
    } else if ((f & Kestrun::kWordOpensGroup) != 0 && (f & Kestrun::kWordClosesGroup) == 0) {
      inGroup = true;
    }
    words[i].flags = f & kKeepWithGroups;
    if (i > 0 && !inside) words[i].flags |= Kestrun::kWordOr;
  }
}

// Operators 2 and 5: all the words one phrase, opened by opener (plain or negated).
void ReshapePhrase(std::vector<Kestrun::SearchWord>& words, uint32_t opener, uint32_t single) {
  const size_t n = words.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = words[i].flags & kKeep;
    if (n == 1) {
      words[i].flags = single | k;
    } else if (i == 0) {
      words[i].flags = opener | k;
    } else if (i == n - 1) {
      words[i].flags = Kestrun::kWordClosesGroup | k;
    } else {
      words[i].flags = k;
    }
  }
}

// Operator 6. Without explicit groups all the words form one proximity group; with them,
// every group and every other word is an item of its own within the proximity.
void ReshapeProximity(std::vector<Kestrun::SearchWord>& words, int32_t proximity) {
  bool explicitGroups = false;
  for (const Kestrun::SearchWord& word : words) {
    if ((word.flags & (Kestrun::kWordOpensGroup | Kestrun::kWordOpensNegatedGroup)) != 0) {
      explicitGroups = true;
    }
  }
  const size_t n = words.size();
  if (!explicitGroups) {
    for (size_t i = 0; i < n; ++i) {
      uint32_t f = words[i].flags & kKeepWithNegation;
      if (i == 0) {
        f |= Kestrun::kWordOpensGroup;
        words[i].firstDistance = proximity;
      } else if (i == n - 1) {
        f |= Kestrun::kWordClosesGroup;
      }
      words[i].flags = f;
    }
    return;
  }
  bool inNegatedGroup = false;
  bool inPlainGroup = false;
  for (Kestrun::SearchWord& word : words) {
    word.distance = proximity;
    const uint32_t f = word.flags;
    const bool closes = (f & Kestrun::kWordClosesGroup) != 0;
    if (inNegatedGroup) {
      if (closes) inNegatedGroup = false;
    } else if (inPlainGroup) {
      word.flags = f & kKeepWithGroups;
      if (closes) inPlainGroup = false;
    } else if ((f & Kestrun::kWordOpensNegatedGroup) != 0) {
      inNegatedGroup = !closes;
    } else if ((f & Kestrun::kWordOpensGroup) != 0 && (f & Kestrun::kWordNegated) == 0) {
      word.flags = f & kKeepWithGroups;
      inPlainGroup = !closes;
    } else {
      const uint32_t opener = (f & Kestrun::kWordNegated) != 0 ? Kestrun::kWordOpensNegatedGroup
                                                               : Kestrun::kWordOpensGroup;
      word.flags = opener | Kestrun::kWordClosesGroup | (f & kKeep);
    }
  }
}

void Reshape(int32_t searchOperator, int32_t proximity, std::vector<Kestrun::SearchWord>& words) {
  if (words.empty()) return;
  switch (searchOperator) {
    case kAllWords:
      for (Kestrun::SearchWord& word : words) word.flags &= kKeepWithGroups;
      break;
    case kAnyWord:
      ReshapeAnyWord(words);
      break;
    case kExactPhrase:
      ReshapePhrase(words, Kestrun::kWordOpensGroup, 0);
      break;
    case kNoneOfTheWords:
      for (Kestrun::SearchWord& word : words) {
        word.flags = Kestrun::kWordNegated | (word.flags & kKeep);
      }
      break;
    case kNotExactPhrase:
      ReshapePhrase(words, Kestrun::kWordOpensNegatedGroup, Kestrun::kWordNegated);
      break;
    case kProximity:
      ReshapeProximity(words, proximity);
      break;
    default:  // the search pattern, the exact strings and unknown operators: as parsed
      break;
  }
}

}  // namespace

void Indexer::GetQuery(mxml_node_t* element, std::vector<Query>& queries) {
  for (mxml_node_t* child = XMLHelper::GetElement(element, "Query"); child != nullptr;
       child = XMLHelper::GetNextTwinElement(child)) {
    Query query;
    XMLHelper::GetString16(child, "String", query.String);
    XMLHelper::GetInt(child, "Fields", query.Fields);
    XMLHelper::GetInt(child, "SearchOperator", query.SearchOperator);
    XMLHelper::GetInt(child, "Proximity", query.Proximity);
    XMLHelper::GetInt(child, "ExactStringIgnoreMask", query.ExactStringIgnoreMask);
    queries.push_back(std::move(query));
  }
}

void Indexer::GetFilter(mxml_node_t* element, std::vector<Filter>& filters) {
  for (mxml_node_t* child = XMLHelper::GetElement(element, "Filter"); child != nullptr;
       child = XMLHelper::GetNextTwinElement(child)) {
    Filter filter;
    XMLHelper::GetInt(child, "FilterKind", filter.FilterKind);
    XMLHelper::GetInt(child, "FilterOperator", filter.FilterOperator);
    XMLHelper::GetInt(child, "FilterIgnoreMask", filter.FilterIgnoreMask);
    XMLHelper::GetInt(child, "FilterRegexOptions", filter.FilterRegexOptions);
    XMLHelper::GetInt(child, "FilterRegexResultOperator", filter.FilterRegexResultOperator);
    XMLHelper::GetString16(child, "FilterRegexResultValue", filter.FilterRegexResultValue);
    XMLHelper::GetString16(child, "FilterString", filter.FilterString);
    XMLHelper::GetString16(child, "FilterTokenSeparator", filter.FilterTokenSeparator);
    XMLHelper::GetInt(child, "FilterAge", filter.FilterAge);
    XMLHelper::GetInt64(child, "FilterDate", filter.FilterDate);
    XMLHelper::GetInt64(child, "FilterDateRangeStart", filter.FilterDateRangeStart);
    XMLHelper::GetInt64(child, "FilterDateRangeEnd", filter.FilterDateRangeEnd);
    XMLHelper::GetInt(child, "FilterFileType", filter.FilterFileType);
    filters.push_back(std::move(filter));
  }
}

void Indexer::SetDefaultWeights(Kestrun::Query& query) {
  query.weights.insert(query.weights.end(), kDefaultWeights.begin(), kDefaultWeights.end());
}

void Indexer::BuildKSQuery(const std::vector<Query>& queries, std::vector<Kestrun::Query>& out,
                           int32_t& error, std::string& logText) const {
  error = 0;
  const bool logQueries = mLogQuery || indexer_log::Enabled(mLog, indexer_log::kQueries);
  for (const Query& query : queries) {
    if (logQueries) AppendLogText(query, logText);
    if (query.SearchOperator == kRegExp || query.SearchOperator == kNotRegExp) {
      if (query.String.empty()) continue;
      if (!RegExpParses(query.String)) {
        error = 1;
        continue;
      }
      out.push_back(RegExpQuery(query));
      continue;
    }
    if (query.SearchOperator == kFindAll) {
      out.push_back(FindAllQuery());
      continue;
    }
    Kestrun::Query engineQuery;
    bool parseError = false;
    Kestrun::ParseSearchString(
        query.SearchOperator == kAnchoredExactString ? AnchoredExactString(query) : query.String,
        engineQuery.words, engineQuery.strings, parseError);
    // The engine still searches what could be read; the caller decides about the error.
    if (parseError) error = 1;
    Reshape(query.SearchOperator, query.Proximity, engineQuery.words);
    SetWeights(query.Fields, engineQuery);
    if (engineQuery.words.size() == 1 && query.Fields == kSpotlightFieldOnly) {
      engineQuery.words[0].flags |= Kestrun::kWordSpotlightOnly;
    }
    out.push_back(std::move(engineQuery));
  }
}
