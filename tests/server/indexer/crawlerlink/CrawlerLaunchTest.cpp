// Launching, connecting to and greeting the crawler: the fake crawler started by the
// indexer's launch code, its greeting, its port and its failures.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/IndexerErrors.h"
#include "net/CSSLConnection.h"
#include "server/indexer/crawlerlink/CrawlerLinkTestSupport.h"

namespace crawlerlink_test {
namespace {

using indexer_error::kClass;
using indexer_error::kCrawlerLink;

// Each launch runs in one order: the test picks the fake crawler's behaviour with SetMode, adjusts
// the indexer's fields, then calls StartFailure, which performs the start and hands back what it
// threw. Failures come in two kinds. A refused greeting, a version that is too new and an early
// exit arrive as exception levels, while a timeout, a missing port or a program that cannot start
// leave the exception empty and set started to false. Afterwards the tests compare the indexer's
// process fields, the log, the lines the fake recorded and the hand-over files, since a launch
// must leave no such file behind.
struct GreetingCase {
  const char* mode;
  int32_t failure;  // the "Indx" what the start throws; 0 when the link comes up
};

class GreetingTest : public CrawlerLinkTest, public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(GreetingTest, AnswerAndVersionDecideTheLink) {
  SetMode(GetParam().mode);
  bool started = false;
  const HierarchicalException failure = StartFailure(&started);
  EXPECT_TRUE(Recorded("greeting Hello Kestrun FileCrawler"));
  // A failed handshake is expected to have reset the pid, so it is read just for the cases that
  // come up.
  const int32_t pid = GetParam().failure ? 0 : indexer.mCrawler.pid;
  if (GetParam().failure == 0) {
    EXPECT_EQ(failure.GetLevelCount(), 0u) << failure.what();
    EXPECT_TRUE(started);
    EXPECT_TRUE(SenderLives());
    EXPECT_TRUE(ReceiverLives());
    EXPECT_GT(pid, 0);
  } else {
    // An assertion rather than an expectation, because First() below needs at least one level.
    ASSERT_GT(failure.GetLevelCount(), 0u);
    EXPECT_TRUE(failure.FirstIs(kClass, GetParam().failure)) << failure.what();
    EXPECT_EQ(failure.First().when, kCrawlerLink);
    EXPECT_EQ(failure.First().error, 0);
    // The crawler of a failed handshake is killed and collected.
    EXPECT_EQ(indexer.mCrawler.pid, 0);
    EXPECT_EQ(ChildCount(), 0);
    EXPECT_TRUE(LinkGone());
  }
  // Neither hand-over file outlives the launch, whatever its outcome.
  EXPECT_TRUE(HandOverFiles().empty());
}

// The limit lies between 1.7 and 2.0: older versions such as 0.9 and one without a dot are
// accepted. "10" shows that the number is read whole, as its first digit alone would pass for
// version 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, GreetingTest,
    ::testing::Values(GreetingCase{"version=1.0", 0}, GreetingCase{"version=1.7", 0},
                      GreetingCase{"version=1", 0}, GreetingCase{"version=0.9", 0},
                      GreetingCase{"version=2.0", indexer_error::kCrawlerVersionTooNew},
                      GreetingCase{"version=10", indexer_error::kCrawlerVersionTooNew},
                      GreetingCase{"answer-space", indexer_error::kCrawlerGreetingRefused}));

// The port wait has to watch the process as well as the result file; otherwise a crawler that is
// already gone would cost the full link timeout. Unlike a timeout, this ends in an exception.
TEST_F(CrawlerLinkTest, CrawlerThatExitsInThePortWaitFailsAtOnce) {
  SetMode("exit-early");
  const int64_t start = CDateTime::MonotonicMicroseconds();
  const HierarchicalException failure = StartFailure();
  // A bound on an event (the 0.1 s polls see the exit), not a measure of speed.
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_TRUE(failure.FirstIs(kClass, indexer_error::kCrawlerExitedBeforeLink)) << failure.what();
  EXPECT_EQ(failure.First().when, kCrawlerLink);
  EXPECT_EQ(indexer.mCrawler.pid, 0);
  EXPECT_EQ(ChildCount(), 0);
  EXPECT_NE(LogText().find("crawler has exited immediately!\n"), std::string::npos);
  EXPECT_TRUE(HandOverFiles().empty());
  EXPECT_TRUE(LinkGone());
}

// A refused connection is not final: the same launch tries again, so the log holds a failed
// attempt as well as a successful one, and the start still reports success.
TEST_F(CrawlerLinkTest, SlowListenerIsConnectedOnALaterAttempt) {
  SetMode("slow-listen=2");
  bool started = false;
  const HierarchicalException failure = StartFailure(&started);
  EXPECT_EQ(failure.GetLevelCount(), 0u) << failure.what();
  EXPECT_TRUE(started);
  EXPECT_TRUE(SenderLives());
  const std::string text = LogText();
  EXPECT_NE(
      text.find("launching crawler\n    OK (pid=" + std::to_string(indexer.mCrawler.pid) + ")\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("trying to connect to crawler\n    failed\n"
                      "    connection refused, retrying\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("trying to connect to crawler\n    OK\n"), std::string::npos) << text;
}

TEST_F(CrawlerLinkTest, LinkLinesNeedTheirLogBit) {
  // Clears bit 0x80 and keeps the others, 0xC5 becoming 0x45, so the missing lines are due to this
  // one bit. The late listener makes the link go through its retry path too, whose lines must be
  // just as silent.
  log.SetCategory(0xC5 & ~0x80u);
  SetMode("slow-listen=1.5");
  bool started = false;
  EXPECT_EQ(StartFailure(&started).GetLevelCount(), 0u);
  EXPECT_TRUE(started);
  EXPECT_EQ(LogText().find("crawler"), std::string::npos) << LogText();
}

struct SilentCase {
  const char* mode;
  const char* logLine;
};

class SilentCrawlerTest : public CrawlerLinkTest,
                          public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentCrawlerTest, GivesUpWithinTheBoundAndKillsTheCrawler) {
  SetMode(GetParam().mode);
  // Has to be set before the start, which waits up to this bound for the port and for the
  // connection.
  indexer.mCrawlerLinkTimeoutMicroseconds = 1500000;
  const int64_t start = CDateTime::MonotonicMicroseconds();
  // Starts as the opposite of the expected result, so a start that leaves it untouched fails the
  // test.
  bool started = true;
  const HierarchicalException failure = StartFailure(&started);
  EXPECT_EQ(failure.GetLevelCount(), 0u) << failure.what();
  EXPECT_FALSE(started);
  // Loose: the bound is 1.5 s; without it the wait would never end.
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_EQ(indexer.mCrawler.pid, 0);
  // One recorded command line proves that the crawler did run and that giving up did not launch a
  // second one.
  const std::vector<std::string> argv = RecordedWith("argv ");
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_NE(LogText().find(GetParam().logLine), std::string::npos) << LogText();
  // Nothing is left to collect later: the killed crawler has been waited for by the time the start
  // returns.
  EXPECT_TRUE(indexer.mCrawlersToReap.empty());
  EXPECT_EQ(ChildCount(), 0);
  EXPECT_TRUE(HandOverFiles().empty());
  EXPECT_TRUE(LinkGone());
}

// The two modes stall at different stages, before the port is handed over and after it, and the
// log line tells which wait ran out. The bound of 1.5 s is logged in whole seconds as 2 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, SilentCrawlerTest,
    ::testing::Values(SilentCase{"silent-port", "    no port from the crawler within 2 s"},
                      SilentCase{"silent-listen",
                                 "    no connection from the crawler within 2 s"}));

// The first write alone can look like a valid number: of 54321 it might leave 54, and the
// connection would go to the wrong port. The reader therefore has to recognise when the port is
// complete.
TEST_F(CrawlerLinkTest, PortWrittenInTwoWritesIsReadWhole) {
  SetMode("split-port");
  bool started = false;
  const HierarchicalException failure = StartFailure(&started);
  EXPECT_EQ(failure.GetLevelCount(), 0u) << failure.what();
  EXPECT_TRUE(started);
  EXPECT_NE(indexer.mCrawler.port, 0);
  // A port learned from the crawler must not turn into a configured one.
  EXPECT_FALSE(indexer.mCrawler.portFixed);
}

// A free port of this machine's loopback, found by listening on it for a moment.
uint16_t FreePort() {
  CSSLConnection probe;
  const uint16_t port = probe.Listen(false, 0, 0, 1);
  // Closed before returning, so that a crawler can listen on the number itself, or so that a
  // connection to it is refused.
  probe.Close();
  return port;
}

TEST_F(CrawlerLinkTest, ParametersFileCarriesPortNameIndexAndDaemonMode) {
  struct Case {
    bool fixed;
    bool daemon;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.fixed ? "fixed port" : "port from the crawler");
    // The record would otherwise still hold the first case's lines, and the checks for one argv
    // line and four params lines would fail in the second.
    KsDeleteFile(RecordPath());
    indexer.mCrawler.portFixed = c.fixed;
    indexer.mCrawler.port = c.fixed ? FreePort() : 0;
    // Kept aside because the start may write to the port field; the fixed port must come out
    // unchanged.
    const uint16_t fixedPort = indexer.mCrawler.port;
    indexer.mServerSettings.DaemonMode = c.daemon;
    // The fixed-port fake writes port 1 into the result file: reading it would fail.
    SetMode(c.fixed ? "fixed" : "");
    bool started = false;
    const HierarchicalException failure = StartFailure(&started);
    EXPECT_EQ(failure.GetLevelCount(), 0u) << failure.what();
    EXPECT_TRUE(started);
    // The order matters: port, index name, index path, daemon mode. A port of 0 asks the crawler
    // to choose one and report it.
    const std::vector<std::string> expected = {c.fixed ? std::to_string(fixedPort) : "0",
                                               KsUTF16ToUTF8(indexer.mIndexName),
                                               indexer.mIndexPath, c.daemon ? "1" : "0"};
    EXPECT_EQ(RecordedWith("params "), expected);
    if (c.fixed) {
      EXPECT_EQ(indexer.mCrawler.port, fixedPort);
    }
    const std::vector<std::string> argv = RecordedWith("argv ");
    ASSERT_EQ(argv.size(), 1u);
    const std::string folder = KsStandardFolder(kKsTemporaryFolder, true);
    // Searching backwards from position 0 matches just at the start, so this is a prefix test: the
    // parameters file comes first and the result file follows after a space.
    EXPECT_EQ(argv[0].rfind(folder + "/KestrunCrawlerParams", 0), 0u) << argv[0];
    EXPECT_NE(argv[0].find(" " + folder + "/KestrunCrawlerResult"), std::string::npos) << argv[0];
    EXPECT_TRUE(HandOverFiles().empty());
    // Takes the link down so that the next case launches on the same indexer from a clean state.
    EndLink();
  }
}

// An empty path means there is no program to launch, so no result file will ever bring a port.
// Without a fixed one the start gives up before any connection attempt instead of waiting for the
// timeout.
TEST_F(CrawlerLinkTest, EmptyCrawlerPathWithoutFixedPortFailsAtOnce) {
  indexer.mCrawler.path.clear();
  const int64_t start = CDateTime::MonotonicMicroseconds();
  bool started = true;
  const HierarchicalException failure = StartFailure(&started);
  EXPECT_EQ(failure.GetLevelCount(), 0u) << failure.what();
  EXPECT_FALSE(started);
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_NE(LogText().find("crawler already launched (in theory)\n"
                           "    no crawler port to connect to"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(LogText().find("trying to connect"), std::string::npos);
  EXPECT_TRUE(HandOverFiles().empty());
}

// A crawler started by hand: a listener of the test that greets as the crawler does.
TEST_F(CrawlerLinkTest, EmptyCrawlerPathWithFixedPortConnectsToAHandStartedCrawler) {
  CSSLConnection listener;
  indexer.mCrawler.path.clear();
  // Listening begins before the start, so the first connection attempt already finds the port
  // open.
  indexer.mCrawler.port = listener.Listen(false, 0, 0, 1);
  indexer.mCrawler.portFixed = true;
  std::string greeting;
  std::unique_ptr<CSSLConnection> accepted;
  // The start blocks until its greeting is answered, so the crawler's side needs a thread of its
  // own.
  std::thread crawler([&] {
    accepted.reset(listener.Accept());
    accepted->ReadLine(greeting, 10, 256);
    const std::string answer = "Welcome to Kestrun FileCrawler\n1.0\n";
    accepted->Write(answer.data(), answer.size(), 10);
  });
  bool started = false;
  const HierarchicalException failure = StartFailure(&started);
  // The thread writes greeting and accepted; both may be read here only once it has ended.
  crawler.join();
  EXPECT_EQ(failure.GetLevelCount(), 0u) << failure.what();
  EXPECT_TRUE(started);
  EXPECT_EQ(greeting, "Hello Kestrun FileCrawler");
  // No process was launched, so there is no pid to kill or collect.
  EXPECT_EQ(indexer.mCrawler.pid, 0);
  EXPECT_TRUE(HandOverFiles().empty());
  EndLink();
  // The sender closed the connection at its end: the crawler reads the end of it.
  std::string line;
  EXPECT_THROW(accepted->ReadLine(line, 10, 256), HierarchicalException);
}

// With nothing launched there is no exit to notice, so refused attempts repeat until the bound
// ends them. The 2.5 s appear in the log as 3 s.
TEST_F(CrawlerLinkTest, EmptyCrawlerPathWithFixedPortNobodyListensFailsWithinTheBound) {
  indexer.mCrawler.path.clear();
  indexer.mCrawler.port = FreePort();
  indexer.mCrawler.portFixed = true;
  indexer.mCrawlerLinkTimeoutMicroseconds = 2500000;
  const int64_t start = CDateTime::MonotonicMicroseconds();
  bool started = true;
  const HierarchicalException failure = StartFailure(&started);
  EXPECT_EQ(failure.GetLevelCount(), 0u) << failure.what();
  EXPECT_FALSE(started);
  EXPECT_LT(SecondsSince(start), 10.0);
  const std::string text = LogText();
  EXPECT_NE(text.find("    connection refused, retrying\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    no connection from the crawler within 3 s"), std::string::npos) << text;
}

// A launch that fails outright is logged and returned as false, and the hand-over files are
// removed on this path as well.
TEST_F(CrawlerLinkTest, ProgramThatDoesNotStartFailsWithoutException) {
  indexer.mCrawler.path = KsUTF8ToUTF16(sandbox / "no-such-crawler");
  bool started = true;
  const HierarchicalException failure = StartFailure(&started);
  EXPECT_EQ(failure.GetLevelCount(), 0u) << failure.what();
  EXPECT_FALSE(started);
  EXPECT_NE(LogText().find("launching crawler\n    failed\n"), std::string::npos) << LogText();
  EXPECT_TRUE(HandOverFiles().empty());
}

}  // namespace
}  // namespace crawlerlink_test
