// crawler_messages_bench: the crawler's result documents written as text against the same
// documents built as Mini-XML trees and saved.
//
// 100,000 FileReference results (paths and values like those of crawl_walk_bench's tree) go
// into "CrawlerResult" documents of 128 results each, as the crawler sends them, each side
// three times, the best time counting:
//   trees  CrawlerMessages::Build of each result, adopted under a "CrawlerResult" root, and
//          XMLHelper::SaveCompactText of the root: the plain library doing the work
//   text   CrawlerMessages::ResultDocument: the same text written directly
// Both sides' texts are compared byte for byte; the bench fails when they differ.
//
// usage: crawler_messages_bench [--results N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/CrawlerMessages.h"
#include "foundation/CrawlerProtocol.h"
#include "xml/XMLHelper.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 128;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<CrawlerMessages::FileReference> Results(long count) {
  static const char* const kExtensions[] = {".txt", ".pdf", ".c", ".jpg", ".odt", ""};
  std::vector<CrawlerMessages::FileReference> results(static_cast<size_t>(count));
  for (size_t i = 0; i < results.size(); ++i) {
    CrawlerMessages::FileReference& r = results[i];
    r.path = "/tmp/crawl_walk_bench.Xq3ZpA/tree/d" + std::to_string(i / 10000) + "/e" +
             std::to_string(i / 100 % 100) + "/f" + std::to_string(i % 100) + kExtensions[i % 6];
    r.modifDate = 1700000000 + int64_t(i);
    r.creationDate = 1700000000;
    r.attribDate = 1700000000 + int64_t(i);
    r.size = int64_t(i % 10000);
    r.itemType = int32_t(i % 6);
    r.extractable = i % 3 != 0;
  }
  return results;
}

// The text of the document of results [first, first + kBatch), each way.
std::string TreeDocument(const std::vector<CrawlerMessages::FileReference>& results, size_t first) {
  const XMLTree root(XMLHelper::AddElement(nullptr, CrawlerProtocol::crawlerResult));
  for (size_t j = first; j < std::min(results.size(), first + kBatch); ++j) {
    XMLHelper::AdoptElement(root.get(), CrawlerMessages::Build(results[j]).release());
  }
  return XMLHelper::SaveCompactText(root.get());
}

std::string TextDocument(const std::vector<CrawlerMessages::FileReference>& results, size_t first,
                         CrawlerMessages::ResultDocument& document) {
  for (size_t j = first; j < std::min(results.size(), first + kBatch); ++j) {
    document.Add(results[j]);
  }
  return document.Take();
}

// The bytes of every document, each made and dropped as a sender drops it once sent.
size_t ThroughTrees(const std::vector<CrawlerMessages::FileReference>& results) {
  size_t bytes = 0;
  for (size_t i = 0; i < results.size(); i += kBatch) bytes += TreeDocument(results, i).size();
  return bytes;
}

size_t AsText(const std::vector<CrawlerMessages::FileReference>& results) {
  size_t bytes = 0;
  CrawlerMessages::ResultDocument document;
  for (size_t i = 0; i < results.size(); i += kBatch) {
    bytes += TextDocument(results, i, document).size();
  }
  return bytes;
}

// Whether the two ways give the same text for every document.
bool SameTexts(const std::vector<CrawlerMessages::FileReference>& results) {
  CrawlerMessages::ResultDocument document;
  for (size_t i = 0; i < results.size(); i += kBatch) {
    if (TextDocument(results, i, document) != TreeDocument(results, i)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 100000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--results") == 0 && i + 1 < argc) {
      count = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: crawler_messages_bench [--results N]\n");
      return 2;
    }
  }
  if (count <= 0) {
    std::fprintf(stderr, "crawler_messages_bench: --results must be positive\n");
    return 2;
  }
  const auto results = Results(count);
  double treesBest = 1e30, textBest = 1e30;
  size_t treeBytes = 0, textBytes = 0;
  for (int round = 0; round < 3; ++round) {
    Clock::time_point start = Clock::now();
    treeBytes = ThroughTrees(results);
    treesBest = std::min(treesBest, Seconds(Clock::now() - start));
    start = Clock::now();
    textBytes = AsText(results);
    textBest = std::min(textBest, Seconds(Clock::now() - start));
  }
  std::printf("results: %ld in documents of %zu, %zu bytes of text\n", count, kBatch, textBytes);
  std::printf("%-6s %12s\n", "side", "best of 3 s");
  std::printf("%-6s %12.3f\n", "trees", treesBest);
  std::printf("%-6s %12.3f\n", "text", textBest);
  std::printf("text / trees: %.3f\n", textBest / treesBest);
  if (treeBytes != textBytes || !SameTexts(results)) {
    std::fprintf(stderr, "crawler_messages_bench: the two texts differ\n");
    return 1;
  }
  return 0;
}
