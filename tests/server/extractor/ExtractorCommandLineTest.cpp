// The extractor's parameters file, arguments, test hooks and time limit per file size.
#include "extractor/ExtractorCommandLine.h"

#include <gtest/gtest.h>

namespace {

// The error code is the number of the line at fault, so a text that stops after two good lines is
// refused with 3, the line it lacks.
TEST(ExtractorCommandLineTest, TheParametersFileIsReadStrictly) {
  struct Case {
    std::string text;
    int32_t refusedLine;  // 0: read
    KsExtractorParams params;
  };
  // The last newline is optional, as the second row shows, and a blank inside the path is kept.
  // The number must be at least 1, without a leading blank, and 99999999999 is too large for an
  // int32_t.
  const Case cases[] = {
      {"/idx/a.ksindex\n1\n0\n", 0, {"/idx/a.ksindex", 1, false}},
      {"/idx/a b.ksindex\n12\n1", 0, {"/idx/a b.ksindex", 12, true}},
      {"", 1, {}},
      {"\n1\n0\n", 1, {}},
      {"/idx\n", 2, {}},
      {"/idx\n0\n0\n", 2, {}},
      {"/idx\n-1\n0\n", 2, {}},
      {"/idx\n 1\n0\n", 2, {}},
      {"/idx\n99999999999\n0\n", 2, {}},
      {"/idx\n1\n", 3, {}},
      {"/idx\n1\n2\n", 3, {}},
      {"/idx\n1\n0\nmore\n", extractor_params_error::kMoreLines, {}},
  };
  for (const Case& c : cases) {
    try {
      const KsExtractorParams params = KsParseExtractorParams(c.text);
      // Reached only when parsing did not throw, so a row that should have been refused fails
      // here.
      EXPECT_EQ(c.refusedLine, 0) << c.text;
      EXPECT_EQ(params, c.params) << c.text;
    } catch (const HierarchicalException& failure) {
      EXPECT_TRUE(failure.FirstIs(extractor_params_error::kClass, c.refusedLine))
          << c.text << ": " << failure.what();
    }
  }
}

TEST(ExtractorCommandLineTest, TheArgumentsAreThreeWithANumber) {
  const KsExtractorArguments arguments = KsParseExtractorArguments({"/p", "/r", "3"});
  EXPECT_EQ(arguments.paramsPath, "/p");
  EXPECT_EQ(arguments.resultPath, "/r");
  EXPECT_EQ(arguments.number, 3);
  const std::vector<std::string> refused[] = {
      {}, {"/p", "/r"}, {"/p", "/r", "0"}, {"/p", "/r", "x"}, {"/p", "/r", "1", "extra"}};
  // Two of the lists have three words and fail only by their number, "0" being below the lowest
  // allowed and "x" no number.
  for (const auto& words : refused) {
    EXPECT_THROW(KsParseExtractorArguments(words), HierarchicalException) << words.size();
  }
}

TEST(ExtractorCommandLineTest, TestHooksAreOnlyThoseNamed) {
  struct Case {
    std::string text;
    bool hang;
    bool badAlloc;
    bool crash;
    int32_t limit;
    int32_t files;
  };
  // Words are matched whole and in any order: hanging and crashing set nothing, and a limit or
  // file count that is empty, negative or not a number leaves 0.
  const Case cases[] = {
      {"", false, false, false, 0, 0},
      {"hang", true, false, false, 0, 0},
      {"hang,limit=3,files=7,bad-alloc", true, true, false, 3, 7},
      {"crash,limit=3600", false, false, true, 3600, 0},
      {"hanging,limit=,limit=-2,files=x,unknown,crashing", false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    const KsExtractorTestHooks hooks = KsParseExtractorTestHooks(c.text);
    EXPECT_EQ(hooks.hang, c.hang) << c.text;
    EXPECT_EQ(hooks.badAlloc, c.badAlloc) << c.text;
    EXPECT_EQ(hooks.crash, c.crash) << c.text;
    EXPECT_EQ(hooks.limitSeconds, c.limit) << c.text;
    EXPECT_EQ(hooks.maxFiles, c.files) << c.text;
  }
}

// The indexer's wait for the size, less 10 s.
TEST(ExtractorCommandLineTest, TheTimeLimitFollowsTheSize) {
  // The rows fit 60 s per million bytes, held between 30 and 300, less the 10: 2,345,678 bytes
  // give 140 whole seconds, so 130.
  const std::pair<uint64_t, int32_t> cases[] = {
      {0, 20},          {499'999, 20},     {1'000'000, 50},       {2'345'678, 130},
      {5'000'000, 290}, {10'000'000, 290}, {UINT64_MAX / 2, 290},
  };
  for (const auto& [size, seconds] : cases) {
    EXPECT_EQ(KsExtractorTimeLimitSeconds(size), seconds) << size;
  }
}

}  // namespace
