// suggest_bench: the longest a suggestion request can hold the indexer thread, with the asks
// at their caps (Indexer::kMaxSuggestion*), on an index of a generated corpus.
//
// usage: suggest_bench [--docs N] [--runs R] [--out DIR]
//   --docs N   documents of the generated corpus (default 100000)
//   --runs R   runs of each request (default 5)
//   --out DIR  where the index is made; an index of N documents left there by an earlier run
//              is used again (default: a temporary folder, removed at the end)
//
// Requests, each served by the indexer's handler as a client's request is (the reply made,
// then dropped for want of a connection), with NbSuggestions 2000000000 and
// WordsWithMaxEditDistance 1000:
//   partial-start:  "GetPartialWordSuggestions" of a common word's first three letters,
//                   words starting with it;
//   partial-word:   the same for a made-up word, whole words;
//   query-unknown:  "GetQuerySuggestion" of one query of twenty made-up words, each one the
//                   index lacks (only the capped number is looked at).
// Output: one line "request p50_ms max_ms" per request, then whether every run stayed
// within 2 s.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "BenchIndex.h"
#include "EngineToolRecord.h"
#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "runtime/TextConversion.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  uint64_t count = 100000;
  int runs = 5;
  std::string out;
};

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int Usage() {
  std::fprintf(stderr, "usage: suggest_bench [--docs N] [--runs R] [--out DIR]\n");
  return 2;
}

int Run(const Settings& settings, const std::string& index) {
  if (!std::filesystem::exists(index)) MakeBenchIndex(index, settings.count, "suggest_bench");
  EngineToolRecordComparator comparator;
  Kestrun engine;
  const KestrunVersion version = OpenEngineToolIndex(engine, comparator, index, false, false);
  Indexer indexer("/x/KSServerFileIndexer", {});
  indexer.mEngine = &engine;
  indexer.mIndexVersionMajor = uint32_t(version.major);
  indexer.mIndexVersionMinor = uint32_t(version.minor);

  const BenchCorpus corpus;
  const std::string common(corpus.Word(0).substr(0, 3));
  std::vector<Indexer::Query> unknown(1);
  for (int i = 0; i < 20; ++i) {
    unknown[0].String += KsUTF8ToUTF16("qzvx" + std::string(1, char('a' + i)) + "wkq ");
  }
  struct Request {
    const char* name;
    std::function<void()> serve;
  };
  const Request requests[] = {
      {"partial-start",
       [&] {
         indexer.GetPartialWordSuggestions(1, common, true, 1000, 0.5f, 2000000000, nullptr, 0);
       }},
      {"partial-word",
       [&] {
         indexer.GetPartialWordSuggestions(2, "qzvxmwkq", false, 1000, 0.5f, 2000000000, nullptr,
                                           0);
       }},
      {"query-unknown", [&] { indexer.GetQuerySuggestion(3, unknown, 1000, 0.5f, nullptr, 0); }},
  };
  bool within = true;
  for (const Request& request : requests) {
    std::vector<double> ms;
    for (int run = 0; run < settings.runs; ++run) {
      const Clock::time_point start = Clock::now();
      request.serve();
      ms.push_back(Milliseconds(Clock::now() - start));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s %.1f %.1f\n", request.name, ms[ms.size() / 2], ms.back());
    within = within && ms.back() <= 2000.0;
  }
  std::printf("every run within 2 s: %s\n", within ? "yes" : "no");
  engine.Close();
  return within ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--docs") {
      settings.count = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs") {
      settings.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--out") {
      settings.out = argv[++i];
    } else {
      return Usage();
    }
  }
  const bool temporary = settings.out.empty();
  if (temporary) {
    settings.out =
        (std::filesystem::temp_directory_path() / ("suggest_bench." + std::to_string(getpid())))
            .string();
  }
  std::filesystem::create_directories(settings.out);
  int status = 0;
  try {
    status =
        Run(settings, settings.out + "/Suggest-" + std::to_string(settings.count) + ".ksindex");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "suggest_bench: %s\n", e.what());
    status = 1;
  }
  if (temporary) std::filesystem::remove_all(settings.out);
  return status;
}
