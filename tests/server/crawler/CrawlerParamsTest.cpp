/*
 * Feeds KsParseCrawlerParams texts from tables, comparing the parsed struct or the code of the
 * thrown error, and runs KsReadCrawlerParams once on a real file and once on a missing one.
 */
#include "crawler/CrawlerParams.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "runtime/FileErrors.h"
#include "support/Sandbox.h"

namespace {

TEST(CrawlerParamsTest, ReadsTheFourLines) {
  const struct {
    std::string text;
    KsCrawlerParams expected;
  } cases[] = {
      {"0\nMy index\n/srv/idx.ksindex\n0\n", {0, "My index", "/srv/idx.ksindex", false}},
      {"65535\n\n/srv/idx\n1\n", {65535, "", "/srv/idx", true}},   // an index without a name
      {"00080\nÉté\n/srv/a b\n1", {80, "Été", "/srv/a b", true}},  // the last line feed missing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KsParseCrawlerParams(c.text), c.expected) << c.text;
  }
  ScopedTempDir dir;
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the read below.
  std::ofstream(dir / "params") << cases[0].text;
  EXPECT_EQ(KsReadCrawlerParams(dir / "params"), cases[0].expected);
}

TEST(CrawlerParamsTest, RefusesAFileThatIsNotFourWellFormedLines) {
  const struct {
    std::string text;
    // Code expected in the error: the number of the bad line, so "0\nname\n/idx\n" gives 4 because
    // nothing follows the third line feed, or kMoreLines for surplus text.
    int32_t line;
  } cases[] = {
      {"", 1},
      {"0\nname\n/idx\n", 4},
      {"\nname\n/idx\n0\n", 1},
      {"+1\nname\n/idx\n0\n", 1},
      {" 1\nname\n/idx\n0\n", 1},
      {"65536\nname\n/idx\n0\n", 1},
      {"99999999999\nname\n/idx\n0\n", 1},
      {"0\nname\n\n0\n", 3},
      {"0\nname\n/idx\n\n", 4},
      {"0\nname\n/idx\ntrue\n", 4},
      {"0\nname\n/idx\n0\n\n", crawler_params_error::kMoreLines},
  };
  for (const auto& c : cases) {
    try {
      KsParseCrawlerParams(c.text);
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const HierarchicalException& failure) {
      EXPECT_TRUE(failure.FirstIs(crawler_params_error::kClass, c.line))
          << c.text << ": " << failure.what();
    }
  }
  ScopedTempDir dir;
  try {
    KsReadCrawlerParams(dir / "missing");
    ADD_FAILURE() << "a missing file was read";
  } catch (const HierarchicalException& failure) {
    EXPECT_TRUE(failure.Has(file_error::kClass)) << failure.what();
  }
}

}  // namespace
