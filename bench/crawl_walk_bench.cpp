// crawl_walk_bench: the crawler's walk against find on the same tree.
//
// A tree of regular files (default 100,000, in folders of 100 under folders of 100) is made
// once; then, with the cache warm, each side runs three times and the best time counts:
//   find   find DIR -printf '%p %s %T@\n' into /dev/null: each entry's path, size and
//          modification time, as one line
//   walk   KsCrawlWalk over DIR as a location, every type reported, each item formatted
//          as the same line into a buffer that is then dropped: the walk, its one statx per
//          entry and its type table, without the protocol
// Both sides see every entry; the counts are printed so that a side that skipped some
// shows. The walk also reads two user attributes of each item (tags and keywords), which
// find does not: that is part of what a crawl costs.
//
// usage: crawl_walk_bench [--files N] [--per-folder N] [--threads N] [--dir DIR]
//   --files N       regular files in the tree (default 100000)
//   --per-folder N  files in each folder of the lowest level (default 100)
//   --threads N     read-ahead threads of the walk (default: the walk's own choice; 0 none)
//   --dir DIR  make the tree in DIR (created when missing, kept); without it the tree goes
//              to a temporary folder that is removed at the end
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchTree.h"
#include "crawler/CrawlWalk.h"

namespace {

using bench_tree::Clock;
using bench_tree::MakeTree;
using bench_tree::RunFind;
using bench_tree::Seconds;
namespace fs = std::filesystem;

class LineSink : public KsCrawlSink {
 public:
  void Item(const KsCrawlItem& item) override {
    char line[64];
    const int n =
        std::snprintf(line, sizeof line, " %llu %.6f\n", static_cast<unsigned long long>(item.size),
                      double(item.modifiedMicroseconds) / 1e6);
    mBuffer.append(item.path).append(line, size_t(n > 0 ? n : 0));
    ++mItems;
    if (mBuffer.size() > (1u << 20)) mBuffer.clear();  // dropped, as find's /dev/null
  }
  void PrivilegeError(const std::string&) override { ++mErrors; }
  void Skipped(const std::string&, const std::string&) override {}

  long mItems = 0;
  long mErrors = 0;

 private:
  std::string mBuffer;
};

long RunWalk(const fs::path& root, int threads, double& seconds) {
  KsCrawlOptions options;
  options.readAheadThreads = threads;
  options.root = root.string();
  options.indexInvisibleFlags = kKsInvisibleFlagIndex;
  LineSink sink;
  const Clock::time_point start = Clock::now();
  KsCrawlWalk(options, sink);
  seconds = Seconds(Clock::now() - start);
  return sink.mItems + sink.mErrors;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 100000;
  int perFolder = 100;
  int threads = -1;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--per-folder") == 0 && i + 1 < argc) {
      perFolder = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: crawl_walk_bench [--files N] [--per-folder N] [--threads N] "
                   "[--dir DIR]\n");
      return 2;
    }
  }
  if (files <= 0 || perFolder <= 0) {
    std::fprintf(stderr, "crawl_walk_bench: --files and --per-folder must be positive\n");
    return 2;
  }
  try {
    const bench_tree::WorkRoot root(dir, "crawl_walk_bench");
    const fs::path tree = root.Path() / "tree";
    if (!fs::exists(tree)) MakeTree(tree, files, perFolder);

    double findBest = 1e30, walkBest = 1e30;
    long findCount = 0, walkCount = 0;
    double seconds = 0;
    RunFind(tree, seconds);  // warms the cache for both sides
    for (int round = 0; round < 3; ++round) {
      findCount = RunFind(tree, seconds);
      if (seconds < findBest) findBest = seconds;
      walkCount = RunWalk(tree, threads, seconds);
      if (seconds < walkBest) walkBest = seconds;
    }
    std::printf("tree: %ld files under %s\n", files, tree.c_str());
    std::printf("%-6s %10s %12s\n", "side", "entries", "best of 3 s");
    std::printf("%-6s %10ld %12.3f\n", "find", findCount, findBest);
    std::printf("%-6s %10ld %12.3f\n", "walk", walkCount, walkBest);
    std::printf("walk / find: %.2f\n", walkBest / findBest);
    return findCount == walkCount ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "crawl_walk_bench: %s\n", failure.what());
    return 1;
  }
}
