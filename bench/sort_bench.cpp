// sort_bench: the parallel sort that orders document ids at the end of an update against
// std::sort on the calling thread.
//
// 10 million random int32 ids (both signs, seeded), each side three times on a fresh copy,
// the best time counting:
//   std       std::sort of the whole list on one thread: the plain library doing the work
//   parallel  parallel_sort with the thread count the indexer passes (0: the machine's)
// Both results are compared element for element; the bench fails when they differ.
//
// usage: sort_bench [--ids N] [--threads T]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "indexer/pipeline/ParallelSort.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  long count = 10000000;
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ids") == 0 && i + 1 < argc) {
      count = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: sort_bench [--ids N] [--threads T]\n");
      return 2;
    }
  }
  if (count <= 0) {
    std::fprintf(stderr, "sort_bench: --ids must be positive\n");
    return 2;
  }
  std::mt19937 rng(20261227);
  std::uniform_int_distribution<int32_t> value(INT32_MIN, INT32_MAX);
  std::vector<int32_t> ids(static_cast<size_t>(count));
  for (int32_t& id : ids) id = value(rng);

  double stdBest = 1e30, parallelBest = 1e30;
  std::vector<int32_t> bySort, byParallel;
  ParallelSortStats stats;
  for (int round = 0; round < 3; ++round) {
    bySort = ids;
    Clock::time_point start = Clock::now();
    std::sort(bySort.begin(), bySort.end());
    stdBest = std::min(stdBest, Seconds(Clock::now() - start));
    byParallel = ids;
    start = Clock::now();
    parallel_sort(byParallel.begin(), byParallel.end(), threads,
                  ParallelSortContext{ParallelSortContext::kAskTheMachine, &stats});
    parallelBest = std::min(parallelBest, Seconds(Clock::now() - start));
  }
  std::printf("ids: %ld random int32; parallel: %d sorting threads, %d merging parts\n", count,
              stats.sortWorkers, stats.mergeParts);
  std::printf("%-9s %12s\n", "side", "best of 3 s");
  std::printf("%-9s %12.3f\n", "std", stdBest);
  std::printf("%-9s %12.3f\n", "parallel", parallelBest);
  std::printf("parallel / std: %.3f\n", parallelBest / stdBest);
  if (byParallel != bySort) {
    std::fprintf(stderr, "sort_bench: the two sorts differ\n");
    return 1;
  }
  return 0;
}
