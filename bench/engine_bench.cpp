// engine_bench: what our engine layer costs over bare Xapian when indexing, on one shard
// and on the shards of a default index written in parallel.
//
// Every variant indexes the same deterministic corpus (BenchCorpus) into a fresh index:
//   xapian     a WritableDatabase and a TermGenerator with positions: the same fields
//              under the engine's prefixes, the key term and the record in the engine's
//              value slot, no stored texts; commit
//   kestrun    the engine object: UTF-16 fields, AddDocument with the record, CommitIndex
//   indexer    the engine as the indexer drives it: AddDocument without a record, then
//              SetDocData with it, CommitIndex
// kestrun and indexer run twice: on an index of one shard (one writer thread), and on one
// of the default shard count (a writer per processor, at most 16).
// Each variant runs in a child process of its own, so that its peak resident memory
// (getrusage of that child alone) and its CPU time are its own; each child builds the
// corpus itself rather than inheriting it, and one more child that only generates the
// corpus shows what the generator alone takes. The documents are made 1,000 at a time
// outside the clock; the clock runs over the indexing calls of those 1,000 and a call that
// waits for the engine's writers, so that their work is counted and none of it overlaps
// the making of the next texts. The commit and the close are counted too.
//
// The one-thread variants run at the same time, one core each, so that a default run fits
// in a few minutes; they disturb each other only through the memory bus and the disk,
// alike for all of them. The variants on several shards then run alone, one after the
// other, with the machine's cores to themselves.
//
// usage: engine_bench [--docs N] [--out DIR]
//   --docs N   documents to index (default 100000)
//   --out DIR  keep the indexes in DIR (created when missing); without it they go to a
//              temporary folder that is removed at the end
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "EngineToolRecord.h"
#include "engine/Kestrun.h"
#include "runtime/TextConversion.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What a child reports to the parent; a plain struct, written whole through a pipe.
struct ChildReport {
  uint64_t documents = 0;
  uint64_t textBytes = 0;
  double addSeconds = 0;
  double commitSeconds = 0;
  double closeSeconds = 0;
  int64_t storedTextBytes = 0;  // the engine's stored field texts, part of its index
  char error[512] = {};
};

struct Measured {
  ChildReport report;
  bool ok = false;
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double peakMiB = 0;
  uint64_t indexBytes = 0;

  double IndexingSeconds() const {
    return report.addSeconds + report.commitSeconds + report.closeSeconds;
  }
};

// Disk use of a folder as du counts it: allocated blocks of everything inside.
uint64_t DiskUse(const std::filesystem::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat facts;
    if (::lstat(it->path().c_str(), &facts) == 0) total += uint64_t(facts.st_blocks) * 512;
  }
  return total;
}

uint64_t TextBytes(const BenchDocument& d) {
  return d.content.size() + d.name.size() + d.folder.size() + d.title.size() + d.people.size() +
         d.keywords.size();
}

// The engine's term scheme (two letters per field, a key term "Q" + key, the DocData in
// value slot 0). The baseline copies it so that both indexes hold the same terms.
constexpr const char* kContentPrefix = "XC";
constexpr const char* kFileNamePrefix = "XN";
constexpr const char* kParentFolderPrefix = "XP";
constexpr const char* kPeoplePrefix = "XA";
constexpr const char* kKeywordsPrefix = "XK";
constexpr const char* kTitlePrefix = "XT";
constexpr Xapian::valueno kDocDataSlot = 0;

// Documents are made this many at a time, outside the clock.
constexpr uint64_t kChunkDocuments = 1000;

// Documents first .. first + kChunkDocuments - 1 (at most count).
void MakeChunk(const BenchCorpus& corpus, uint64_t first, uint64_t count,
               std::vector<BenchDocument>& chunk, ChildReport& report) {
  chunk.resize(size_t(std::min(kChunkDocuments, count - first)));
  for (size_t k = 0; k < chunk.size(); ++k) {
    corpus.Generate(first + k, chunk[k]);
    report.textBytes += TextBytes(chunk[k]);
  }
}

// The baseline: what a careful direct user of Xapian would write for the same fields.
void RunXapian(const BenchCorpus& corpus, uint64_t count, const std::string& folder,
               ChildReport& report) {
  Xapian::WritableDatabase db(folder, Xapian::DB_CREATE_OR_OVERWRITE);
  Xapian::TermGenerator generator;
  // No stemmer, words lower-cased and at most 64 bytes, CJK as n-grams: what the engine
  // indexes for a document without a language.
  generator.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
  generator.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
  generator.set_max_word_length(64);
  Clock::duration adding{};
  std::vector<BenchDocument> chunk;
  for (uint64_t i = 0; i < count; ++i) {
    if (i % kChunkDocuments == 0) MakeChunk(corpus, i, count, chunk, report);
    const BenchDocument& d = chunk[i % kChunkDocuments];
    auto start = Clock::now();
    Xapian::Document document;
    generator.set_document(document);
    generator.index_text(d.content, 1, kContentPrefix);
    generator.index_text(d.name, 1, kFileNamePrefix);
    generator.index_text(d.folder, 1, kParentFolderPrefix);
    generator.index_text(d.people, 1, kPeoplePrefix);
    generator.index_text(d.keywords, 1, kKeywordsPrefix);
    generator.index_text(d.title, 1, kTitlePrefix);
    document.add_boolean_term("Q" + d.path);
    document.add_value(kDocDataSlot, EngineToolRecord(KestrunVersion{3, 0}, d.path));
    db.add_document(document);
    adding += Clock::now() - start;
  }
  report.addSeconds = Seconds(adding);
  auto start = Clock::now();
  db.commit();
  report.commitSeconds = Seconds(Clock::now() - start);
  start = Clock::now();
  db.close();
  report.closeSeconds = Seconds(Clock::now() - start);
  report.documents = count;
}

// The engine with the tools' record (the indexer's, with the path): zstd for the stored texts,
// positions, no language, one commit at the end, durable. The UTF-16 conversion of the texts is
// counted: the engine takes UTF-16, so a caller with UTF-8 text pays for it.
// shards: of the new index, 0 for the engine's default.
void RunEngine(const BenchCorpus& corpus, uint64_t count, const std::string& folder,
               ChildReport& report, bool recordLater, int32_t shards) {
  EngineToolRecordComparator comparator;
  Kestrun engine;
  const KestrunVersion version =
      OpenEngineToolIndex(engine, comparator, folder, true, true, std::string(), shards);
  std::u16string fields[Kestrun::kFieldCount];
  Clock::duration adding{};
  std::vector<BenchDocument> chunk;
  std::vector<int32_t> none;
  for (uint64_t i = 0; i < count; ++i) {
    if (i % kChunkDocuments == 0) MakeChunk(corpus, i, count, chunk, report);
    const BenchDocument& d = chunk[i % kChunkDocuments];
    auto start = Clock::now();
    fields[Kestrun::kFieldContent] = KsUTF8ToUTF16(d.content);
    fields[Kestrun::kFieldFileName] = KsUTF8ToUTF16(d.name);
    fields[Kestrun::kFieldParentFolder] = KsUTF8ToUTF16(d.folder);
    fields[Kestrun::kFieldPeople] = KsUTF8ToUTF16(d.people);
    fields[Kestrun::kFieldKeywords] = KsUTF8ToUTF16(d.keywords);
    fields[Kestrun::kFieldTitle] = KsUTF8ToUTF16(d.title);
    const char16_t* texts[Kestrun::kFieldCount];
    int32_t lengths[Kestrun::kFieldCount];
    for (int f = 0; f < Kestrun::kFieldCount; ++f) {
      texts[f] = fields[f].empty() ? nullptr : fields[f].data();
      lengths[f] = int32_t(fields[f].size());
    }
    const std::string record = EngineToolRecord(version, d.path);
    const int32_t recordLength = int32_t(record.size());
    int32_t id = engine.AddDocument(texts, lengths, 1, Kestrun::kCompressionZstd, 10000, -1,
                                    recordLater ? nullptr : record.data(), nullptr,
                                    recordLater ? 0 : recordLength);
    if (id < 0) throw std::runtime_error("a document was refused: " + engine.GetLastProblem());
    if (recordLater) engine.SetDocData(id, record.data(), recordLength);
    // The end of a chunk: the writers' work on it is counted before the next one is made.
    if ((i + 1) % kChunkDocuments == 0 || i + 1 == count) engine.GetDeletedDocuments(none);
    adding += Clock::now() - start;
  }
  report.addSeconds = Seconds(adding);
  auto start = Clock::now();
  engine.CommitIndex(0);
  report.commitSeconds = Seconds(Clock::now() - start);
  KestrunStatistics statistics;
  engine.GetStatistics(statistics);
  report.storedTextBytes = statistics.storedContentsSize;
  start = Clock::now();
  engine.Close();
  report.closeSeconds = Seconds(Clock::now() - start);
  report.documents = count;
}

void RunKestrun(const BenchCorpus& corpus, uint64_t count, const std::string& folder,
                ChildReport& report) {
  RunEngine(corpus, count, folder, report, false, 1);
}

void RunIndexerPath(const BenchCorpus& corpus, uint64_t count, const std::string& folder,
                    ChildReport& report) {
  RunEngine(corpus, count, folder, report, true, 1);
}

void RunKestrunShards(const BenchCorpus& corpus, uint64_t count, const std::string& folder,
                      ChildReport& report) {
  RunEngine(corpus, count, folder, report, false, 0);
}

void RunIndexerPathShards(const BenchCorpus& corpus, uint64_t count, const std::string& folder,
                          ChildReport& report) {
  RunEngine(corpus, count, folder, report, true, 0);
}

void RunCorpusOnly(const BenchCorpus& corpus, uint64_t count, const std::string&,
                   ChildReport& report) {
  BenchDocument document;
  auto start = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    corpus.Generate(i, document);
    report.textBytes += TextBytes(document);
  }
  report.addSeconds = Seconds(Clock::now() - start);
  report.documents = count;
}

using VariantFunction = void (*)(const BenchCorpus&, uint64_t, const std::string&, ChildReport&);

struct Child {
  Child(const char* n, VariantFunction f, std::string where)
      : name(n), function(f), folder(std::move(where)) {}

  const char* name;
  VariantFunction function;
  std::string folder;
  pid_t pid = -1;
  int pipe = -1;
  Clock::time_point start;
  Measured measured;
};

void Start(Child& child, uint64_t count) {
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  std::fflush(nullptr);
  child.start = Clock::now();
  child.pid = ::fork();
  if (child.pid < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (child.pid == 0) {
    ::close(fds[0]);
    ChildReport report;
    int status = 0;
    try {
      BenchCorpus corpus;
      child.function(corpus, count, child.folder, report);
    } catch (const Xapian::Error& e) {
      std::snprintf(report.error, sizeof report.error, "%s", e.get_description().c_str());
      status = 1;
    } catch (const std::exception& e) {
      std::snprintf(report.error, sizeof report.error, "%s", e.what());
      status = 1;
    }
    ssize_t written = ::write(fds[1], &report, sizeof report);
    ::_exit(written == ssize_t(sizeof report) ? status : 3);
  }
  ::close(fds[1]);
  child.pipe = fds[0];
}

// Collects the child's report and what the kernel counted for that child alone.
void Finish(Child& child) {
  Measured& measured = child.measured;
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&measured.report);
  while (got < sizeof measured.report) {
    ssize_t n = ::read(child.pipe, bytes + got, sizeof measured.report - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(child.pipe);
  int status = 0;
  struct rusage usage {};
  ::wait4(child.pid, &status, 0, &usage);
  measured.wallSeconds = Seconds(Clock::now() - child.start);
  measured.ok = got == sizeof measured.report && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!measured.ok && measured.report.error[0] == 0)
    std::snprintf(measured.report.error, sizeof measured.report.error,
                  "the child process ended with status %d", status);
  measured.cpuSeconds = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 +
                        double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
  measured.peakMiB = double(usage.ru_maxrss) / 1024.0;  // Linux counts KiB
  if (!child.folder.empty()) measured.indexBytes = DiskUse(child.folder);
}

// One row: the baseline's figure, then each engine variant's with its ratio to it.
void Row(const char* label, const char* format, const std::vector<double>& figures,
         bool ratios = true) {
  std::printf("%-26s", label);
  for (size_t k = 0; k < figures.size(); ++k) {
    char text[32];
    std::snprintf(text, sizeof text, format, figures[k]);
    std::printf(" %9s", text);
    if (k == 0) continue;
    char ratio[16] = "";
    if (ratios && figures[0] > 0)
      std::snprintf(ratio, sizeof ratio, "%.2fx", figures[k] / figures[0]);
    std::printf(" %6s", ratio);
  }
  std::printf("\n");
}

int Usage() {
  std::fputs("usage: engine_bench [--docs N] [--out DIR]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = 100000;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--docs" && i + 1 < argc) {
      char* end = nullptr;
      count = std::strtoull(argv[++i], &end, 10);
      if (*end != 0 || count == 0 || count > uint64_t(INT32_MAX) - 1) return Usage();
    } else if (option == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      return Usage();
    }
  }

  const bool temporary = out.empty();
  std::error_code ec;
  if (temporary) {
    std::string pattern = (std::filesystem::temp_directory_path() / "engine_bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 2;
    }
    out = pattern;
  } else {
    std::filesystem::create_directories(out, ec);
    if (ec) {
      std::fprintf(stderr, "engine_bench: cannot create %s: %s\n", out.c_str(),
                   ec.message().c_str());
      return 2;
    }
  }
  auto inOut = [&](const char* name) {
    std::string path = (std::filesystem::path(out) / name).string();
    std::filesystem::remove_all(path, ec);
    return path;
  };

  std::vector<Child> children = {
      {"corpus", RunCorpusOnly, ""},
      {"xapian", RunXapian, inOut("baseline.xapian")},
      {"kestrun", RunKestrun, inOut("engine.ksindex")},
      {"indexer", RunIndexerPath, inOut("indexer-path.ksindex")},
      {"kestrun N", RunKestrunShards, inOut("engine-shards.ksindex")},
      {"indexer N", RunIndexerPathShards, inOut("indexer-path-shards.ksindex")},
  };
  constexpr size_t kTogether = 4;  // the one-thread variants, run side by side
  std::printf("engine_bench: %llu documents, indexes in %s\n", (unsigned long long)count,
              out.c_str());
  bool failed = false;
  auto finish = [&](Child& child) {
    Finish(child);
    if (!child.measured.ok) {
      std::fprintf(stderr, "engine_bench: %s: %s\n", child.name, child.measured.report.error);
      failed = true;
    }
  };
  for (size_t k = 0; k < kTogether; ++k) Start(children[k], count);
  for (size_t k = 0; k < kTogether; ++k) finish(children[k]);
  for (size_t k = kTogether; k < children.size(); ++k) {
    Start(children[k], count);
    finish(children[k]);
  }
  if (failed) return 1;
  const Measured& corpus = children[0].measured;
  for (const Child& child : children) {
    if (child.measured.report.textBytes != corpus.report.textBytes) {
      std::fprintf(stderr, "engine_bench: %s did not see the same corpus\n", child.name);
      return 1;
    }
  }

  const double textMB = double(corpus.report.textBytes) / 1e6;
  std::printf(
      "corpus: %.1f MB of text, %.2f KB per document; generating it takes %.1f s "
      "and %.0f MiB (not counted below)\n\n",
      textMB, textMB * 1e3 / double(count), corpus.report.addSeconds, corpus.peakMiB);

  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("N: the default shards, %ld here (%ld processors online)\n\n",
              std::min<long>(std::max<long>(online, 1), 16), online);
  std::printf("%-26s", "");
  for (size_t k = 1; k < children.size(); ++k) {
    std::printf(" %9s", children[k].name);
    if (k > 1) std::printf(" %6s", "ratio");
  }
  std::printf("\n");
  auto row = [&](const char* label, const char* format, auto figure, bool ratios = true) {
    std::vector<double> figures;
    for (size_t k = 1; k < children.size(); ++k) figures.push_back(figure(children[k].measured));
    Row(label, format, figures, ratios);
  };
  row("indexing time (s)", "%.2f", [](const Measured& m) { return m.IndexingSeconds(); });
  row(
      "  adding (s)", "%.2f", [](const Measured& m) { return m.report.addSeconds; }, false);
  row(
      "  commit (s)", "%.2f", [](const Measured& m) { return m.report.commitSeconds; }, false);
  row(
      "  close (s)", "%.2f", [](const Measured& m) { return m.report.closeSeconds; }, false);
  row("documents/s", "%.0f",
      [&](const Measured& m) { return double(count) / m.IndexingSeconds(); });
  row("MB/s of text", "%.2f", [&](const Measured& m) { return textMB / m.IndexingSeconds(); });
  row("index size (MB)", "%.1f", [](const Measured& m) { return double(m.indexBytes) / 1e6; });
  row("index size / text size", "%.2f",
      [&](const Measured& m) { return double(m.indexBytes) / 1e6 / textMB; });
  row(
      "  stored texts (MB)", "%.1f",
      [](const Measured& m) { return double(m.report.storedTextBytes) / 1e6; }, false);
  row("  the rest (MB)", "%.1f", [](const Measured& m) {
    return double(int64_t(m.indexBytes) - m.report.storedTextBytes) / 1e6;
  });
  row("peak memory (MiB)", "%.0f", [](const Measured& m) { return m.peakMiB; });
  row("  above the generator's", "%.0f",
      [&](const Measured& m) { return m.peakMiB - corpus.peakMiB; });
  row("CPU time (s)", "%.2f", [](const Measured& m) { return m.cpuSeconds; });
  row("process wall time (s)", "%.2f", [](const Measured& m) { return m.wallSeconds; });

  if (temporary) std::filesystem::remove_all(out, ec);
  return 0;
}
