// The exchange of one command and its recovery, played against a scripted extractor: what
// each attempt meets (an answer, a hang, a crash, a failed send, an unreadable answer,
// another error), whether relaunches reach an extractor, and what the extractor announced
// before. Each case checks the log lines, the relaunches and stops, the posts and the end.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/ExtractorMessages.h"
#include "foundation/ExtractorProtocol.h"
#include "indexer/pipeline/ExtractorExchange.h"
#include "net/NetErrors.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "support/Sandbox.h"
#include "xml/XMLHelper.h"

namespace {

namespace X = XMLHelper;

// What one send of the command meets.
enum class Attempt {
  kAnswer,     // a result for the file
  kHang,       // no first line within the time-out
  kCrash,      // the connection ends while the result is awaited
  kSendFails,  // the connection ends while the command is sent
  kJunk,       // a first line that is no stream header
  kOther,      // a failure that is no network error
};

// UTF-8 bytes for a name with two accented letters, so a non-ASCII path passes through the
// command, the posts and the log lines. A hex escape takes in every hex digit after it, and it
// ends here only because "t" and "." are none.
constexpr char kPath[] = "/files/\xc3\xa9t\xc3\xa9.txt";

// Each Send takes the next scripted attempt and ReadLine then acts it out, so one attempt stands
// for one full send and wait. The public counters and vectors record what the exchange asked of
// the link, for the tests to compare afterwards.
class ScriptedLink : public ExtractorExchangeLink {
 public:
  ScriptedLink(CLogFile* log, std::deque<Attempt> attempts, std::deque<bool> launches,
               bool connected)
      : mLog(log),
        mAttempts(std::move(attempts)),
        mLaunches(std::move(launches)),
        mConnected(connected) {}

  bool HasConnection() override { return mConnected; }
  // Counts and records the document before it can throw, so failed sends are among the expected
  // sends: the launch cap row expects 6 although none succeeds.
  void Send(mxml_node_t* document) override {
    ++sends;
    sentDocuments.push_back(X::SaveCompactText(document));
    // Not a HierarchicalException, so the table's catch cannot take an exhausted script for the
    // scripted kOther error.
    if (mAttempts.empty()) throw std::logic_error("the script has no more attempts");
    mCurrent = mAttempts.front();
    mAttempts.pop_front();
    // The one attempt that ends during the send; the others let it succeed and take effect in
    // ReadLine.
    if (mCurrent == Attempt::kSendFails) {
      throw HierarchicalException(net_error::kClass, net_error::kPeerClosed, net_error::kWrite, 0);
    }
  }
  std::string ReadLine(uint32_t seconds) override {
    readTimeouts.push_back(seconds);
    switch (mCurrent) {
      case Attempt::kHang:
        // Set before the throw, so the exchange already finds the stop when it handles the
        // time-out.
        if (stopOnHang) stopping = true;
        throw HierarchicalException(net_error::kClass, net_error::kTimeOut, net_error::kRead, 0);
      case Attempt::kCrash:
        throw HierarchicalException(net_error::kClass, net_error::kPeerClosed, net_error::kRead, 0);
      case Attempt::kJunk:
        return "this is no result";
      case Attempt::kOther:
        throw HierarchicalException(KsClassCode("Oops"), 7, 1, 0);
      default:
        // Has the form of a stream header, which is what sets it apart from the junk line. Its two
        // lengths need not fit the document, because Receive ignores the line it is given.
        return "KSXML 1 0 10 10";
    }
  }
  // Builds a result for kPath without reading anything; only its path matters to the checks.
  XMLTree Receive(const std::string&) override {
    ExtractorMessages::Result result;
    result.fileContent.emplace();
    result.fileContent->path = kPath;
    return ExtractorMessages::BuildResult(result);
  }
  void StopExtractor() override {
    ++stops;
    // The link stays without a connection until Relaunch gives it one.
    mConnected = false;
  }
  void Relaunch() override {
    ++relaunches;
    // An empty script means success. With launches {false}, the first relaunch leaves no
    // connection and a second one would connect.
    mConnected = mLaunches.empty() ? true : mLaunches.front();
    if (!mLaunches.empty()) mLaunches.pop_front();
  }
  bool Stopping() override { return stopping; }
  // Reduces the element to its name, a blank and its text, which gives "BlacklistFile " and the
  // path for a blacklisted file.
  void Post(XMLTree element) override {
    std::string text;
    X::GetString(element.get(), nullptr, text);
    posts.push_back(std::string(X::GetElementName(element.get())) + " " + text);
  }
  CLogFile* Log() override { return mLog; }
  // The number that all expected log lines carry, as in "Extractor 3".
  int32_t Number() override { return 3; }

  int sends = 0;
  int stops = 0;
  int relaunches = 0;
  bool stopping = false;
  bool stopOnHang = false;
  std::vector<std::string> sentDocuments;
  std::vector<uint32_t> readTimeouts;
  std::vector<std::string> posts;

 private:
  CLogFile* mLog;
  std::deque<Attempt> mAttempts;
  std::deque<bool> mLaunches;  // whether each relaunch reaches an extractor; then all do
  bool mConnected;
  // Handed from Send to ReadLine, so a read belongs to the latest send.
  Attempt mCurrent = Attempt::kAnswer;
};

// The log's lines without their time stamps.
std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t mark = line.find("###");
    // A line without the mark is kept whole, so an unexpected line still makes the comparison
    // fail.
    lines.push_back(mark == std::string::npos ? line : line.substr(mark));
  }
  return lines;
}

// The quit number runs per file and is shared with Unreadable: junk followed by a crash gives
// Unreadable(1) and then Quit(2).
std::string Quit(int number, const char* consequence) {
  return "### Extractor 3 quit unexpectedly (quit #" + std::to_string(number) +
         ") while extracting " + kPath + "; " + consequence;
}
std::string Unreadable(int number, const char* consequence) {
  return "### Extractor 3 gave an unreadable answer (quit #" + std::to_string(number) +
         ") while extracting " + kPath + "; " + consequence;
}
const char kRetry[] = "relaunch extractor and retry once";
const char kBlacklist[] = "blacklist file and relaunch extractor";
// The seconds are the time-out that RecoveryTable passes to RunExtractorExchange; the two must
// change together.
const std::string kTimedOut = "### Extractor 3 timed out (45 s)";
// The text in brackets is the willExitReason that RecoveryTable puts into the state.
const std::string kVoluntary =
    "### Extractor 3 quit voluntarily (fake: 3 files done); relaunch extractor";
// Names no file and no quit number, since a connection lost during the send is not held against
// the file.
const std::string kSendLost = "### Extractor 3 quit unexpectedly; relaunch extractor";
const std::string kUnreachable =
    std::string("### Extractor 3 could not be reached; no extraction of ") + kPath;
// Comes after the line for the sixth loss: five relaunches have been used up by then and no
// further one is made.
const std::string kCap = std::string("### Extractor 3 launched 5 times while extracting ") + kPath +
                         "; giving up on the file";

// One row holds the script for the link and the state (attempts to announcedExit), then all that
// is expected of the exchange. With throws set, no end is returned and the row's end goes
// unchecked.
struct Case {
  const char* name;
  std::deque<Attempt> attempts;
  std::deque<bool> launches;
  bool connected;
  bool announcedExit;
  std::vector<std::string> lines;
  int sends;
  int stops;
  int relaunches;
  std::vector<std::string> posts;
  ExchangeEnd end;
  bool throws;
};

TEST(ExtractorExchange, RecoveryTable) {
  using A = Attempt;
  const std::string blacklisted = std::string("BlacklistFile ") + kPath;
  // Only crashes, hangs and unreadable answers count as quits: the first brings a retry, the
  // second blacklists the file. Blacklisting still relaunches, hence 2 sends, 2 stops and 2
  // relaunches for two hangs. An announced exit is not counted, so three crashes after an
  // announcement end at quit #2. In the launch cap row, six failed sends cause six stops but five
  // relaunches, and the file ends without extraction and without a post.
  const std::vector<Case> cases = {
      {"answer at once",
       {A::kAnswer},
       {},
       true,
       false,
       {},
       1,
       0,
       0,
       {},
       ExchangeEnd::kResult,
       false},
      {"hang twice",
       {A::kHang, A::kHang},
       {},
       true,
       false,
       {kTimedOut, Quit(1, kRetry), kTimedOut, Quit(2, kBlacklist)},
       2,
       2,
       2,
       {blacklisted},
       ExchangeEnd::kBlacklisted,
       false},
      {"crash once",
       {A::kCrash, A::kAnswer},
       {},
       true,
       false,
       {Quit(1, kRetry)},
       2,
       1,
       1,
       {},
       ExchangeEnd::kResult,
       false},
      {"voluntary exit while sending, then a crash",
       {A::kSendFails, A::kCrash, A::kAnswer},
       {},
       true,
       true,
       {kVoluntary, Quit(1, kRetry)},
       3,
       2,
       2,
       {},
       ExchangeEnd::kResult,
       false},
      {"voluntary exit while waiting, then two crashes",
       {A::kCrash, A::kCrash, A::kCrash},
       {},
       true,
       true,
       {kVoluntary, Quit(1, kRetry), Quit(2, kBlacklist)},
       3,
       3,
       3,
       {blacklisted},
       ExchangeEnd::kBlacklisted,
       false},
      {"send failure",
       {A::kSendFails, A::kAnswer},
       {},
       true,
       false,
       {kSendLost},
       2,
       1,
       1,
       {},
       ExchangeEnd::kResult,
       false},
      {"junk twice",
       {A::kJunk, A::kJunk},
       {},
       true,
       false,
       {Unreadable(1, kRetry), Unreadable(2, kBlacklist)},
       2,
       2,
       2,
       {blacklisted},
       ExchangeEnd::kBlacklisted,
       false},
      {"junk, then a crash",
       {A::kJunk, A::kCrash},
       {},
       true,
       false,
       {Unreadable(1, kRetry), Quit(2, kBlacklist)},
       2,
       2,
       2,
       {blacklisted},
       ExchangeEnd::kBlacklisted,
       false},
      {"error that is no network error",
       {A::kOther},
       {},
       true,
       false,
       {},
       1,
       0,
       0,
       {},
       ExchangeEnd::kResult,
       true},
      {"relaunch without connection",
       {A::kCrash},
       {false},
       true,
       false,
       {Quit(1, kRetry), kUnreachable},
       1,
       1,
       1,
       {},
       ExchangeEnd::kNoExtraction,
       false},
      {"no extractor to start with, and none starts",
       {},
       {false},
       false,
       false,
       {kUnreachable},
       0,
       0,
       1,
       {},
       ExchangeEnd::kNoExtraction,
       false},
      {"no extractor to start with, one starts",
       {A::kAnswer},
       {true},
       false,
       false,
       {},
       1,
       0,
       1,
       {},
       ExchangeEnd::kResult,
       false},
      {"launch cap",
       {A::kSendFails, A::kSendFails, A::kSendFails, A::kSendFails, A::kSendFails, A::kSendFails},
       {},
       true,
       false,
       {kSendLost, kSendLost, kSendLost, kSendLost, kSendLost, kSendLost, kCap},
       6,
       6,
       5,
       {},
       ExchangeEnd::kNoExtraction,
       false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row, so its log holds the lines of this row alone.
    ScopedTempDir sandbox;
    CLogFile log;
    log.Open(sandbox / "indexer.log", 0);
    log.SetCategory(0);  // the recovery's lines need no option bit
    ScriptedLink link(&log, c.attempts, c.launches, c.connected);
    ExchangeState state;
    if (c.announcedExit) {
      state.willExit = true;
      state.willExitReason = "fake: 3 files done";
    }
    ExtractorMessages::Extract extract{kPath};
    XMLTree command = ExtractorMessages::BuildCommand(extract);
    // The exchange takes the bare extract element, so it is detached from the built command first;
    // otherwise both trees would own the same node.
    XMLTree element(X::DetachElement(X::GetElement(command.get(), ExtractorProtocol::extract)));

    XMLTree result;
    // No row expects kStopped, so an end that was never assigned cannot pass for a right one.
    ExchangeEnd end = ExchangeEnd::kStopped;
    bool threw = false;
    try {
      end = RunExtractorExchange(link, state, std::move(element), 45, result);
    } catch (const HierarchicalException& failure) {
      threw = true;
      // The class and code that ReadLine throws for kOther, which must come out of the exchange
      // still at the first level.
      EXPECT_TRUE(failure.FirstIs(KsClassCode("Oops"), 7));
    }
    // Closed before LogLines opens the same file to read it.
    log.Close();

    EXPECT_EQ(threw, c.throws);
    if (!c.throws) {
      EXPECT_EQ(end, c.end);
    }
    // A result comes with kResult and with no other end, so the caller can rely on either one.
    EXPECT_EQ(result != nullptr, !c.throws && c.end == ExchangeEnd::kResult);
    if (result) {
      EXPECT_EQ(ExtractorMessages::ReadResult(result.get()).fileContent->path, kPath);
    }
    // Compares the whole list, so a missing, additional or misplaced line fails as well.
    EXPECT_EQ(LogLines(sandbox / "indexer.log"), c.lines);
    EXPECT_EQ(link.sends, c.sends);
    EXPECT_EQ(link.stops, c.stops);
    EXPECT_EQ(link.relaunches, c.relaunches);
    EXPECT_EQ(link.posts, c.posts);
    // Every send is the same command for the file, and every wait has its time-out.
    for (const std::string& sent : link.sentDocuments) {
      // Built anew from extract, because the original element was moved into the exchange.
      EXPECT_EQ(sent, X::SaveCompactText(ExtractorMessages::BuildCommand(extract).get()));
    }
    for (uint32_t seconds : link.readTimeouts) EXPECT_EQ(seconds, 45u);
    // A relaunch forgets the announcement; the reason stays for the log.
    if (c.relaunches > 0) {
      EXPECT_FALSE(state.willExit);
    }
    if (c.announcedExit) {
      EXPECT_EQ(state.willExitReason, "fake: 3 files done");
    }
  }
}

// A stop during the wait takes precedence over recovery: the time-out that follows is neither
// counted against the file nor answered with a relaunch.
TEST(ExtractorExchange, AStopEndsTheExchangeWithoutPostsOrRelaunches) {
  ScopedTempDir sandbox;
  CLogFile log;
  log.Open(sandbox / "indexer.log", 0);
  ScriptedLink link(&log, {Attempt::kHang, Attempt::kHang}, {}, true);
  link.stopOnHang = true;  // the stop comes while the result is awaited
  ExchangeState state;
  // Builds the element directly, without a command around it to detach it from.
  XMLTree element(X::AddElement(nullptr, ExtractorProtocol::extract));
  X::AddString(element.get(), ExtractorProtocol::extractPath, kPath);
  XMLTree result;
  EXPECT_EQ(RunExtractorExchange(link, state, std::move(element), 45, result),
            ExchangeEnd::kStopped);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(link.relaunches, 0);
  EXPECT_TRUE(link.posts.empty());
  log.Close();
  // Not even the time-out is logged, although the link did throw one.
  EXPECT_TRUE(LogLines(sandbox / "indexer.log").empty());
}

}  // namespace
