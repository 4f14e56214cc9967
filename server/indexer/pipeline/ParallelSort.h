// ParallelSort: a sort for long lists (the document ids an update saw, the ids stored at and
// inside a path) that spreads the work over worker threads: the list is cut into equal
// chunks, each chunk is sorted on a thread of its own, and the sorted chunks are joined by a
// multi-way merge that again cuts its output among threads. The indexer uses one instance,
// int32 document ids in a std::vector, ascending by signed value (SortDocIDs).
//
// Threads: every routine runs on its caller's thread and returns only when each worker it
// started has been joined; no state outlives a call, there is no pool and no lock. A sorting
// worker writes only its own chunk; a merging worker reads its slices and writes only its
// own stretch of the output. Lists of ranges are taken by value, so each worker owns the
// list it works on. A failure to start a worker reaches the caller as HierarchicalException
// "thre" 1 1, and what a comparison throws on a worker reaches the caller after the join.
//
// Thread count rule (the sort's and the merge's): a request of 0 or less takes the machine's
// hardware concurrency, and so does a larger request when the machine reports a non-zero
// count; a machine that reports 0 leaves the request, and 0 means the calling thread does
// all the work. Workers start only where each gets at least 1000 elements, so a list of
// fewer than 2000 elements is always sorted on the calling thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "threads/CJoinableThread.h"

// What a call did with threads; written by the calling thread only, before its workers start
// and after they are joined, so that tests see the cut without any effect on the result.
struct ParallelSortStats {
  int32_t sortWorkers = 0;           // threads that sorted chunks; 0: the calling thread sorted
  std::vector<size_t> chunkLengths;  // one a chunk, in order; one when the calling thread sorted
  int32_t mergeParts = 0;  // 0: nothing merged; 1: the calling thread merged; n: n workers did
};

// What the thread count rule asks of the machine, and where a call tells what it did.
struct ParallelSortContext {
  static constexpr int32_t kAskTheMachine = -1;
  // The hardware concurrency the rule takes: kAskTheMachine reads the machine's; tests give
  // the count of the machine they stand for (0: a machine that does not say).
  int32_t hardwareConcurrency = kAskTheMachine;
  ParallelSortStats* stats = nullptr;  // filled when given
};

// An ordered list of sorted ranges, as (begin, end) pairs.
template <class It>
using SortRanges = std::vector<std::pair<It, It>>;

namespace parallel_sort_detail {

// Below this many elements a worker costs more than it gains.
constexpr std::ptrdiff_t kLeastPerThread = 1000;
// Ranges this long are merged by as many threads as they are long enough for, without the
// test that each thread gets kLeastPerThread of both of the first two ranges.
constexpr std::ptrdiff_t kLongRange = 100000;

inline int32_t ThreadCount(int32_t requested, const ParallelSortContext& context) {
  const int32_t machine = context.hardwareConcurrency == ParallelSortContext::kAskTheMachine
                              ? CJoinableThread::HardwareConcurrency()
                              : context.hardwareConcurrency;
  if (requested <= 0 || (machine != 0 && machine < requested)) return machine;
  return requested;
}

// Runs body(0) ... body(count - 1) on one worker each, started and joined in that order. When
// a start fails, or a body throws, the workers already started are still joined before the
// failure goes on: none may outlive the storage it works on.
template <class Body>
void RunOnWorkers(int32_t count, const Body& body) {
  std::vector<std::unique_ptr<CJoinableThread>> workers;
  workers.reserve(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    workers.push_back(std::make_unique<CJoinableThread>([&body, i] { body(i); }));
  }
  for (const std::unique_ptr<CJoinableThread>& worker : workers) worker->Join();
}

}  // namespace parallel_sort_detail

// The sequential multi-way merge of ranges into out, on the calling thread; returns the end
// of what was written. Equal elements keep the order of their ranges (it is stable).
template <class InIt, class OutIt, class Comp>
OutIt recursive_multi_merge(SortRanges<InIt> ranges, OutIt out, Comp comp) {
  switch (ranges.size()) {
    case 0:
      return out;
    case 1:
      return std::copy(ranges[0].first, ranges[0].second, out);
    case 2: {
      auto [a, aEnd] = ranges[0];
      auto [b, bEnd] = ranges[1];
      while (a != aEnd && b != bEnd) {
        // On a tie the first range's element goes first.
        if (comp(*b, *a)) {
          *out = *b;
          ++b;
        } else {
          *out = *a;
          ++a;
        }
        ++out;
      }
      out = std::copy(a, aEnd, out);
      return std::copy(b, bEnd, out);
    }
    default: {
      const auto half = ranges.begin() + std::ptrdiff_t(ranges.size() / 2);
      const OutIt mid = recursive_multi_merge(SortRanges<InIt>(ranges.begin(), half), out, comp);
      const OutIt end = recursive_multi_merge(SortRanges<InIt>(half, ranges.end()), mid, comp);
      std::inplace_merge(out, mid, end, comp);
      return end;
    }
  }
}

// Cuts a multi-way merge of ranges into out among threads, each running partMerge (ranges,
// out, comp) on its own slices of every range and its own stretch of out; returns the end of
// the output. The cut points come from the first range alone (one lower-bound search per
// other range and part), so a merge of chunks of one length is cut evenly. Fewer than two
// ranges are merged on the calling thread.
template <class PartMerge, class InIt, class OutIt, class Comp>
OutIt parallel_generic_multi_merge(PartMerge partMerge, SortRanges<InIt> ranges, OutIt out,
                                   Comp comp, int32_t threads,
                                   const ParallelSortContext& context = ParallelSortContext()) {
  using parallel_sort_detail::kLeastPerThread;
  std::ptrdiff_t total = 0;
  for (const auto& [begin, end] : ranges) total += std::distance(begin, end);
  const OutIt result = out + total;
  if (ranges.size() < 2) {
    if (context.stats) context.stats->mergeParts = ranges.empty() ? 0 : 1;
    partMerge(std::move(ranges), out, comp);
    return result;
  }

  threads = parallel_sort_detail::ThreadCount(threads, context);
  const std::ptrdiff_t len0 = std::distance(ranges[0].first, ranges[0].second);
  const std::ptrdiff_t len1 = std::distance(ranges[1].first, ranges[1].second);
  if (threads >= 2 && len0 < parallel_sort_detail::kLongRange &&
      len1 < parallel_sort_detail::kLongRange) {
    while (len0 / threads < kLeastPerThread || len1 / threads < kLeastPerThread) {
      if (threads <= 3) {
        threads = 1;
        break;
      }
      threads /= 2;
    }
  }
  while (std::min(len0, len1) < threads) threads /= 2;
  if (threads <= 1) {
    if (context.stats) context.stats->mergeParts = 1;
    partMerge(std::move(ranges), out, comp);
    return result;
  }

  // Part p takes `piece` elements of range 0 (the last part the rest) and, of every other
  // range, what lies before the first element of range 0 past its slice (lower bound). An
  // element equal to that split value goes to part p when it is in range 0 and to part p + 1
  // when it is in another range, so every part's output is not greater than the next's and
  // the parts' outputs join into one sorted run; equal elements keep their ranges' order.
  struct Part {
    SortRanges<InIt> slices;
    OutIt out;
  };
  std::vector<Part> parts(static_cast<size_t>(threads));
  const std::ptrdiff_t piece = len0 / threads;
  std::vector<InIt> cursor;
  cursor.reserve(ranges.size());
  for (const auto& range : ranges) cursor.push_back(range.first);
  OutIt partOut = out;
  for (int32_t p = 0; p < threads; ++p) {
    Part& part = parts[size_t(p)];
    part.out = partOut;
    const bool last = p == threads - 1;
    const InIt cut0 = last ? ranges[0].second : ranges[0].first + (p + 1) * piece;
    for (size_t r = 0; r < ranges.size(); ++r) {
      InIt end = ranges[r].second;
      if (r == 0) {
        end = cut0;
      } else if (!last) {
        end = std::lower_bound(ranges[r].first, ranges[r].second, *cut0, comp);
      }
      part.slices.emplace_back(cursor[r], end);
      partOut += std::distance(cursor[r], end);
      cursor[r] = end;
    }
  }

  if (context.stats) context.stats->mergeParts = threads;
  parallel_sort_detail::RunOnWorkers(threads, [&parts, &partMerge, &comp](int32_t p) {
    const Part& part = parts[size_t(p)];
    partMerge(part.slices, part.out, comp);
  });
  return result;
}

// Merges ranges into out on up to `threads` threads; returns the end of the output.
template <class InIt, class OutIt, class Comp>
OutIt parallel_recursive_multi_merge(SortRanges<InIt> ranges, OutIt out, Comp comp, int32_t threads,
                                     const ParallelSortContext& context = ParallelSortContext()) {
  return parallel_generic_multi_merge(
      [](SortRanges<InIt> slices, OutIt partOut, Comp partComp) {
        return recursive_multi_merge(std::move(slices), partOut, partComp);
      },
      std::move(ranges), out, comp, threads, context);
}

// Merges sorted ranges that lie one after the other in one array (each range starts where
// the one before ends) and leaves the merged run in their place. Holds a temporary array as
// long as all the ranges together for the call.
template <class It, class Comp>
void parallel_inplace_recursive_multi_merge(
    SortRanges<It> ranges, Comp comp, int32_t threads,
    const ParallelSortContext& context = ParallelSortContext()) {
  if (context.stats) context.stats->mergeParts = 0;
  if (ranges.size() < 2) return;
  const It first = ranges.front().first;
  const It last = ranges.back().second;
  std::vector<typename std::iterator_traits<It>::value_type> merged(
      size_t(std::distance(first, last)));
  parallel_recursive_multi_merge(ranges, merged.begin(), comp, threads, context);
  std::move(merged.begin(), merged.end(), first);
}

// A chunk's sort on a worker: the standard library's sort.
template <class It, class Comp>
void std_sort(It first, It last, Comp comp) {
  std::sort(first, last, comp);
}

// A chunk's sort on a worker when equal elements must keep their order.
template <class It, class Comp>
void std_stable_sort(It first, It last, Comp comp) {
  std::stable_sort(first, last, comp);
}

// Sorts [first, last) by comp (true when the first goes before the second): one chunk a
// thread, then merge (ranges of the chunks in order, comp, threads left, context), which
// must leave the merged run in place. With stable, equal elements keep their order, when
// merge keeps the order of its ranges (the merges here do).
template <class Merge, class It, class Comp>
void generic_parallel_flexible_sort(Merge merge, bool stable, It first, It last, Comp comp,
                                    int32_t threads,
                                    const ParallelSortContext& context = ParallelSortContext()) {
  threads = parallel_sort_detail::ThreadCount(threads, context);
  const std::ptrdiff_t n = std::distance(first, last);
  for (;;) {
    if (threads < 2) {
      if (stable) {
        std_stable_sort(first, last, comp);
      } else {
        std_sort(first, last, comp);
      }
      if (context.stats) *context.stats = ParallelSortStats{0, {size_t(n)}, 0};
      return;
    }
    if (n / threads >= parallel_sort_detail::kLeastPerThread) break;
    threads /= 2;  // so 3 threads with chunks too small fall straight to 1
  }

  // The last chunk ends at last and so takes the remainder of the division.
  const std::ptrdiff_t chunk = n / threads;
  SortRanges<It> chunks;
  chunks.reserve(size_t(threads));
  for (int32_t i = 0; i < threads; ++i) {
    chunks.emplace_back(first + i * chunk, i == threads - 1 ? last : first + (i + 1) * chunk);
  }
  if (context.stats) {
    *context.stats = ParallelSortStats{threads, {}, 0};
    for (const auto& [begin, end] : chunks) {
      context.stats->chunkLengths.push_back(size_t(std::distance(begin, end)));
    }
  }
  parallel_sort_detail::RunOnWorkers(threads, [&chunks, &comp, stable](int32_t i) {
    const auto& [begin, end] = chunks[size_t(i)];
    if (stable) {
      std_stable_sort(begin, end, comp);
    } else {
      std_sort(begin, end, comp);
    }
  });
  merge(std::move(chunks), comp, threads, context);
}

// Sorts [first, last) in ascending order on up to `threads` threads (0: as many as the
// machine has); not stable.
template <class It>
void parallel_sort(It first, It last, int32_t threads,
                   const ParallelSortContext& context = ParallelSortContext()) {
  using Comp = std::less<typename std::iterator_traits<It>::value_type>;
  generic_parallel_flexible_sort(
      [](SortRanges<It> ranges, Comp comp, int32_t mergeThreads,
         const ParallelSortContext& mergeContext) {
        parallel_inplace_recursive_multi_merge(std::move(ranges), comp, mergeThreads, mergeContext);
      },
      false, first, last, Comp(), threads, context);
}

// The instance the indexer uses: document ids, ascending by signed value, on as many
// threads as the machine has.
inline void SortDocIDs(std::vector<int32_t>& ids,
                       const ParallelSortContext& context = ParallelSortContext()) {
  parallel_sort(ids.begin(), ids.end(), 0, context);
}
