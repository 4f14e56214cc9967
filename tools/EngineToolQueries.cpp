// ks-engine's commands that only read an index: the documents, one document's record, the
// index's terms and the search.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "EngineTool.h"
#include "runtime/TextConversion.h"

namespace engine_tool {

namespace {

// Seconds since 1970 as ISO 8601 in UTC ("2040-06-01T12:00:00Z").
std::string IsoDate(int64_t seconds) {
  const std::time_t time = std::time_t(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  // A four-digit year makes 20 characters, 21 with the final null.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

// The record of document id, read and decoded; the view's texts point into record.
DocDataRecord::View ReadRecord(ToolIndex& tool, int32_t id, std::string& record) {
  // The version found at opening fixes the record layout, so decoding has to go by it.
  const DocDataRecord::Version version{tool.Version().major, tool.Version().minor};
  // The length is asked first because GetDocData fills a buffer of the caller's. Refilling record
  // invalidates the view of an earlier call, so a caller must be done with one document before it
  // reads the next.
  record.assign(size_t(tool.Engine().GetDocDataLength(id)), '\0');
  tool.Engine().GetDocData(id, record.data(), int32_t(record.size()));
  return DocDataRecord::Decode(version, record.data(), int64_t(record.size()));
}

int Docs(const std::string& index, const std::string& password) {
  ToolIndex tool(index, ToolIndex::Mode::kRead, password);
  std::string record;
  for (const int32_t id : tool.All()) {
    const DocDataRecord::View fields = ReadRecord(tool, id, record);
    // The path is a view that need not end in a null, so %s gets a temporary string, which lives
    // until printf returns.
    std::printf("%d\t%lld\t%lld\t%s\n", int(id), static_cast<long long>(fields.size),
                static_cast<long long>(fields.modificationDate), std::string(fields.path).c_str());
  }
  tool.Close();
  return 0;
}

namespace {

// Stops the search once its time is up.
class Deadline : public KestrunProgress {
 public:
  // Zero or negative seconds put the end at the clock's maximum, which never comes. Otherwise time
  // runs from construction: 0.5 gives an end 500 ms later, so the object has to be made just
  // before the work it limits.
  explicit Deadline(double seconds)
      : mEnd(seconds > 0 ? std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(seconds))
                         : std::chrono::steady_clock::time_point::max()) {}
  bool SearchProgress(ProgressAction, float) override {
    return std::chrono::steady_clock::now() < mEnd;
  }

 private:
  std::chrono::steady_clock::time_point mEnd;
};

}  // namespace

// The query of a search string over the fields of the options, with the default weights;
// false (said on stderr) when the string cannot be read.
bool QueryOf(const std::string& text, const QueryOptions& options, Kestrun::Query& query) {
  bool parseError = false;
  Kestrun::ParseSearchString(KsUTF8ToUTF16(text), query.words, query.strings, parseError);
  if (parseError) {
    std::fprintf(stderr, "ks-engine: the search string cannot be read\n");
    return false;
  }
  // The weights go by position, one for each field, so a field that is off gets 0 rather than
  // being left out. Mask 5 (binary 101) keeps the default weights of fields 0 and 2 and sets the
  // others to 0.
  for (int32_t field = 0; field < Kestrun::kFieldCount; ++field) {
    const bool on = (options.fieldMask & (1U << unsigned(field))) != 0;
    query.weights.push_back(on ? kEngineToolDefaultWeights[field] : 0.0f);
  }
  return true;
}

int Search(const std::string& index, const std::string& text, const QueryOptions& options,
           const std::string& password) {
  Kestrun::Query query;
  // Parsed before the index is opened, so an unreadable search string fails without touching it.
  if (!QueryOf(text, options, query)) return kExitFailure;
  const std::vector<Kestrun::Query> queries{std::move(query)};
  // Words with a regular expression or an unanchored string need another pass over the results of
  // the index search; these flags decide which passes run.
  bool regex = false, unanchored = false;
  for (const Kestrun::SearchWord& word : queries[0].words) {
    regex = regex || !word.regExp.empty();
    unanchored = unanchored || !word.unanchoredExactString.empty();
  }

  ToolIndex tool(index, ToolIndex::Mode::kRead, password);
  // One deadline serves the search and both filter passes, so they share the time limit. Opening
  // the index is not counted.
  Deadline deadline(options.timeoutSeconds);
  std::vector<Kestrun::SearchResult> results;
  bool ranked = true, excerpts = true;
  int32_t rejected = 0, lowRelevance = 0;
  // The search, then the passes as the indexer runs them: the bound goes to the last one.
  const int32_t limit = options.maxResults;
  tool.Engine().SearchIndex(queries, false, 1, 0, &deadline, results, ranked, excerpts);
  if (regex) {
    // With a limit of 10 and both kinds of words, this pass gets 0 and the next one 10: a cut to
    // 10 here could leave fewer in the end, since the next pass may still drop some.
    tool.Engine().FilterByRegExp(results, queries, false, unanchored ? 0 : limit, rejected,
                                 lowRelevance, &deadline);
  }
  if (unanchored) {
    tool.Engine().FilterByUnanchoredExactString(results, queries, false, limit, rejected,
                                                lowRelevance, &deadline);
  }
  // Bounds a search without filter passes, which was given no limit: 25 results with limit 10
  // become 10, and limit 0 keeps them all.
  if (limit > 0 && int32_t(results.size()) > limit) results.resize(size_t(limit));
  std::string record;
  for (const Kestrun::SearchResult& result : results) {
    const DocDataRecord::View fields = ReadRecord(tool, result.id, record);
    std::printf("%d\t%.4f\t%s\n", int(result.id), double(result.rank),
                std::string(fields.path).c_str());
  }
  tool.Close();
  return results.empty() ? kExitNotFound : 0;
}

int Excerpt(const std::string& index, int32_t id, const std::string& text,
            const QueryOptions& options, const std::string& password) {
  Kestrun::Query query;
  if (!QueryOf(text, options, query)) return kExitFailure;
  const std::vector<Kestrun::Query> queries{std::move(query)};
  ToolIndex tool(index, ToolIndex::Mode::kRead, password);
  std::vector<std::u16string> excerpts;
  // The query service's fixed values: five words before the first hit.
  tool.Engine().GetExcerpts(queries, false, 0, {id}, options.excerptWords, 5, 0, excerpts);
  // Asked while the index is still open. It tells an unknown id from a document that yields no
  // excerpt, which prints an empty line and counts as success.
  const bool known = tool.Engine().DocumentExists(id);
  tool.Close();
  if (!known) {
    std::fprintf(stderr, "ks-engine: no document %d\n", int(id));
    return kExitNotFound;
  }
  std::printf("%s\n", excerpts.empty() ? "" : KsUTF16ToUTF8(excerpts[0]).c_str());
  return 0;
}

int Suggest(const std::string& index, const std::string& word, const QueryOptions& options,
            const std::string& password) {
  // Enough suggestions for a look by hand; the distance counts for as much as the
  // query service's default asks.
  constexpr int32_t kSuggestions = 20;
  constexpr float kDistanceRankFactor = 1.0f;
  const std::u16string partial = KsUTF8ToUTF16(word);
  ToolIndex tool(index, ToolIndex::Mode::kRead, password);
  std::vector<std::u16string> words;
  tool.Engine().SuggestWords(partial.data(), int32_t(partial.size()), false, options.distance,
                             kSuggestions, kDistanceRankFactor, words);
  // The suggestions are in a vector of this function, so the index can be closed before they are
  // printed.
  tool.Close();
  for (const std::u16string& suggestion : words) {
    std::printf("%s\n", KsUTF16ToUTF8(suggestion).c_str());
  }
  return words.empty() ? kExitNotFound : 0;
}

uint32_t ParseFieldMask(const std::string& text) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const std::string digits = hex ? text.substr(2) : text;
  // Eight digits are at most 0xFFFFFFFF or 99999999, so the value fits even where unsigned long
  // has 32 bits.
  if (digits.empty() || digits.size() > 8) throw UsageError();
  size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(digits, &used, hex ? 16 : 10);
  } catch (const std::exception&) {
    throw UsageError();
  }
  // The count of characters used catches trailing text: 12x stops after two. With nine fields the
  // range is 1 to 511, so 0x1FF selects all of them and 512 is refused, as is -1, which stoul
  // wraps to a huge value.
  if (used != digits.size() || value == 0 || value >= (1UL << Kestrun::kFieldCount)) {
    throw UsageError();
  }
  return uint32_t(value);
}

int Record(const std::string& index, const std::string& path, const std::string& password) {
  ToolIndex tool(index, ToolIndex::Mode::kRead, password);
  // The path has to take the form it was filed under: from /data, docs/../a.txt is looked up as
  // /data/a.txt.
  const std::string key = KeyPathOf(path);
  const int32_t id = tool.Find(key);
  if (id < 0) {
    tool.Close();
    std::fprintf(stderr, "ks-engine: no document for %s\n", key.c_str());
    return kExitNotFound;
  }
  std::string record;
  const DocDataRecord::View fields = ReadRecord(tool, id, record);
  auto text = [](std::string_view value) { return std::string(value); };
  std::printf("id: %d\n", int(id));
  std::printf("path: %s\n", text(fields.path).c_str());
  std::printf("title: %s\n", text(fields.title).c_str());
  std::printf("author: %s\n", text(fields.author).c_str());
  std::printf("modified: %s\n", IsoDate(fields.modificationDate).c_str());
  std::printf("created: %s\n", IsoDate(fields.creationDate).c_str());
  std::printf("attributes changed: %s\n", IsoDate(fields.attributeDate).c_str());
  // A fourth date of 0 prints as none. The dates above have no such case: a 0 there prints
  // 1970-01-01T00:00:00Z.
  std::printf("document date: %s\n",
              fields.fourthDate != 0 ? IsoDate(fields.fourthDate).c_str() : "none");
  std::printf("size: %lld\n", static_cast<long long>(fields.size));
  std::printf("item type: %d\n", int(fields.itemType));
  std::printf("contents: %s\n", fields.contentFlag ? "yes" : "no");
  std::printf("visible: %s\n", fields.visible ? "yes" : "no");
  std::printf("language: %s\n", text(fields.language).c_str());
  std::printf("tags: %s\n", text(fields.tags).c_str());
  std::printf("label: %u\n", unsigned(fields.label));
  std::printf("display name: %s\n", text(fields.displayName).c_str());
  tool.Close();
  return 0;
}

int Terms(const std::string& index, const std::string& prefix, const std::string& password) {
  ToolIndex tool(index, ToolIndex::Mode::kRead, password);
  // Enough for any look at an index by hand; a longer list is cut, and says so.
  constexpr size_t kMaxTerms = 100000;
  std::vector<std::pair<std::string, int64_t>> terms;
  // One term more than the limit is asked for, so that a cut can be noticed: 100001 terms back
  // mean the list goes on, 100000 mean it is complete.
  tool.Engine().ListTerms(prefix, kMaxTerms + 1, terms);
  tool.Close();
  const bool cut = terms.size() > kMaxTerms;
  if (cut) terms.resize(kMaxTerms);
  for (const auto& [term, documents] : terms) {
    std::printf("%s\t%lld\n", term.c_str(), static_cast<long long>(documents));
  }
  // Goes to stderr, so that standard output holds nothing but the terms.
  if (cut) std::fprintf(stderr, "ks-engine: the list stops after %zu terms\n", kMaxTerms);
  return terms.empty() ? kExitNotFound : 0;
}

}  // namespace engine_tool
