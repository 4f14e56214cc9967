// query_bench: searching an index, the engine against bare Xapian on the same database, and
// ks-engine against quest as whole commands.
//
// usage: query_bench [--docs N] [--queries Q] [--out DIR] [--ks-engine PATH]
//   --docs N       documents of the generated corpus (default 100000)
//   --queries Q    queries of each kind and band (default 50)
//   --out DIR      where the index is made; an index of N documents left there by an earlier
//                  run is used again (default: a temporary folder, removed at the end)
//   --ks-engine P  the ks-engine program for the command comparison (default: beside this
//                  benchmark's build, tools/ks-engine); without it that part is left out
//
// Kinds: "word" (one word), "and" (two words), "phrase" (two adjacent words of a document),
// "prefix" (the first four letters of a word and "*"), each over common, medium and rare
// words, picked from the index's own content terms by how many documents hold them.
//   kestrun: SearchIndex with the default field weights, then FilterWithCallback keeping
//            100 results and reading each one's record;
//   xapian:  the same Xapian::Query on the same database, get_mset(0, 100), value slot 0 of
//            each result; xapian-all: the same with every match ranked, as the engine's
//            passes need the whole ranked list;
//   ks-engine / quest: one word in the content field, the whole command
//            (ks-engine search --fields 1 against quest -p c:XC 'c:word').
// Replies: what the indexer's search adds on top, the "FoundDocuments" reply: the engine's
// search, then the indexer's own final pass (its filter callback writing one "Document"
// per kept document, within the reply's caps) and the reply's text, for one common word
// (100 documents) and for find-all (every document, unranked, up to the reply's cap),
// against Xapian's get_mset over the same documents with each one's record appended to
// one buffer.
// Output: one line "kind-band variant p50_ms p99_ms" per measurement, then the ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "BenchIndex.h"
#include "EngineToolRecord.h"
#include "engine/Kestrun.h"
#include "foundation/DocDataRecord.h"
#include "indexer/Indexer.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFieldPrefixes[Kestrun::kFieldCount] = {"XC", "XN", "XP", "XA", "XK",
                                                              "XO", "XT", "XG", "XS"};
constexpr int32_t kResults = 100;
constexpr Xapian::termcount kWildcardCap = 1000;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Content words of the index by how many documents hold them.
struct Bands {
  std::vector<std::string> common, medium, rare;
};

Bands PickWords(Xapian::Database& db, size_t perBand) {
  const double documents = double(db.get_doccount());
  Bands bands;
  for (auto it = db.allterms_begin("XC"); it != db.allterms_end("XC"); ++it) {
    const std::string word = (*it).substr(2);
    if (word.size() < 5 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      continue;
    }
    const double share = double(it.get_termfreq()) / documents;
    if (share >= 0.1) {
      bands.common.push_back(word);
    } else if (share >= 0.001 && share < 0.01) {
      bands.medium.push_back(word);
    } else if (it.get_termfreq() >= 2 && it.get_termfreq() <= 10) {
      bands.rare.push_back(word);
    }
  }
  // The same picks on every run: every n-th word of each band.
  for (std::vector<std::string>* band : {&bands.common, &bands.medium, &bands.rare}) {
    if (band->empty()) throw std::runtime_error("a frequency band has no words");
    std::vector<std::string> picked;
    for (size_t i = 0; i < perBand * 2; ++i) {
      picked.push_back((*band)[(i * 7919) % band->size()]);
    }
    *band = std::move(picked);
  }
  return bands;
}

// Two adjacent words of documents that hold word: a phrase the index has.
std::vector<std::string> PhrasePartner(Xapian::Database& db, const std::string& word) {
  auto pos = db.postlist_begin("XC" + word);
  if (pos == db.postlist_end("XC" + word)) return {};
  const Xapian::docid id = *pos;
  std::map<Xapian::termpos, std::string> byPosition;
  Xapian::Document document = db.get_document(id);
  for (auto t = document.termlist_begin(); t != document.termlist_end(); ++t) {
    const std::string term = *t;
    if (term.rfind("XC", 0) != 0) continue;
    for (auto p = t.positionlist_begin(); p != t.positionlist_end(); ++p) {
      byPosition[*p] = term.substr(2);
    }
  }
  for (const auto& [position, text] : byPosition) {
    if (text != word) continue;
    const auto next = byPosition.find(position + 1);
    if (next != byPosition.end()) return {word, next->second};
  }
  return {};
}

// One query: its kind and words.
struct Case {
  std::string kind;  // word, and, phrase, prefix
  std::vector<std::string> words;
};

Kestrun::Query EngineQuery(const Case& c) {
  Kestrun::Query query;
  query.weights.assign(std::begin(kEngineToolDefaultWeights), std::end(kEngineToolDefaultWeights));
  for (size_t i = 0; i < c.words.size(); ++i) {
    Kestrun::SearchWord word;
    word.text = KsUTF8ToUTF16(c.words[i]);
    if (c.kind == "prefix") word.flags |= Kestrun::kWordPrefix;
    if (c.kind == "phrase") {
      word.flags |= i == 0 ? Kestrun::kWordOpensGroup : Kestrun::kWordClosesGroup;
    }
    query.words.push_back(std::move(word));
  }
  return query;
}

// The same query written for Xapian by hand: each word an OR over the fields, scaled by
// the field's weight; a phrase per field.
Xapian::Query BareQuery(const Case& c) {
  std::vector<Xapian::Query> perField;
  perField.reserve(Kestrun::kFieldCount);
  for (int f = 0; f < Kestrun::kFieldCount; ++f) {
    const std::string prefix = kFieldPrefixes[f];
    Xapian::Query inField;
    if (c.kind == "phrase") {
      std::vector<Xapian::Query> terms;
      terms.reserve(c.words.size());
      for (const std::string& w : c.words) terms.emplace_back(prefix + w);
      inField = Xapian::Query(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), 2);
    } else if (c.kind == "prefix") {
      inField = Xapian::Query(Xapian::Query::OP_WILDCARD, prefix + c.words[0], kWildcardCap,
                              Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT);
    } else {
      inField = Xapian::Query(prefix + c.words[0]);
    }
    perField.emplace_back(Xapian::Query::OP_SCALE_WEIGHT, inField, kEngineToolDefaultWeights[f]);
  }
  Xapian::Query first(Xapian::Query::OP_OR, perField.begin(), perField.end());
  if (c.kind != "and") return first;
  std::vector<Xapian::Query> second;
  second.reserve(Kestrun::kFieldCount);
  for (int f = 0; f < Kestrun::kFieldCount; ++f) {
    second.emplace_back(Xapian::Query::OP_SCALE_WEIGHT,
                        Xapian::Query(std::string(kFieldPrefixes[f]) + c.words[1]),
                        kEngineToolDefaultWeights[f]);
  }
  return Xapian::Query(Xapian::Query::OP_AND, first,
                       Xapian::Query(Xapian::Query::OP_OR, second.begin(), second.end()));
}

// The callback pass reads each kept document's record, as the indexer's filters do.
class RecordReader : public KestrunDocDataFilter {
 public:
  void StartFilteringDocData(Kestrun*) override {}
  bool FilterDocData(Kestrun*, int32_t, float, const void* data, int32_t length) override {
    mPathBytes += DocDataRecord::Decode({3, 0}, data, length).path.size();
    return true;
  }
  void StopFilteringDocData(Kestrun*) override {}
  size_t mPathBytes = 0;
};

struct Figures {
  double p50 = 0, p99 = 0;
};
Figures Percentiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[std::min(times.size() - 1, size_t(q * times.size()))]; };
  return {at(0.5), at(0.99)};
}

double TimeEngine(Kestrun& engine, const Case& c) {
  const std::vector<Kestrun::Query> queries{EngineQuery(c)};
  RecordReader reader;
  const auto start = Clock::now();
  std::vector<Kestrun::SearchResult> results;
  bool ranked = true, excerpts = true;
  engine.SearchIndex(queries, false, 1, 0, nullptr, results, ranked, excerpts);
  int32_t rejected = 0, low = 0;
  engine.FilterWithCallback(results, &reader, kResults, rejected, low, nullptr);
  return Milliseconds(Clock::now() - start);
}

// results: how many of the best documents Xapian ranks (kResults as a direct user asks; the
// whole database as the engine must, since its passes take the full ranked list).
double TimeXapian(Xapian::Database& db, const Case& c, Xapian::doccount results) {
  const auto start = Clock::now();
  Xapian::Enquire enquire(db);
  enquire.set_query(BareQuery(c));
  Xapian::MSet matches = enquire.get_mset(0, results);
  size_t read = 0;
  size_t bytes = 0;
  for (auto it = matches.begin(); it != matches.end() && read < size_t(kResults); ++it, ++read) {
    bytes += it.get_document().get_value(0).size();
  }
  const double ms = Milliseconds(Clock::now() - start);
  return bytes == size_t(-1) ? 0 : ms;
}

// A whole command, its output thrown away; its time in milliseconds.
double TimeCommand(const std::vector<std::string>& argv) {
  // The child must not write out a copy of what this process has not written yet.
  std::fflush(stdout);
  std::fflush(stderr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    throw std::runtime_error("cannot run " + argv[0]);
  }
  return Milliseconds(Clock::now() - start);
}

void Print(const std::string& name, const char* variant, const Figures& f) {
  std::printf("%-16s %-10s %8.3f %8.3f\n", name.c_str(), variant, f.p50, f.p99);
}

int Usage() {
  std::fputs("usage: query_bench [--docs N] [--queries Q] [--out DIR] [--ks-engine PATH]\n",
             stderr);
  return 2;
}

struct Settings {
  uint64_t count = 100000;
  size_t queriesPerCase = 50;
  std::string out;
  std::string ksEngine = KS_ENGINE_PROGRAM;
};

bool ParseArguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (option == "--docs") {
      settings.count = std::strtoull(value.c_str(), nullptr, 10);
    } else if (option == "--queries") {
      settings.queriesPerCase = std::strtoull(value.c_str(), nullptr, 10);
    } else if (option == "--out") {
      settings.out = value;
    } else if (option == "--ks-engine") {
      settings.ksEngine = value;
    } else {
      return false;
    }
  }
  return settings.count > 0 && settings.count <= 10000000 && settings.queriesPerCase > 0 &&
         settings.queriesPerCase <= 100000;
}

using Ratios = std::vector<std::pair<std::string, double>>;
using NamedBands = std::vector<std::pair<std::string, const std::vector<std::string>*>>;

// The queries of one kind over one band's words.
std::vector<Case> CasesOf(Xapian::Database& db, const std::string& kind,
                          const std::vector<std::string>& words, size_t wanted) {
  std::vector<Case> cases;
  for (size_t i = 0; cases.size() < wanted && i < words.size(); ++i) {
    const std::string& w = words[i];
    if (kind == "word") cases.push_back({kind, {w}});
    if (kind == "and") cases.push_back({kind, {w, words[(i + 1) % words.size()]}});
    if (kind == "prefix") cases.push_back({kind, {w.substr(0, 4)}});
    if (kind == "phrase") {
      std::vector<std::string> pair = PhrasePartner(db, w);
      if (!pair.empty()) cases.push_back({kind, pair});
    }
  }
  return cases;
}

void RunInProcess(Kestrun& engine, Xapian::Database& db, const NamedBands& bands, size_t wanted,
                  Ratios& ratios) {
  for (const char* kind : {"word", "and", "phrase", "prefix"}) {
    for (const auto& [band, words] : bands) {
      const std::vector<Case> cases = CasesOf(db, kind, *words, wanted);
      if (cases.empty()) continue;
      std::vector<double> ours, bare, bareAll;
      for (const Case& c : cases) {
        ours.push_back(TimeEngine(engine, c));
        bare.push_back(TimeXapian(db, c, kResults));
        bareAll.push_back(TimeXapian(db, c, db.get_doccount()));
      }
      const std::string name = std::string(kind) + "-" + band;
      const Figures a = Percentiles(ours), b = Percentiles(bare), all = Percentiles(bareAll);
      Print(name, "kestrun", a);
      Print(name, "xapian", b);
      Print(name, "xapian-all", all);
      ratios.emplace_back(name, a.p50 / b.p50);
      ratios.emplace_back(name + " (all)", a.p50 / all.p50);
    }
  }
}

// The reply of one search as the indexer builds it; documents: how many it holds.
double TimeReply(Indexer& indexer, Kestrun& engine, const Kestrun::Query& query, int32_t limit,
                 size_t& documents) {
  const auto start = Clock::now();
  std::vector<Kestrun::SearchResult> results;
  bool ranked = true, excerpts = true;
  engine.SearchIndex({query}, false, 1, 0, nullptr, results, ranked, excerpts);
  XMLTree reply(XMLHelper::AddElement(nullptr, "KestrunQueryResult"));
  mxml_node_t* found = XMLHelper::AddElement(reply.get(), "FoundDocuments");
  indexer.mReplyFill = Indexer::ReplyFill();
  indexer.mFiltering.pendingReply = found;
  int32_t rejected = 0, low = 0;
  engine.FilterWithCallback(results, &indexer, ranked ? limit : 0, rejected, low, nullptr);
  indexer.mFiltering.pendingReply = nullptr;
  const std::string text = XMLHelper::SaveCompactText(reply.get());
  const double ms = Milliseconds(Clock::now() - start);
  documents = indexer.mReplyFill.documents;
  return text.empty() ? 0 : ms;
}

// The same documents from bare Xapian, each one's record appended to one buffer.
double TimeXapianRecords(Xapian::Database& db, const Xapian::Query& query, Xapian::doccount count) {
  const auto start = Clock::now();
  Xapian::Enquire enquire(db);
  enquire.set_query(query);
  if (query.get_type() == Xapian::Query::LEAF_MATCH_ALL) {
    enquire.set_weighting_scheme(Xapian::BoolWeight());
    enquire.set_docid_order(Xapian::Enquire::ASCENDING);
  }
  Xapian::MSet matches = enquire.get_mset(0, count);
  std::string out;
  for (auto it = matches.begin(); it != matches.end(); ++it) {
    out += std::to_string(*it);
    out += ' ';
    out += it.get_document().get_data();
    out += '\n';
  }
  const double ms = Milliseconds(Clock::now() - start);
  return out.empty() ? 0 : ms;
}

void RunReplies(Kestrun& engine, const KestrunVersion& version, Xapian::Database& db,
                const Bands& bands, Ratios& ratios) {
  Indexer indexer("/x/KSServerFileIndexer", {});
  indexer.mEngine = &engine;
  indexer.mIndexVersionMajor = uint32_t(version.major);
  indexer.mIndexVersionMinor = uint32_t(version.minor);
  Kestrun::Query all;
  Kestrun::SearchWord everything;
  everything.flags = Kestrun::kWordMatchAll;
  all.words.push_back(everything);
  Indexer::SetDefaultWeights(all);
  struct ReplyCase {
    std::string name;
    Kestrun::Query query;
    Xapian::Query bare;
    int32_t limit;
    size_t runs;
  };
  std::vector<ReplyCase> cases;
  if (!bands.common.empty()) {
    const Case word{"word", {bands.common.front()}};
    cases.push_back({"reply-word", EngineQuery(word), BareQuery(word), kResults, 50});
  }
  cases.push_back({"reply-all", all, Xapian::Query::MatchAll, 0, 5});
  for (const ReplyCase& c : cases) {
    std::vector<double> ours, bare;
    size_t documents = 0;
    for (size_t i = 0; i < c.runs; ++i) {
      ours.push_back(TimeReply(indexer, engine, c.query, c.limit, documents));
      bare.push_back(TimeXapianRecords(db, c.bare, Xapian::doccount(documents)));
    }
    const Figures a = Percentiles(ours), b = Percentiles(bare);
    Print(c.name + "-" + std::to_string(documents), "indexer", a);
    Print(c.name + "-" + std::to_string(documents), "xapian", b);
    ratios.emplace_back(c.name, a.p50 / b.p50);
  }
  indexer.mEngine = nullptr;  // the benchmark's engine, not the indexer's to close
}

void RunCommands(const Settings& settings, const std::string& index, const NamedBands& bands,
                 Ratios& ratios) {
  for (const auto& [band, words] : bands) {
    std::vector<double> ours, bare;
    for (size_t i = 0; i < std::min<size_t>(settings.queriesPerCase, 20); ++i) {
      const std::string& w = (*words)[i];
      ours.push_back(
          TimeCommand({settings.ksEngine, "--fields", "1", "--max", "100", "search", index, w}));
      std::vector<std::string> quest = {"/usr/bin/quest"};
      for (const std::string& shard : BenchShardFolders(index)) {
        quest.insert(quest.end(), {"-d", shard});
      }
      quest.insert(quest.end(), {"-m", "100", "-s", "none", "-p", "c:XC", "c:" + w});
      bare.push_back(TimeCommand(quest));
    }
    const std::string name = "command-" + band;
    const Figures a = Percentiles(ours), b = Percentiles(bare);
    Print(name, "ks-engine", a);
    Print(name, "quest", b);
    ratios.emplace_back(name, a.p50 / b.p50);
  }
}

void Run(const Settings& settings, const std::string& index) {
  if (!std::filesystem::exists(index)) MakeBenchIndex(index, settings.count, "query_bench");
  Xapian::Database db = OpenBenchShards(index);
  const Bands bands = PickWords(db, settings.queriesPerCase);
  const NamedBands named = {
      {"common", &bands.common}, {"medium", &bands.medium}, {"rare", &bands.rare}};

  EngineToolRecordComparator comparator;
  Kestrun engine;
  const KestrunVersion version = OpenEngineToolIndex(engine, comparator, index, false, false);

  std::printf("query_bench: %llu documents, %zu queries of each kind and band\n",
              static_cast<unsigned long long>(settings.count), settings.queriesPerCase);
  std::printf("%-16s %-10s %8s %8s\n", "kind", "variant", "p50_ms", "p99_ms");
  Ratios ratios;
  RunInProcess(engine, db, named, settings.queriesPerCase, ratios);
  RunReplies(engine, version, db, bands, ratios);
  engine.Close();
  if (!settings.ksEngine.empty() && access(settings.ksEngine.c_str(), X_OK) == 0) {
    RunCommands(settings, index, named, ratios);
  }
  std::printf("\nratios of the medians (ours / peer):\n");
  for (const auto& [name, ratio] : ratios) std::printf("%-22s %6.2fx\n", name.c_str(), ratio);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, settings)) return Usage();
  const bool temporary = settings.out.empty();
  if (temporary) {
    settings.out =
        (std::filesystem::temp_directory_path() / ("query_bench." + std::to_string(getpid())))
            .string();
  }
  std::filesystem::create_directories(settings.out);
  const std::string index = settings.out + "/Query-" + std::to_string(settings.count) + ".ksindex";
  int status = 0;
  try {
    Run(settings, index);
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "query_bench: %s\n", e.get_description().c_str());
    status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "query_bench: %s\n", e.what());
    status = 1;
  }
  if (temporary) std::filesystem::remove_all(settings.out);
  return status;
}
