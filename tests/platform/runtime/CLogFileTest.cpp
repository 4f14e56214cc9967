#include "runtime/CLogFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/HierarchicalException.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogFileTest : public ::testing::Test {
 protected:
  std::string LogPath() const { return mDir / "logs/Kestrun Server/KestrunStarter.log"; }

  ScopedTempDir mDir;
};

TEST_F(LogFileTest, TimedLinesCarryTheTimeStampAndPlainLinesDoNot) {
  CLogFile log;
  log.Open(LogPath(), 0);  // creates the missing folders
  EXPECT_EQ(log.GetCategory(), 0u);
  log.SetCategory(0x14);
  EXPECT_EQ(log.GetCategory(), 0x14u);

  log.TimedLog("Starter %s started, pid %d\n", "3.2", 42);
  log.Log("  plain %05.1f\n", 3.25);
  log.Log("%s", "");  // nothing to write
  const std::vector<std::string> lines = Lines(KsReadFile(LogPath()));
  ASSERT_EQ(lines.size(), 2u);
  const std::regex timed(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} Starter 3\.2 started, pid 42)");
  EXPECT_TRUE(std::regex_match(lines[0], timed)) << lines[0];
  EXPECT_EQ(lines[1], "  plain 003.2");
}

TEST_F(LogFileTest, OpenAppendsToAnExistingLog) {
  KsCreateFolder(KsParentFolder(LogPath()));
  KsWriteFileAtomic(LogPath(), "earlier run\n");
  CLogFile log;
  log.Open(LogPath(), 1 << 20);
  log.Log("this run\n");
  EXPECT_EQ(KsReadFile(LogPath()), "earlier run\nthis run\n");
}

TEST_F(LogFileTest, ClosedLogIgnoresWrites) {
  CLogFile never;
  never.TimedLog("lost %d\n", 1);
  EXPECT_FALSE(never.IsOpen());

  CLogFile log;
  log.Open(LogPath(), 0);
  log.Log("kept\n");
  log.Close();
  log.Log("after close\n");
  EXPECT_EQ(KsReadFile(LogPath()), "kept\n");
}

TEST_F(LogFileTest, OpenFailureThrows) {
  KsWriteFileAtomic(mDir / "file", "");
  CLogFile log;
  EXPECT_THROW(log.Open(mDir / "file/x.log", 0), HierarchicalException);
  EXPECT_FALSE(log.IsOpen());
}

// Writers on several threads; returns the lines found afterwards. Each line names its
// thread and number and is padded, so a torn or interleaved write shows.
std::vector<std::string> LogFromThreads(CLogFile& log, const std::string& path, int threads,
                                        int linesEach) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&log, t, linesEach] {
      for (int n = 0; n < linesEach; ++n) {
        if (n % 2 == 0) {
          log.Log("thread %d line %d %s end\n", t, n, std::string(40, char('a' + t)).c_str());
        } else {
          log.TimedLog("thread %d line %d %s end\n", t, n, std::string(40, char('a' + t)).c_str());
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  return Lines(KsReadFile(path));
}

TEST_F(LogFileTest, ConcurrentWritersNeverSplitALine) {
  CLogFile log;
  log.Open(LogPath(), 0);
  constexpr int kThreads = 8, kLines = 400;
  const std::vector<std::string> lines = LogFromThreads(log, LogPath(), kThreads, kLines);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  const std::regex shape(R"((?:\S+ \S+ )?thread (\d) line (\d+) ([a-h]{40}) end)");
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const int t = std::stoi(match[1]);
    const int n = std::stoi(match[2]);
    EXPECT_EQ(match[3], std::string(40, char('a' + t))) << line;
    EXPECT_FALSE(seen[t][n]) << "twice: " << line;
    seen[t][n] = true;
  }
}

TEST_F(LogFileTest, CapDropsTheOldestLinesAndKeepsTheNewest) {
  constexpr uint64_t kCap = 4096;
  CLogFile log;
  log.Open(LogPath(), kCap);
  uint64_t largest = 0;
  constexpr int kCount = 2000;
  for (int n = 0; n < kCount; ++n) {
    log.Log("entry %06d %s\n", n, std::string(size_t(n % 50), '.').c_str());
    largest = std::max(largest, KsFileSize(LogPath()));
  }
  EXPECT_LE(largest, kCap);

  const std::vector<std::string> lines = Lines(KsReadFile(LogPath()));
  // What survives is a run of whole lines ending with the newest one, and at least the
  // lines written since the last trim (more than a quarter of the cap).
  ASSERT_FALSE(lines.empty());
  char newest[32];
  std::snprintf(newest, sizeof newest, "entry %06d", kCount - 1);
  EXPECT_EQ(lines.back().substr(0, 12), newest);
  int expected = std::stoi(lines.front().substr(6, 6));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.substr(0, 6), "entry ") << line;
    const int n = std::stoi(line.substr(6, 6));
    ASSERT_EQ(n, expected) << "lines missing before " << line;
    EXPECT_EQ(line.size(), 13 + size_t(n % 50)) << line;
    ++expected;
  }
  EXPECT_GE(KsFileSize(LogPath()), kCap / 4);
  EXPECT_EQ(FolderEntries(KsParentFolder(LogPath())),
            std::vector<std::string>{"KestrunStarter.log"});
}

TEST_F(LogFileTest, CapHoldsWithConcurrentWritersAndHugeEntries) {
  constexpr uint64_t kCap = 2048;
  CLogFile log;
  log.Open(LogPath(), kCap);
  log.Log("%s\n", std::string(5000, 'x').c_str());  // longer than the cap on its own
  EXPECT_LE(KsFileSize(LogPath()), kCap);

  const std::vector<std::string> lines = LogFromThreads(log, LogPath(), 4, 300);
  EXPECT_LE(KsFileSize(LogPath()), kCap);
  ASSERT_FALSE(lines.empty());
  const std::regex shape(R"((?:\S+ \S+ )?thread \d line \d+ [a-d]{40} end)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

}  // namespace

namespace {

// Two writers of one log (as two processes would be): once one has dropped the old lines,
// the other must go on in the new file rather than trim its stale copy over the newest.
TEST_F(LogFileTest, SecondWriterFollowsTheFileAfterATrim) {
  constexpr uint64_t kCap = 200;
  CLogFile first;
  CLogFile second;
  first.Open(LogPath(), kCap);
  second.Open(LogPath(), kCap);
  for (int n = 0; n < 15; ++n) first.Log("first %02d ..........\n", n);  // trims once
  second.Log("second ..........\n");
  const std::vector<std::string> lines = Lines(KsReadFile(LogPath()));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "second ..........");
  EXPECT_EQ(lines[lines.size() - 2], "first 14 ..........");
  EXPECT_LE(KsFileSize(LogPath()), kCap);
}

}  // namespace

namespace {

// The limiter on a clock of the test's own: which lines of a stream are written, and the
// count of the others handed out once their window is over.
TEST(LogLineLimiterTest, WritesTheFirstLinesOfEachWindowAndCountsTheRest) {
  constexpr int64_t kWindow = 60'000'000;
  struct Step {
    int64_t at;        // microseconds
    bool line;         // a line comes (else only the count is asked for)
    bool written;      // expected: the line is written
    int64_t countDue;  // expected: TakeLeftOut hands out this count before the line
  };
  const Step steps[] = {
      {0, true, true, 0},
      {1, true, true, 0},
      {2, true, true, 0},
      {3, true, false, 0},  // over the limit of 3: counted
      {4, true, false, 0},
      {kWindow - 1, true, false, 0},  // still the first window: the count is not due
      {kWindow - 1, false, false, 0},
      {kWindow, true, true, 3},        // a new window: the count first, then the line
      {kWindow + 5, false, false, 0},  // handed out once only
      {kWindow + 6, true, true, 0},
      {kWindow + 7, true, true, 0},
      {kWindow + 8, true, false, 0},
      {3 * kWindow, false, false, 1},  // no line needed for the count to be due
      {3 * kWindow + 1, true, true, 0},
  };
  LogLineLimiter limiter(3, kWindow);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    EXPECT_EQ(limiter.TakeLeftOut(step.at), step.countDue);
    if (step.line) {
      EXPECT_EQ(limiter.Admit(step.at), step.written);
    }
  }
  EXPECT_EQ(limiter.TakeAllLeftOut(), 0);
  EXPECT_TRUE(limiter.Admit(3 * kWindow + 2));
  EXPECT_TRUE(limiter.Admit(3 * kWindow + 3));
  EXPECT_FALSE(limiter.Admit(3 * kWindow + 4));
  EXPECT_EQ(limiter.TakeAllLeftOut(), 1) << "handed out while the window still runs";

  LogLineLimiter unlimited(0, kWindow);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unlimited.Admit(i));
  EXPECT_EQ(unlimited.TakeAllLeftOut(), 0);
}

TEST_F(LogFileTest, PeerLinesBeyondTheLimitBecomeOneCountLine) {
  CLogFile log;
  log.Open(LogPath(), 0);
  log.SetPeerLineLimit(5);
  for (int i = 0; i < 200; ++i) log.PeerTimedLog("junk connection %d\n", i);
  log.TimedLog("an own line\n");  // never held back
  log.Close();                    // the count of a window still running is written at the end
  const std::vector<std::string> lines = Lines(KsReadFile(LogPath()));
  ASSERT_EQ(lines.size(), 7u) << KsReadFile(LogPath());
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(lines[size_t(i)].find("junk connection " + std::to_string(i)), std::string::npos);
  }
  EXPECT_NE(lines[5].find("an own line"), std::string::npos);
  const std::regex count(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} 195 more lines from unauthenticated peers were )"
      R"(left out \(at most 5 a minute are written\))");
  EXPECT_TRUE(std::regex_match(lines[6], count)) << lines[6];

  // Without a limit every line is written.
  log.Open(LogPath(), 0);
  log.SetPeerLineLimit(0);
  for (int i = 0; i < 50; ++i) log.PeerTimedLog("counted %d\n", i);
  log.Close();
  EXPECT_EQ(Lines(KsReadFile(LogPath())).size(), 7u + 50u);
}

}  // namespace
