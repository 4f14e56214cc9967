// The crawler program as the indexer meets it: started with a parameters file and a result
// file, reached on the port it writes, greeted, and driven with framed commands over a real
// connection. When the tests run as root the program runs as user nobody, so that the
// folder it may not read is one it really cannot read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CrawlerMessages.h"
#include "foundation/CrawlerProtocol.h"
#include "net/CSSLConnection.h"
#include "runtime/FileServices.h"
#include "server/crawler/CrawlerTestTree.h"
#include "support/Sandbox.h"
#include "support/UnprivilegedUser.h"
#include "support/WaitUntil.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace CM = CrawlerMessages;
using Events = std::vector<std::string>;
using Connection = std::unique_ptr<CSSLConnection>;

using crawler_test::kBadName;

// What the whole location gives, walked by a user whom "locked" keeps out: the name that
// is not UTF-8 is left out, the ignored folder and the dot items too.
const Events kWholeLocation = {"a.txt", "b",      "b/c.pdf", "b/d",  "b/d/e.c", "b/loop",
                               "fifo",  "locked", "!locked", "prog", "z.mp3",   "done"};

// The size of the big tree: enough entries that a crawl is still running when a command
// sent right after its start arrives.
constexpr int kBigFolders = 40;
constexpr int kBigFilesPerFolder = 100;
constexpr int kBigItems = kBigFolders * (kBigFilesPerFolder + 1);

class CrawlerProgramTest : public ::testing::Test {
 protected:
  // The fixture tree (CrawlerTestTree.h) and index/, the index package, where the log goes.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(crawler_test::MakeFixtureTree(mDir));
    ASSERT_EQ(::mkdir((mDir / "index").c_str(), 0755), 0);
  }

  void TearDown() override {
    if (mPid > 0) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, nullptr, 0);
    }
    if (!mMountPoint.empty()) ::umount2(mMountPoint.c_str(), MNT_DETACH);
  }

  void MakeBigTree() {
    ASSERT_EQ(::mkdir((mDir / "big").c_str(), 0755), 0);
    for (int f = 0; f < kBigFolders; ++f) {
      const std::string folder = mDir / ("big/f" + std::to_string(1000 + f));
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      for (int i = 0; i < kBigFilesPerFolder; ++i) {
        std::ofstream(folder + "/file" + std::to_string(1000 + i) + ".txt") << "x";
      }
    }
  }

  std::string DefaultParams() const { return "0\nTest index\n" + (mDir / "index") + "\n0\n"; }

  // Starts the program with params as its parameters file, its standard error going to a
  // file; as root, as user nobody, with the whole sandbox handed to it.
  void StartProgram(const std::string& params) {
    std::ofstream(mDir / "params") << params;
    std::ofstream(mDir / "result").flush();
    if (test_support::RunningAsRoot()) test_support::HandToNobody(mDir.Path());
    std::vector<std::string> words = {KS_CRAWLER_PROGRAM, mDir / "params", mDir / "result"};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
    const std::string errors = mDir / "stderr";
    std::fflush(nullptr);
    mPid = ::fork();
    ASSERT_GE(mPid, 0) << std::strerror(errno);
    if (mPid == 0) {
      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      if (test_support::RunningAsRoot() && !test_support::BecomeNobody()) ::_exit(127);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
  }

  // The port from the result file, once its two bytes are there (in this machine's order).
  uint16_t WaitForPort() {
    const std::string result = mDir / "result";
    EXPECT_TRUE(WaitUntil([&] { return KsFileSize(result) >= 2; })) << "no port was written";
    const std::string bytes = KsReadFile(result);
    EXPECT_EQ(bytes.size(), 2u);
    if (bytes.size() != 2) return 0;
    return std::bit_cast<uint16_t>(std::array<char, 2>{bytes[0], bytes[1]});
  }

  uint16_t Start() {
    StartProgram(DefaultParams());
    return WaitForPort();
  }

  static Connection Connect(uint16_t port) {
    auto connection = std::make_unique<CSSLConnection>();
    connection->SetPeer("127.0.0.1", port);
    connection->Connect(5);
    return connection;
  }

  // Connects and greets (with trailing spaces, which the crawler ignores).
  static Connection ConnectAndGreet(uint16_t port) {
    Connection connection = Connect(port);
    const std::string greeting = std::string(CrawlerProtocol::greating) + "  \n";
    connection->Write(greeting.data(), greeting.size(), 5);
    std::string line;
    connection->ReadLine(line, kWaitSeconds, 256);
    EXPECT_EQ(line, CrawlerProtocol::greatingAnswer);
    connection->ReadLine(line, kWaitSeconds, 256);
    EXPECT_EQ(line, CrawlerProtocol::currentVersion);
    return connection;
  }

  // A "CrawlerCommand" message holding element.
  static void SendElement(CSSLConnection& connection, XMLTree element) {
    mxml_node_t* root = XMLHelper::AddElement(nullptr, CrawlerProtocol::crawlerCommand);
    XMLHelper::AdoptElement(root, element.release());
    XMLHelper::SendXMLToConnection(&connection, 5, CompressionMethod::None, nullptr, true, root,
                                   nullptr);
  }
  static void Send(CSSLConnection& connection, const CM::CrawlerCommand& command) {
    SendElement(connection, CM::Build(command));
  }

  CM::StartCrawling Location() const {
    CM::StartCrawling request;
    request.path = mDir / "loc";
    request.pathFlags = CrawlerProtocol::kPathFlagsFullLocation;
    request.ignoreFolders = {mDir / "loc/ignored"};
    request.indexInvisibleFlags = CrawlerProtocol::kIndexInvisibleFlagsUsual;
    return request;
  }

  std::string Relative(const std::string& path) const {
    const std::string base = mDir / "loc/";
    return path.compare(0, base.size(), base) == 0 ? path.substr(base.size()) : path;
  }

  // Reads result messages until "CrawlingDone" (or, with untilPaused, "CrawlingPaused"):
  // a reference by its path below loc/ (or its full path elsewhere), a privilege error as
  // "!" and its path, "paused", "done". Every reference must carry the six required
  // children; the references read so far are kept in mReferences by path.
  Events Collect(CSSLConnection& connection, bool untilPaused = false) {
    Events events;
    for (;;) {
      std::string header;
      connection.ReadLine(header, kWaitSeconds, XMLHelper::kMaxHeaderLineLength);
      XMLTree root(XMLHelper::ReceiveXMLFromConnection(&connection, kWaitSeconds, header, nullptr));
      EXPECT_EQ(XMLHelper::GetElementName(root.get()), CrawlerProtocol::crawlerResult);
      ++mDocuments;
      bool last = false;
      for (mxml_node_t* element = XMLHelper::GetFirstChildElement(root.get()); element != nullptr;
           element = XMLHelper::GetNextSiblingElement(element)) {
        EXPECT_FALSE(last) << "a result after the end of a crawl or a pause";
        const CM::CrawlerResult result = CM::ReadCrawlerResult(element);
        if (const auto* reference = std::get_if<CM::FileReference>(&result)) {
          for (const char* child :
               {CrawlerProtocol::fileRefPath, CrawlerProtocol::fileRefModifDate,
                CrawlerProtocol::fileRefCreationDate, CrawlerProtocol::fileRefAttribDate,
                CrawlerProtocol::fileRefSize, CrawlerProtocol::fileRefItemType}) {
            EXPECT_NE(XMLHelper::GetElement(element, child), nullptr)
                << reference->path << " lacks " << child;
          }
          events.push_back(Relative(reference->path));
          mReferences[events.back()] = *reference;
        } else if (const auto* error = std::get_if<CM::PrivilegeError>(&result)) {
          events.push_back("!" + Relative(error->path));
        } else if (std::holds_alternative<CM::CrawlingPaused>(result)) {
          events.push_back("paused");
          last = untilPaused;
        } else {
          events.push_back("done");
          last = true;
        }
      }
      if (last) return events;
    }
  }

  Events Crawl(CSSLConnection& connection, const CM::StartCrawling& request) {
    Send(connection, request);
    return Collect(connection);
  }

  // True when nothing comes from the peer within seconds.
  static bool Silent(CSSLConnection& connection, int seconds) {
    try {
      connection.WaitForInput(seconds);
      return false;
    } catch (const HierarchicalException& failure) {
      EXPECT_TRUE(failure.FirstIs(net_error::kClass, net_error::kTimeOut)) << failure.what();
      return true;
    }
  }

  // The program's exit status once it has ended within seconds; none while it runs.
  std::optional<int> WaitForExit(double seconds) {
    int status = 0;
    std::optional<int> exitStatus;
    WaitUntil(
        [&] {
          if (::waitpid(mPid, &status, WNOHANG) != mPid) return false;
          exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          mPid = 0;
          return true;
        },
        seconds);
    return exitStatus;
  }

  ScopedTempDir mDir;
  pid_t mPid = 0;
  std::string mMountPoint;
  int mDocuments = 0;
  std::map<std::string, CM::FileReference> mReferences;
};

TEST_F(CrawlerProgramTest, CarriesEachRequestsWalkOverOneConnection) {
  const auto with = [&](auto change) {
    CM::StartCrawling request = Location();
    change(request);
    return request;
  };
  Events withInvisible = {".dotfile", ".hidden", ".hidden/inner.txt"};
  withInvisible.insert(withInvisible.end(), kWholeLocation.begin(), kWholeLocation.end());
  const Events fromD = {"b/d",     "b/d/e.c", "b/loop", "fifo", "locked",
                        "!locked", "prog",    "z.mp3",  "done"};
  const std::vector<std::pair<CM::StartCrawling, Events>> cases = {
      {Location(), kWholeLocation},
      {with([](auto& r) { r.indexInvisibleFlags = CrawlerProtocol::kIndexInvisibleFlagsAll; }),
       withInvisible},
      {with([&](auto& r) {
         r.path = mDir / "loc/a.txt";
         r.pathFlags = CrawlerProtocol::kPathFlagsSinglePath;
       }),
       {"a.txt", "done"}},
      {with([&](auto& r) {
         r.path = mDir / "loc/b";
         r.pathFlags = CrawlerProtocol::kPathFlagsSinglePath;
       }),
       {"b", "b/c.pdf", "b/d", "b/d/e.c", "b/loop", "done"}},
      {with([&](auto& r) { r.path = mDir / "loc/missing"; }), {"done"}},
      {with([&](auto& r) { r.resumeAtPath = mDir / "loc/b/d"; }), fromD},
      {with([&](auto& r) { r.resumeAtPath = mDir / "loc/b/cz"; }), fromD},               // gone
      {with([](auto& r) { r.fileTypeMask = 1 << 3; }), {"b/c.pdf", "!locked", "done"}},  // PDF
      {with([](auto& r) { r.fileTypeMask = 0; }), {"!locked", "done"}},
      {with([](auto& r) { r.onlyExtractable = true; }),
       {"a.txt", "b/c.pdf", "b/d/e.c", "!locked", "done"}},
      {with([](auto& r) { r.onlyIndexFilePatterns = {"*.pdf"}; }),
       {"b", "b/c.pdf", "b/d", "locked", "!locked", "done"}},
  };
  const uint16_t port = Start();
  Connection connection = ConnectAndGreet(port);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Crawl(*connection, cases[i].first), cases[i].second) << "case " << i;
  }

  // The log in the index package tells each crawl, the privilege error and the skipped name.
  const std::string log = KsReadFile(mDir / "index/KestrunCrawlerOnly.log");
  EXPECT_NE(
      log.find("crawl of " + (mDir / "loc") + " ended: 10 items, 1 privilege errors, 1 skipped"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("privilege error: " + (mDir / "loc/locked")), std::string::npos) << log;
  EXPECT_NE(log.find("skipped " + (mDir / ("loc/" + kBadName))), std::string::npos) << log;
}

TEST_F(CrawlerProgramTest, RefusesAMalformedRequestWithItsCrawlingDoneAlone) {
  const uint16_t port = Start();
  Connection connection = ConnectAndGreet(port);
  XMLTree outOfRange = CM::Build(Location());
  XMLHelper::SetInt(outOfRange.get(), CrawlerProtocol::startCrawlingPathFlags, 16);
  XMLTree noPath = CM::Build(Location());
  XMLHelper::Delete(noPath.get(), CrawlerProtocol::startCrawlingPath);
  SendElement(*connection, std::move(outOfRange));
  EXPECT_EQ(Collect(*connection), Events{"done"});
  SendElement(*connection, std::move(noPath));
  EXPECT_EQ(Collect(*connection), Events{"done"});
  EXPECT_EQ(Crawl(*connection, Location()), kWholeLocation);
}

TEST_F(CrawlerProgramTest, ReportsWhatEachItemIs) {
  ASSERT_EQ(::setxattr((mDir / "loc/a.txt").c_str(), "user.xdg.tags", "red,blue", 8, 0), 0);
  const timespec times[2] = {{1600000000, 0}, {1500000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (mDir / "loc/a.txt").c_str(), times, 0), 0);
  const uint16_t port = Start();
  Connection connection = ConnectAndGreet(port);
  CM::StartCrawling request = Location();
  request.indexInvisibleFlags = CrawlerProtocol::kIndexInvisibleFlagsAll;
  Crawl(*connection, request);
  const CM::FileReference& text = mReferences.at("a.txt");
  EXPECT_EQ(text.path, mDir / "loc/a.txt");
  EXPECT_EQ(text.size, 9);
  EXPECT_EQ(text.modifDate, 1500000000);  // whole seconds, rounded down
  EXPECT_GE(text.attribDate, text.modifDate);
  EXPECT_GT(text.creationDate, 0);
  EXPECT_EQ(text.tags, "red,blue");
  EXPECT_EQ(text.label, 0);
  const struct {
    const char* path;
    int32_t itemType;
    bool visible, extractable;
  } cases[] = {
      {"a.txt", 0, true, true},    {"b", 11, true, false},        {"b/c.pdf", 3, true, true},
      {"b/loop", 12, true, false}, {"fifo", 19, true, false},     {"prog", 13, true, false},
      {"z.mp3", 17, true, false},  {".hidden", 11, false, false}, {".dotfile", 10, false, false},
  };
  for (const auto& c : cases) {
    const CM::FileReference& reference = mReferences.at(c.path);
    EXPECT_EQ(reference.itemType, c.itemType) << c.path;
    EXPECT_EQ(reference.visible, c.visible) << c.path;
    EXPECT_EQ(reference.extractable, c.extractable) << c.path;
  }
}

TEST_F(CrawlerProgramTest, PausesEveryNReferencesAndStaysSilentUntilResumed) {
  const uint16_t port = Start();
  Connection connection = ConnectAndGreet(port);
  CM::StartCrawling request = Location();
  request.pauseAfterNbItems = 3;
  Send(*connection, request);
  Events events = Collect(*connection, true);
  EXPECT_EQ(events, (Events{"a.txt", "b", "b/c.pdf", "paused"}));
  EXPECT_TRUE(Silent(*connection, 1));
  // A resume while nothing is paused would be ignored: each one here ends a pause.
  while (events.back() != "done") {
    Send(*connection, CM::ResumeCrawling{});
    const Events more = Collect(*connection, true);
    events.insert(events.end(), more.begin(), more.end());
  }
  EXPECT_EQ(events, (Events{"a.txt", "b", "b/c.pdf", "paused", "b/d", "b/d/e.c", "b/loop", "paused",
                            "fifo", "locked", "!locked", "prog", "paused", "z.mp3", "done"}));
}

TEST_F(CrawlerProgramTest, AbortStopsARunningOrPausedCrawlAndIsIgnoredWhenIdle) {
  MakeBigTree();
  const uint16_t port = Start();
  Connection connection = ConnectAndGreet(port);

  // Idle: an abort, a resume and messages that are no commands get no reply; the first
  // thing that comes back is the end of the next crawl.
  Send(*connection, CM::AbortCrawling{});
  Send(*connection, CM::ResumeCrawling{});
  mxml_node_t* none = nullptr;
  XMLHelper::SendXMLToConnection(connection.get(), 5, CompressionMethod::None, nullptr, false, none,
                                 "<CrawlerCommand><StartCrawling>");
  XMLHelper::SendXMLToConnection(connection.get(), 5, CompressionMethod::None, nullptr, false, none,
                                 "<Other><StartCrawling/></Other>");
  connection->Write("not a header\n", 13, 5);
  CM::StartCrawling missing = Location();
  missing.path = mDir / "loc/missing";
  EXPECT_EQ(Crawl(*connection, missing), Events{"done"});

  // Paused: the crawl ends at once.
  CM::StartCrawling pausing = Location();
  pausing.pauseAfterNbItems = 2;
  Send(*connection, pausing);
  EXPECT_EQ(Collect(*connection, true), (Events{"a.txt", "b", "paused"}));
  Send(*connection, CM::AbortCrawling{});
  EXPECT_EQ(Collect(*connection), Events{"done"});

  // Running: an abort right after the start stops the walk before its end. On a loaded
  // machine the walk may win the race and end before the abort is read (which is then
  // ignored, as while idle), so a few tries are allowed; one must be cut short.
  CM::StartCrawling big = Location();
  big.path = mDir / "big";
  bool cutShort = false;
  for (int attempt = 0; attempt < 5 && !cutShort; ++attempt) {
    Send(*connection, big);
    Send(*connection, CM::AbortCrawling{});
    const Events aborted = Collect(*connection);
    EXPECT_EQ(aborted.back(), "done");
    cutShort = aborted.size() < size_t(kBigItems) + 1;
  }
  EXPECT_TRUE(cutShort) << "no crawl stopped at its abort";

  // A start sent while a crawl runs waits its turn.
  CM::StartCrawling single = Location();
  single.path = mDir / "loc/a.txt";
  single.pathFlags = CrawlerProtocol::kPathFlagsSinglePath;
  Send(*connection, big);
  Send(*connection, single);
  const Events whole = Collect(*connection);
  EXPECT_EQ(whole.size(), size_t(kBigItems) + 1);
  EXPECT_EQ(whole.back(), "done");
  EXPECT_EQ(Collect(*connection), (Events{"a.txt", "done"}));
  // Sent in batches, not one message per result.
  EXPECT_LT(mDocuments, kBigItems / 10);
}

TEST_F(CrawlerProgramTest, AMountPointIsReportedButNotEntered) {
  if (!test_support::RunningAsRoot()) GTEST_SKIP() << "mounting needs root";
  if (::unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  }
  // Mounts made here stay in this process's namespace (and its children's).
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::mkdir((mDir / "other").c_str(), 0755), 0);
  std::ofstream(mDir / "other/inside.txt") << "elsewhere";
  ASSERT_EQ(::mkdir((mDir / "loc/b/mnt").c_str(), 0755), 0);
  if (::mount((mDir / "other").c_str(), (mDir / "loc/b/mnt").c_str(), nullptr, MS_BIND, nullptr) !=
      0) {
    GTEST_SKIP() << "a bind mount is refused here: " << std::strerror(errno);
  }
  mMountPoint = mDir / "loc/b/mnt";
  const uint16_t port = Start();
  Connection connection = ConnectAndGreet(port);
  Events expected = kWholeLocation;
  expected.insert(expected.begin() + 6, "b/mnt");
  EXPECT_EQ(Crawl(*connection, Location()), expected);
}

TEST_F(CrawlerProgramTest, ListensOnTheFixedPortOfLineOneAndServesOneIndexerOnly) {
  // An index folder it may not write to: the crawler runs without its log.
  ASSERT_EQ(::chmod((mDir / "index").c_str(), 0555), 0);
  CSSLConnection probe;
  const uint16_t fixed = probe.Listen(false, 0, 0, 1);
  probe.Close();
  StartProgram(std::to_string(fixed) + "\nTest index\n" + (mDir / "index") + "\n1\n");
  ASSERT_EQ(WaitForPort(), fixed);
  Connection connection = ConnectAndGreet(fixed);
  try {
    Connect(fixed);
    ADD_FAILURE() << "a second connection was accepted";
  } catch (const HierarchicalException& failure) {
    EXPECT_TRUE(failure.FirstIs(net_error::kClass, net_error::kRefused)) << failure.what();
  }
  EXPECT_EQ(Crawl(*connection, Location()), kWholeLocation);
  EXPECT_FALSE(KsFileExists(mDir / "index/KestrunCrawlerOnly.log"));
}

TEST_F(CrawlerProgramTest, EndsSoonAfterTheConnectionEndsIdlePausedOrMidWalk) {
  MakeBigTree();
  CM::StartCrawling big = Location();
  big.path = mDir / "big";
  CM::StartCrawling pausing = Location();
  pausing.pauseAfterNbItems = 2;
  // What the indexer did before it went away: nothing, a crawl left paused, a crawl whose
  // results it stopped reading after the first message.
  const std::vector<std::pair<const char*, std::function<void(CSSLConnection&)>>> cases = {
      {"idle", [](CSSLConnection&) {}},
      {"paused",
       [&](CSSLConnection& c) {
         Send(c, pausing);
         EXPECT_EQ(Collect(c, true), (Events{"a.txt", "b", "paused"}));
       }},
      {"mid-walk",
       [&](CSSLConnection& c) {
         Send(c, big);
         std::string header;
         c.ReadLine(header, kWaitSeconds, XMLHelper::kMaxHeaderLineLength);
         XMLTree first(XMLHelper::ReceiveXMLFromConnection(&c, kWaitSeconds, header, nullptr));
         EXPECT_EQ(XMLHelper::GetElement(first.get(), CrawlerProtocol::crawlingDone), nullptr);
       }},
  };
  // The log tells that the big walk was cut short rather than finished before the close.
  const std::string bigStopped = "crawl of " + big.path + " stopped";
  for (const auto& [name, before] : cases) {
    SCOPED_TRACE(name);
    // The walk must still run at the close; should it win the race and end first (the log
    // then says it ended), the case is tried again, a few times at most.
    const bool midWalk = std::string(name) == "mid-walk";
    bool stoppedMidWalk = false;
    for (int attempt = 0; attempt < (midWalk ? 5 : 1) && !stoppedMidWalk; ++attempt) {
      KsDeleteFile(mDir / "index/KestrunCrawlerOnly.log");
      const uint16_t port = Start();
      Connection connection = ConnectAndGreet(port);
      before(*connection);
      connection->Close();
      // Within a second of the close; the margin is for a loaded machine.
      EXPECT_EQ(WaitForExit(1.5), 0);
      if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
        mPid = 0;
      }
      stoppedMidWalk =
          KsReadFile(mDir / "index/KestrunCrawlerOnly.log").find(bigStopped) != std::string::npos;
    }
    if (midWalk) {
      EXPECT_TRUE(stoppedMidWalk) << "the walk always ended before the close";
    }
  }
}

TEST_F(CrawlerProgramTest, RefusesAWrongGreetingAndAMalformedParametersFile) {
  const std::string greeting = CrawlerProtocol::greating;
  const struct {
    std::string line;
    bool accepted;
  } greetings[] = {
      {greeting, true},
      {greeting + "   ", true},  // trailing spaces are ignored
      {greeting + "\r", true},   // a CR LF line end
      {"Hello Kestrun FileIndexer", false},
      {"hello kestrun filecrawler", false},
      {" " + greeting, false},
      {greeting + ".", false},
      {"", false},
  };
  for (const auto& c : greetings) {
    SCOPED_TRACE("greeting \"" + c.line + "\"");
    const uint16_t port = Start();
    Connection connection = Connect(port);
    const std::string text = c.line + "\n";
    connection->Write(text.data(), text.size(), 5);
    std::string line;
    if (c.accepted) {
      connection->ReadLine(line, kWaitSeconds, 256);
      EXPECT_EQ(line, CrawlerProtocol::greatingAnswer);
      connection->ReadLine(line, kWaitSeconds, 256);
      EXPECT_EQ(line, CrawlerProtocol::currentVersion);
      connection->Close();
    } else {
      // Closed without an answer.
      EXPECT_THROW(connection->ReadLine(line, kWaitSeconds, 256), HierarchicalException);
    }
    const std::optional<int> status = WaitForExit(kWaitSeconds);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status == 0, c.accepted) << "status " << *status;
  }

  const std::string index = mDir / "index";
  const std::string cases[] = {
      "",
      "0\nTest index\n" + index + "\n",           // three lines
      "port\nTest index\n" + index + "\n0\n",     // not a number
      "65536\nTest index\n" + index + "\n0\n",    // not a port
      "-1\nTest index\n" + index + "\n0\n",       // signed
      "0\nTest index\n\n0\n",                     // no index path
      "0\nTest index\n" + index + "\nyes\n",      // daemon mode not 0 or 1
      "0\nTest index\n" + index + "\n0\nmore\n",  // five lines
  };
  for (const std::string& params : cases) {
    SCOPED_TRACE(params);
    StartProgram(params);
    const std::optional<int> status = WaitForExit(kWaitSeconds);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(KsReadFile(mDir / "stderr").find("parameters file, line"), std::string::npos);
    EXPECT_EQ(KsFileSize(mDir / "result"), 0u) << "a port was written";
  }
}

}  // namespace
