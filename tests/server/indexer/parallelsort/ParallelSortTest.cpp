#include "indexer/pipeline/ParallelSort.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "support/UnprivilegedUser.h"

namespace {

using Ids = std::vector<int32_t>;

// An element whose order is its key alone; seq tells equal keys apart, so that a test sees
// whether they kept their order.
struct Keyed {
  int32_t key = 0;
  int32_t seq = 0;
  bool operator==(const Keyed&) const = default;
};
const auto kByKey = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };

Ids RandomIds(size_t n, uint32_t seed, int32_t low = INT32_MIN, int32_t high = INT32_MAX) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> value(low, high);
  Ids ids(n);
  for (int32_t& id : ids) id = value(rng);
  return ids;
}

std::vector<Keyed> RandomKeyed(size_t n, uint32_t seed, int32_t keys) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> key(0, keys - 1);
  std::vector<Keyed> items(n);
  for (size_t i = 0; i < n; ++i) items[i] = {key(rng), int32_t(i)};
  return items;
}

ParallelSortContext Machine(int32_t hardware, ParallelSortStats& stats) {
  return ParallelSortContext{hardware, &stats};
}

// The thread counts, chunks and merges of sorts at and around the rule's limits; each sorts
// random ids and must give what std::sort gives.
TEST(ParallelSortTest, ThreadsAndChunksFollowTheRule) {
  struct Case {
    const char* name;
    size_t n;
    int32_t threads;
    int32_t hardware;  // what the machine reports
    int32_t sortWorkers;
    std::vector<size_t> chunks;
    int32_t mergeParts;
  };
  const Case cases[] = {
      {"empty", 0, 8, 8, 0, {0}, 0},
      {"one element", 1, 8, 8, 0, {1}, 0},
      {"fewer than 2000 never leave the calling thread", 1999, 16, 16, 0, {1999}, 0},
      {"2000 is the least for two workers", 2000, 16, 16, 2, {1000, 1000}, 1},
      {"7,999 with 8: four chunks, merged by the calling thread",
       7999,
       8,
       8,
       4,
       {1999, 1999, 1999, 2002},
       1},
      {"2,999 with 3 falls straight to 1", 2999, 3, 16, 0, {2999}, 0},
      {"request 0 on a machine that reports 0", 50000, 0, 0, 0, {50000}, 0},
      {"request 0 takes the machine's count", 8000, 0, 4, 4, {2000, 2000, 2000, 2000}, 2},
      {"a negative request takes the machine's count", 4000, -3, 2, 2, {2000, 2000}, 2},
      {"a machine that reports 0 leaves the request",
       8000,
       8,
       0,
       8,
       {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
       1},
      {"a request above the machine's count is cut to it",
       400000,
       16,
       4,
       4,
       {100000, 100000, 100000, 100000},
       4},
      {"long chunks are merged by every thread", 300001, 3, 64, 3, {100000, 100000, 100001}, 3},
      {"one thread", 300000, 1, 64, 0, {300000}, 0},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ids ids = RandomIds(c.n, seed++);
    Ids expected = ids;
    std::sort(expected.begin(), expected.end());
    ParallelSortStats stats;
    stats.mergeParts = -1;  // every call must say what it merged
    parallel_sort(ids.begin(), ids.end(), c.threads, Machine(c.hardware, stats));
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(stats.sortWorkers, c.sortWorkers);
    EXPECT_EQ(stats.chunkLengths, c.chunks);
    EXPECT_EQ(stats.mergeParts, c.mergeParts);
  }
}

// Values that fill the list with ties, split values included, and values of both signs, cut
// both for the calling thread's merge and for the threads' merge.
TEST(ParallelSortTest, DuplicatesAndSignsSortLikeTheStandardSort) {
  struct Case {
    const char* name;
    Ids ids;
    int32_t threads;
    int32_t mergeParts;
  };
  Ids allEqual(400000, 7);
  Ids fewValues = RandomIds(400000, 11, -2, 2);
  Ids negativesLast(8000);
  for (size_t i = 0; i < negativesLast.size(); ++i) {
    negativesLast[i] = int32_t(i) - (i % 2 ? 0 : INT32_MAX);
  }
  Ids descending(250000);
  for (size_t i = 0; i < descending.size(); ++i) descending[i] = int32_t(125000 - i);
  const Case cases[] = {
      {"many equal values over 8 chunks", RandomIds(7999, 12, 0, 3), 8, 1},
      {"one value everywhere, threads merging", allEqual, 4, 4},
      {"five values, threads merging", fewValues, 4, 4},
      {"negative before positive", negativesLast, 2, 2},
      {"descending across zero, threads merging", descending, 2, 2},
      {"the extremes", {INT32_MAX, 0, INT32_MIN, -1, 1, INT32_MIN, INT32_MAX}, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ids ids = c.ids;
    Ids expected = c.ids;
    std::sort(expected.begin(), expected.end());
    ParallelSortStats stats;
    parallel_sort(ids.begin(), ids.end(), c.threads, Machine(16, stats));
    EXPECT_EQ(ids, expected);  // the same elements, duplicates included, in order
    EXPECT_EQ(stats.mergeParts, c.mergeParts);
  }
}

// Sizes around the limits (1,000 a thread, 2,000 a list, 100,000 a range), every requested
// count from 0 to 16, machines of several counts: the result is always std::sort's, and the
// cut keeps to the rule's bounds.
TEST(ParallelSortTest, RandomListsSortLikeTheStandardSort) {
  const size_t sizes[] = {0,    1,    2,    999,   1000,   1001,   1999,  2000,
                          2001, 3999, 4001, 99999, 100000, 100001, 200003};
  const int32_t machines[] = {0, 1, 2, 3, 4, 8, 16};
  std::mt19937 rng(20261227);
  for (size_t n : sizes) {
    for (int32_t threads = 0; threads <= 16; ++threads) {
      const int32_t hardware = machines[rng() % std::size(machines)];
      SCOPED_TRACE("n " + std::to_string(n) + ", threads " + std::to_string(threads) +
                   ", machine " + std::to_string(hardware));
      // Half the lists with ties enough to fall on the cut points.
      Ids ids = rng() % 2 ? RandomIds(n, rng()) : RandomIds(n, rng(), -50, 50);
      Ids expected = ids;
      std::sort(expected.begin(), expected.end());
      ParallelSortStats stats;
      parallel_sort(ids.begin(), ids.end(), threads, Machine(hardware, stats));
      ASSERT_EQ(ids, expected);

      size_t covered = 0;
      for (size_t length : stats.chunkLengths) covered += length;
      EXPECT_EQ(covered, n);
      const int32_t allowed =
          threads == 0 || (hardware != 0 && hardware < threads) ? hardware : threads;
      EXPECT_LE(stats.sortWorkers, allowed);
      if (stats.sortWorkers == 0) {
        EXPECT_EQ(stats.chunkLengths.size(), 1u);
        EXPECT_EQ(stats.mergeParts, 0);
      } else {
        EXPECT_EQ(stats.chunkLengths.size(), size_t(stats.sortWorkers));
        EXPECT_GE(n, 2000u);
        for (size_t length : stats.chunkLengths) EXPECT_GE(length, 1000u);
        EXPECT_GE(stats.mergeParts, 1);
        EXPECT_LE(stats.mergeParts, stats.sortWorkers);
      }
    }
  }
}

// A stable sort keeps equal keys in their order, whether one thread or several sort and
// whether the calling thread or several threads merge.
TEST(ParallelSortTest, StableSortKeepsTheOrderOfEqualKeys) {
  struct Case {
    size_t n;
    int32_t threads;
    int32_t keys;
    int32_t sortWorkers;
    int32_t mergeParts;
  };
  const Case cases[] = {
      {1500, 8, 10, 0, 0},
      {7999, 8, 10, 4, 1},
      {400000, 4, 3, 4, 4},
      {400000, 4, 1000, 4, 4},
  };
  const auto mergeInPlace = [](SortRanges<std::vector<Keyed>::iterator> ranges, auto comp,
                               int32_t threads, const ParallelSortContext& context) {
    parallel_inplace_recursive_multi_merge(std::move(ranges), comp, threads, context);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", keys " + std::to_string(c.keys));
    std::vector<Keyed> items = RandomKeyed(c.n, uint32_t(c.n + c.keys), c.keys);
    std::vector<Keyed> expected = items;
    std::stable_sort(expected.begin(), expected.end(), kByKey);
    ParallelSortStats stats;
    generic_parallel_flexible_sort(mergeInPlace, true, items.begin(), items.end(), kByKey,
                                   c.threads, Machine(16, stats));
    EXPECT_EQ(items, expected);
    EXPECT_EQ(stats.sortWorkers, c.sortWorkers);
    EXPECT_EQ(stats.mergeParts, c.mergeParts);
  }
}

// The threads' merge on its own: how many parts each set of ranges is cut into, and that the
// parts join into the stable merge of the ranges (what a stable sort of their concatenation
// gives), to the right end of the output.
TEST(ParallelSortTest, MergeCutsItsOutputAmongThreads) {
  struct Case {
    const char* name;
    std::vector<size_t> lengths;
    int32_t threads;
    int32_t hardware;
    int32_t mergeParts;
  };
  const Case cases[] = {
      {"two ranges of 3,000 with 4 threads: 2 merge", {3000, 3000}, 4, 16, 2},
      {"two ranges of 3,000 on a machine of 3: 3 merge", {3000, 3000}, 4, 3, 3},
      {"the chunks of 7,999 with 4", {1999, 1999, 1999, 2002}, 4, 16, 1},
      {"an empty first range", {0, 5000}, 4, 16, 1},
      {"long ranges take every thread", {150000, 150000, 7}, 8, 16, 8},
      {"a short second range halves the count", {150000, 5}, 8, 16, 4},
      {"a long second range skips the length test", {1000, 200000}, 8, 16, 8},
      {"one range is copied", {5000}, 4, 16, 1},
      {"no range", {}, 4, 16, 0},
  };
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ranges one after the other in one array, each sorted by key; few keys, so that
    // ties fall on the cut points.
    std::vector<Keyed> input;
    SortRanges<std::vector<Keyed>::const_iterator> ranges;
    std::vector<size_t> starts;
    for (size_t length : c.lengths) {
      std::vector<Keyed> range = RandomKeyed(length, seed++, 20);
      std::stable_sort(range.begin(), range.end(), kByKey);
      starts.push_back(input.size());
      for (Keyed& item : range) item.seq += int32_t(input.size());
      input.insert(input.end(), range.begin(), range.end());
    }
    for (size_t r = 0; r < starts.size(); ++r) {
      ranges.emplace_back(input.cbegin() + std::ptrdiff_t(starts[r]),
                          input.cbegin() + std::ptrdiff_t(starts[r] + c.lengths[r]));
    }
    std::vector<Keyed> expected = input;
    std::stable_sort(expected.begin(), expected.end(), kByKey);

    std::vector<Keyed> output(input.size());
    ParallelSortStats stats;
    stats.mergeParts = -1;
    const auto end = parallel_recursive_multi_merge(ranges, output.begin(), kByKey, c.threads,
                                                    Machine(c.hardware, stats));
    EXPECT_EQ(end, output.end());
    EXPECT_EQ(output, expected);
    EXPECT_EQ(stats.mergeParts, c.mergeParts);

    // In place: the same merge left where the ranges were.
    std::vector<Keyed> inPlace = input;
    SortRanges<std::vector<Keyed>::iterator> own;
    for (size_t r = 0; r < starts.size(); ++r) {
      own.emplace_back(inPlace.begin() + std::ptrdiff_t(starts[r]),
                       inPlace.begin() + std::ptrdiff_t(starts[r] + c.lengths[r]));
    }
    parallel_inplace_recursive_multi_merge(own, kByKey, c.threads, Machine(c.hardware, stats));
    EXPECT_EQ(inPlace, expected);
  }
}

// The sequential merge of 0, 1, 2, 3 and 5 ranges, empty ones among them: a stable merge (on
// a tie the earlier range first) that returns the end of what it wrote.
TEST(ParallelSortTest, RecursiveMultiMergeMergesAnyNumberOfRanges) {
  const std::vector<std::vector<size_t>> cases = {
      {}, {7}, {0}, {5, 9}, {9, 0}, {0, 0}, {4, 6, 8}, {3, 0, 11, 1, 6}, {50, 50, 50, 50, 50},
  };
  uint32_t seed = 200;
  for (const std::vector<size_t>& lengths : cases) {
    SCOPED_TRACE(testing::PrintToString(lengths));
    std::vector<std::vector<Keyed>> storage;
    std::vector<Keyed> concatenated;
    for (size_t length : lengths) {
      std::vector<Keyed> range = RandomKeyed(length, seed++, 4);
      std::stable_sort(range.begin(), range.end(), kByKey);
      for (Keyed& item : range) item.seq += int32_t(concatenated.size());
      concatenated.insert(concatenated.end(), range.begin(), range.end());
      storage.push_back(std::move(range));
    }
    SortRanges<std::vector<Keyed>::const_iterator> ranges;
    for (const std::vector<Keyed>& range : storage) ranges.emplace_back(range.begin(), range.end());
    std::vector<Keyed> expected = concatenated;
    std::stable_sort(expected.begin(), expected.end(), kByKey);

    // Written after a prefix that the merge must leave alone.
    std::vector<Keyed> output(concatenated.size() + 1, Keyed{-1, -1});
    const auto end = recursive_multi_merge(ranges, output.begin() + 1, kByKey);
    EXPECT_EQ(end, output.end());
    EXPECT_EQ(output.front(), (Keyed{-1, -1}));
    EXPECT_EQ(std::vector<Keyed>(output.begin() + 1, output.end()), expected);
  }
}

// A comparison that throws on a worker reaches the caller, once every worker has been
// joined (under ThreadSanitizer, no worker still touches the list afterwards).
TEST(ParallelSortTest, AComparisonThatThrowsReachesTheCaller) {
  struct Case {
    size_t n;
    int32_t threads;
  };
  const Case cases[] = {{1500, 8}, {8000, 4}, {400000, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Ids ids = RandomIds(c.n, uint32_t(c.n));
    const int32_t poison = ids[c.n / 2];
    const auto comp = [poison](int32_t a, int32_t b) {
      if (a == poison || b == poison) throw std::runtime_error("comparison failed");
      return a < b;
    };
    const auto mergeInPlace = [](SortRanges<Ids::iterator> ranges, auto mergeComp, int32_t threads,
                                 const ParallelSortContext& context) {
      parallel_inplace_recursive_multi_merge(std::move(ranges), mergeComp, threads, context);
    };
    testing::internal::CaptureStderr();  // the workers whose failure was not the one thrown
    EXPECT_THROW(generic_parallel_flexible_sort(mergeInPlace, false, ids.begin(), ids.end(), comp,
                                                c.threads, ParallelSortContext{16, nullptr}),
                 std::runtime_error);
    testing::internal::GetCapturedStderr();
    std::sort(ids.begin(), ids.end());  // the list is still the caller's, whole
  }
}

// Runs checks in a forked child whose user may start no thread (at most one process, as
// user nobody when the tests run as root, whom the limit does not bind); the test fails when
// a check failed there. The child is a copy: the limit never reaches the other tests.
void RunWhereNoThreadStarts(const std::function<void()>& checks) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << "fork: " << std::strerror(errno);
  if (child == 0) {
    int status = 0;
    const rlimit oneProcess{1, 1};
    if ((test_support::RunningAsRoot() && !test_support::BecomeNobody()) ||
        ::setrlimit(RLIMIT_NPROC, &oneProcess) != 0) {
      std::fprintf(stderr, "cannot limit the processes: %s\n", std::strerror(errno));
      status = 2;
    } else {
      const int failedBefore = test_support::FailedPartCount();
      try {
        checks();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the checks threw: " << e.what();
      }
      status = test_support::FailedPartCount() > failedBefore ? 1 : 0;
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the checks failed (see above)";
}

// Success when action throws the thread library's failure to start a thread.
testing::AssertionResult FailsToStartAThread(const std::function<void()>& action) {
  try {
    action();
  } catch (const HierarchicalException& e) {
    const HierarchicalLevel& first = e.First();
    if (first.classCode == KsClassCode("thre") && first.what == 1 && first.when == 1) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "threw " << e.what();
  }
  return testing::AssertionFailure() << "did not throw";
}

// When the system gives no thread, the sort and the merge fail as the thread library does,
// the list still holds its elements, and what the calling thread does alone still works.
TEST(ParallelSortTest, AThreadThatCannotStartReachesTheCaller) {
  RunWhereNoThreadStarts([] {
    Ids ids = RandomIds(8000, 31);
    Ids expected = ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(FailsToStartAThread([&] {
      parallel_sort(ids.begin(), ids.end(), 4, ParallelSortContext{16, nullptr});
    }));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, expected);

    const Ids left = RandomIds(3000, 32, -9, 9);
    const Ids right = RandomIds(3000, 33, -9, 9);
    SortRanges<Ids::const_iterator> ranges = {{left.begin(), left.end()},
                                              {right.begin(), right.end()}};
    Ids output(6000);
    EXPECT_TRUE(FailsToStartAThread([&] {
      parallel_recursive_multi_merge(ranges, output.begin(), std::less<int32_t>(), 4,
                                     ParallelSortContext{16, nullptr});
    }));

    Ids small = RandomIds(1999, 34);
    expected = small;
    std::sort(expected.begin(), expected.end());
    parallel_sort(small.begin(), small.end(), 16, ParallelSortContext{16, nullptr});
    EXPECT_EQ(small, expected);
  });
}

// The system's own instance: document ids, ascending by signed value.
TEST(ParallelSortTest, DocumentIdsSortAscending) {
  Ids ids = RandomIds(300000, 7, -1, 5000);
  ids.push_back(INT32_MIN);
  Ids expected = ids;
  std::sort(expected.begin(), expected.end());
  ParallelSortStats stats;
  SortDocIDs(ids, ParallelSortContext{4, &stats});
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(stats.sortWorkers, 4);
  // The machine's own count, whatever it is.
  Ids again = RandomIds(300000, 8, -1, 5000);
  expected = again;
  std::sort(expected.begin(), expected.end());
  SortDocIDs(again);
  EXPECT_EQ(again, expected);
}

}  // namespace
