// ExtractorCommandLine: what the indexer tells one extractor process at launch. The
// program's arguments are the parameters file, the result file and the extractor's number;
// the parameters file has three lines: the index package (where the logs go), the number
// again, and whether the indexer runs as a daemon. Also the test hooks, which only the
// environment variable KS_EXTRACTOR_TEST_HOOKS turns on (docs/wire-format.md).
//
// Threads: plain records and functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"

namespace extractor_params_error {

// what: the line at fault (1 to 3), 4 for lines after the third, 5 for the arguments.
inline constexpr uint32_t kClass = KsClassCode("ExPa");
inline constexpr int32_t kMoreLines = 4;
inline constexpr int32_t kArguments = 5;

}  // namespace extractor_params_error

struct KsExtractorParams {
  std::string indexPath;
  int32_t number = 0;  // from 1
  bool daemonMode = false;
  bool operator==(const KsExtractorParams&) const = default;
};

// The three lines (the last line feed may lack). Throws extractor_params_error.
KsExtractorParams KsParseExtractorParams(const std::string& text);

struct KsExtractorArguments {
  std::string paramsPath;
  std::string resultPath;
  int32_t number = 0;
};

// argv of the program: exactly three arguments, the number decimal from 1. Throws
// extractor_params_error kArguments.
KsExtractorArguments KsParseExtractorArguments(const std::vector<std::string>& arguments);

// Test hooks, a comma-separated list in KS_EXTRACTOR_TEST_HOOKS, each for the files whose
// name or stem ends in its marker ("x.ks-test-hang", or "x.ks-test-hang.txt" so that a
// crawl hands it on for extraction):
//   hang       ".ks-test-hang": parses forever (after some text);
//   bad-alloc  ".ks-test-bad-alloc": fails to allocate;
//   crash      ".ks-test-crash": kills the process (SIGKILL: a crash without a core file or
//              a sanitizer report);
//   limit=S    every file's time limit is S seconds;
//   files=K    the extractor ends after K files instead of kMaxFiles.
// Unknown words are ignored, so that a hook never changes what a real indexer sees.
struct KsExtractorTestHooks {
  bool hang = false;
  bool badAlloc = false;
  bool crash = false;
  int32_t limitSeconds = 0;  // 0: the size's limit
  int32_t maxFiles = 0;      // 0: kMaxFiles
};

KsExtractorTestHooks KsParseExtractorTestHooks(const std::string& text);

// How long the extractor may work on a file of that size before it answers with what it
// has: the indexer's wait for the answer (60 s per 1,000,000 bytes, 30 to 300 s) less
// 10 s, so that the answer arrives before the indexer gives up on the extractor.
int32_t KsExtractorTimeLimitSeconds(uint64_t size);
