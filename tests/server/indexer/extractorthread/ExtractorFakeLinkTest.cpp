// The link and the thread with the scripted stand-in for the extractor, for what the real
// program never does: a late port, an early exit, refused connections, other versions and
// greetings, a socket that never listens; and, through the pool, files that crash the
// extractor once, garble its answer or make it announce its exit.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ExtractorProtocol.h"
#include "runtime/ProcessServices.h"
#include "runtime/SharedMemory.h"
#include "server/indexer/extractorthread/ExtractorThreadTestSupport.h"

namespace extractorthread_test {
namespace {

namespace X = XMLHelper;

// The shared-memory segments that the given processes wrote for this one and nobody took:
// their names hold both ("ks-<uid>-<reader>-<writer>-...").
int SegmentsLeftBy(const std::vector<std::string>& pids) {
  int count = 0;
  const std::string prefix = KsSharedMemoryUserPrefix() + std::to_string(KsProcessID()) + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    for (const std::string& pid : pids) {
      if (name.rfind(prefix + pid + "-", 0) == 0) ++count;
    }
  }
  return count;
}

class FakeExtractorTest : public ExtractorThreadTest {
 protected:
  FakeExtractorTest() {
    environment.Set("FAKE_EXTRACTOR_RECORD", sandbox / "extractor.record");
    environment.Set("FAKE_EXTRACTOR_STATE", sandbox.Path());
    environment.Set("FAKE_EXTRACTOR_MODE", "");
  }

  void ResetLog() {
    log.Close();
    KsDeleteFile(sandbox / "indexer.log");
    log.Open(sandbox / "indexer.log", 0);
    log.SetCategory(0xC5 | 0x80);
  }

  // The launch failures in the exception log, as "class what when" of their first level.
  std::vector<std::string> LoggedLaunchFailures() const {
    std::vector<std::string> failures;
    const std::string text = LogText();
    const std::string header =
        "### HIERARCHICAL EXCEPTION CAUGHT ExtractorThread::LaunchAndConnectToExtractor ###\n";
    for (size_t at = text.find(header); at != std::string::npos; at = text.find(header, at + 1)) {
      const size_t level = text.find("class=", at);
      const size_t end = text.find(", err=", level);
      failures.push_back(text.substr(level, end - level));
    }
    return failures;
  }

  // The fake's record: "launch <number> <pid>" for each of its launches.
  std::vector<std::string> LaunchedPids() const {
    std::vector<std::string> pids;
    std::ifstream record(sandbox / "extractor.record");
    for (std::string line; std::getline(record, line);) {
      if (line.rfind("launch ", 0) == 0) pids.push_back(line.substr(line.rfind(' ') + 1));
    }
    return pids;
  }

  void TakeSegment(const Posted& posted) {
    std::string segment;
    if (X::GetString(posted.node.get(), ExtractorProtocol::fileContentContentSharedMem, segment)) {
      KsTakeSharedMemory(segment, 1 << 20);
    }
  }
};

TEST_F(FakeExtractorTest, LinkCases) {
  // Gives the port only after some polls.
  const std::string late =
      Script("late.sh", "sleep 0.5; exec '" + std::string(KS_FAKE_EXTRACTOR) + "' \"$@\"");
  struct Case {
    const char* name;
    std::string program;
    std::string mode;
    bool connected;
    int32_t major;
    int32_t minor;
    std::vector<std::string> lines;  // each once
    std::vector<std::string> failures;
    int refusals;  // at least this many "refused" lines
  };
  const std::string fake = KS_FAKE_EXTRACTOR;
  const std::vector<Case> cases = {
      {"port after several polls",
       late,
       "",
       true,
       1,
       0,
       {"waiting for data in result file ", "reading data for extractor 1\n",
        "got data in result file for extractor 1\n"},
       {},
       0},
      {"exit before the port",
       fake,
       "exit-early",
       false,
       0,
       0,
       {"extractor 1 has exited immediately!\n"},
       {"class=ExtT, what=1, when=2"},
       0},
      {"refused, then accepted",
       fake,
       "listen-after=1.5",
       true,
       1,
       0,
       {"    extractor 1 connection OK\n"},
       {},
       1},
      {"version 1", fake, "version=1", true, 1, 0, {"    extractor 1 connection OK\n"}, {}, 0},
      {"version 1.7", fake, "version=1.7", true, 1, 7, {}, {}, 0},
      {"version 2.0", fake, "version=2.0", false, 2, 0, {}, {"class=ExtT, what=3, when=2"}, 0},
      {"greeting in another case",
       fake,
       "answer=welcome to kestrun fileextractor",
       false,
       0,
       0,
       {},
       {"class=ExtT, what=2, when=2"},
       0},
      {"a socket that never listens",
       fake,
       "no-listen",
       false,
       0,
       0,
       {"    no connection from extractor 1 within 6 s, giving up\n"},
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    environment.Set("FAKE_EXTRACTOR_MODE", c.mode);
    UnstartedThread unstarted(indexer, c.program);
    unstarted.thread->mLinkTimeoutMicroseconds = 6000000;
    const int64_t start = CDateTime::MonotonicMicroseconds();
    unstarted.thread->LaunchExtractor();
    EXPECT_LT(SecondsSince(start), 15.0);
    EXPECT_EQ(unstarted.thread->Connected(), c.connected) << LogText();
    if (c.connected || c.major != 0) {
      EXPECT_EQ(unstarted.thread->MajorVersion(), c.major);
      EXPECT_EQ(unstarted.thread->MinorVersion(), c.minor);
    }
    for (const std::string& line : c.lines) EXPECT_EQ(LogCount(line), 1) << line << LogText();
    EXPECT_EQ(LoggedLaunchFailures(), c.failures) << LogText();
    EXPECT_GE(LogCount("    extractor 1 connection refused, retrying\n"), c.refusals);
    EXPECT_EQ(LogCount("    extractor 1 connection failed\n"),
              LogCount("    extractor 1 connection refused, retrying\n"));
    EXPECT_TRUE(HandOverFiles().empty());
    if (!c.connected) {
      EXPECT_EQ(unstarted.thread->ProcessID(), 0);
      EXPECT_EQ(ChildCount(), 0);
    }
    unstarted.thread.reset();
    EXPECT_EQ(ChildCount(), 0);
  }
}

TEST_F(FakeExtractorTest, RecoveriesThroughThePool) {
  indexer.mExtractors.path = KsUTF8ToUTF16(KS_FAKE_EXTRACTOR);
  const std::string crashOnce = sandbox / "crash-once.txt";
  const std::string junk = sandbox / "junk.txt";
  const std::string willExit = sandbox / "will-exit.txt";
  const std::string plain = sandbox / "plain.txt";
  KsWriteFileAtomic(crashOnce, "FAKE:crash-once\nwords\n");
  KsWriteFileAtomic(junk, "FAKE:junk\n");
  KsWriteFileAtomic(willExit, "FAKE:willexit\n");
  KsWriteFileAtomic(plain, "plain words\n");
  indexer.StartAnExtractorIfNeeded();

  struct Step {
    std::string path;
    std::string outcome;
    std::string line;  // once in the log
  };
  const std::vector<Step> steps = {
      {crashOnce, "FileContent",
       "### Extractor 1 quit unexpectedly (quit #1) while extracting " + crashOnce +
           "; relaunch extractor and retry once\n"},
      {junk, "BlacklistFile",
       "### Extractor 1 gave an unreadable answer (quit #2) while extracting " + junk +
           "; blacklist file and relaunch extractor\n"},
      {willExit, "FileContent", ""},
      {plain, "FileContent",
       "### Extractor 1 quit voluntarily (fake: will exit); relaunch extractor\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path);
    PutExtract(step.path, 30);
    const Posted posted = NextPosted();
    EXPECT_EQ(posted.name, step.outcome) << LogText();
    EXPECT_EQ(posted.path, step.path);
    TakeSegment(posted);
    if (!step.line.empty()) {
      EXPECT_EQ(LogCount(step.line), 1) << LogText();
    }
  }
  EXPECT_TRUE(NextPosted(0.2).name.empty());  // one outcome each
  EXPECT_EQ(ExtractorThread::sUnprocessedExtractorResults.load(), unprocessed + 3);
  // The crashed extractor's unsent text went when its process was collected.
  indexer.StopExtractorThreads();
  EXPECT_EQ(SegmentsLeftBy(LaunchedPids()), 0);
}

TEST_F(FakeExtractorTest, StoppingThePoolEndsABusyThreadAtOnce) {
  struct Case {
    const char* name;
    std::string program;
    std::string hooks;     // KS_EXTRACTOR_TEST_HOOKS
    std::string fileName;  // of the file it hangs on
    std::string content;
  };
  const std::vector<Case> cases = {
      {"the real extractor", KS_EXTRACTOR_PROGRAM, "hang", "stuck.ks-test-hang",
       "some text before the parser hangs\n"},
      {"the scripted one", KS_FAKE_EXTRACTOR, "", "stuck.txt", "FAKE:hang\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    indexer.mExtractors.path = KsUTF8ToUTF16(c.program);
    environment.Set("KS_EXTRACTOR_TEST_HOOKS", c.hooks);
    const std::string file = sandbox / c.fileName;
    KsWriteFileAtomic(file, c.content);
    indexer.StartAnExtractorIfNeeded();
    ASSERT_EQ(indexer.mExtractors.threads.size(), 1u);
    PutExtract(file, 300);
    // Busy: it has taken the command and waits for the answer.
    ASSERT_TRUE(WaitUntil([this] { return LogCount("connection OK") == 1; })) << LogText();
    ASSERT_TRUE(
        WaitUntil([this] { return ExtractorThread::sAvailableExtractors.load() == available; }));
    CThread::Sleep(0.2);

    const int64_t start = CDateTime::MonotonicMicroseconds();
    indexer.StopExtractorThreads();
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_TRUE(indexer.mExtractors.threads.empty());
    EXPECT_EQ(indexer.mExtractors.running, 0);
    EXPECT_EQ(ChildCount(), 0);
    EXPECT_TRUE(NextPosted(0.2).name.empty());  // a stopped thread posts nothing
    EXPECT_EQ(LogCount("timed out"), 0);
    EXPECT_EQ(LogCount("quit "), 0);
    // The queue stays usable: a command put now waits for a thread to come.
    ExtractorCommand command;
    command.node.reset(X::AddElement(nullptr, ExtractorProtocol::extract));
    indexer.mExtractorCommandQueue.Put(std::move(command));
    EXPECT_TRUE(indexer.mExtractorCommandQueue.TimedGet(&command, 0));
  }
}

TEST_F(FakeExtractorTest, AThreadWithoutExtractorEndsEachCommandAndStays) {
  // The first launch fails: the thread stays, counted once, and every command gets its
  // outcome from a new launch (none here) rather than waiting for ever.
  indexer.mExtractors.path = KsUTF8ToUTF16(KS_FAKE_EXTRACTOR);
  environment.Set("FAKE_EXTRACTOR_MODE", "exit-early");
  indexer.StartAnExtractorIfNeeded();
  ASSERT_TRUE(WaitUntil([this] { return LogCount("has exited immediately!") == 1; }));
  EXPECT_TRUE(
      WaitUntil([this] { return ExtractorThread::sAvailableExtractors.load() == available + 1; }));
  for (const char* name : {"a.txt", "b.txt"}) {
    const std::string path = sandbox / name;
    KsWriteFileAtomic(path, "text\n");
    PutExtract(path, 30);
    const Posted posted = NextPosted();
    EXPECT_EQ(posted.name, ExtractorProtocol::noExtraction) << LogText();
    EXPECT_EQ(posted.path, path);
    EXPECT_EQ(LogCount("### Extractor 1 could not be reached; no extraction of " + path + "\n"), 1);
  }
  EXPECT_EQ(LogCount("launching extractor 1\n"), 3);
  EXPECT_EQ(indexer.mExtractors.threads.size(), 1u);
  EXPECT_EQ(ChildCount(), 0);

  // Once the program works again, the same thread serves.
  environment.Set("FAKE_EXTRACTOR_MODE", "");
  const std::string path = sandbox / "c.txt";
  KsWriteFileAtomic(path, "text\n");
  PutExtract(path, 30);
  const Posted posted = NextPosted();
  EXPECT_EQ(posted.name, ExtractorProtocol::fileContent) << LogText();
  TakeSegment(posted);
}

TEST_F(FakeExtractorTest, AFailedFirstLaunchIsReportedAndTheThreadStays) {
  // A hand-over folder open to others is refused: the error leaves the first launch.
  indexer.mExtractors.path = KsUTF8ToUTF16(KS_FAKE_EXTRACTOR);
  const std::string folder = KsStandardFolder(kKsTemporaryFolder, true);
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
  indexer.StartAnExtractorIfNeeded();
  std::vector<HierarchicalException> failures;
  ASSERT_TRUE(WaitUntil([&] {
    for (HierarchicalException& failure : QueuedFailures()) failures.push_back(failure);
    return !failures.empty();
  }));
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ASSERT_EQ(failures.size(), 1u);
  const HierarchicalLevel& added = failures[0].GetLevel(failures[0].GetLevelCount() - 1);
  EXPECT_EQ(added.classCode, ExtractorThread::kClass);
  EXPECT_EQ(added.what, 100);
  EXPECT_EQ(added.when, 1);
  EXPECT_TRUE(
      WaitUntil([this] { return ExtractorThread::sAvailableExtractors.load() == available + 1; }));

  const std::string path = sandbox / "a.txt";
  KsWriteFileAtomic(path, "text\n");
  PutExtract(path, 30);
  const Posted posted = NextPosted();
  EXPECT_EQ(posted.name, ExtractorProtocol::fileContent) << LogText();
  TakeSegment(posted);
}

}  // namespace
}  // namespace extractorthread_test

namespace extractorthread_test {
namespace {

TEST_F(FakeExtractorTest, TwoThreadsServeManyFilesWhileTheirExtractorsComeAndGo) {
  // Every third result announces the extractor's exit: the pool goes on through the
  // relaunches, each file gets its one result, and nothing is left behind.
  constexpr int kFiles = 60;
  indexer.mExtractors.path = KsUTF8ToUTF16(KS_FAKE_EXTRACTOR);
  indexer.mExtractors.max = 2;
  environment.Set("FAKE_EXTRACTOR_MODE", "exit-every=3");
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(sandbox / ("file-" + std::to_string(i) + ".txt"));
    KsWriteFileAtomic(paths.back(), "words of file " + std::to_string(i) + "\n");
  }
  for (const std::string& path : paths) PutExtract(path, 30);
  ASSERT_EQ(indexer.mExtractors.threads.size(), 1u);
  // The second thread comes once a request has waited more than 5 s for a free one.
  ASSERT_TRUE(WaitUntil([] { return ExtractorThread::sAvailableExtractors.load() == 0; }));
  indexer.mExtractors.waitStart = CDateTime::CurrentMicroseconds() - 6000000;
  indexer.StartAnExtractorIfNeeded();
  EXPECT_EQ(indexer.mExtractors.threads.size(), 2u);
  indexer.StartAnExtractorIfNeeded();  // the maximum
  EXPECT_EQ(indexer.mExtractors.threads.size(), 2u);

  std::vector<std::string> served;
  const int64_t start = CDateTime::MonotonicMicroseconds();
  while (served.size() < paths.size() && SecondsSince(start) < 90) {
    Posted posted = NextPosted(1);
    if (posted.name.empty()) continue;
    EXPECT_EQ(posted.name, ExtractorProtocol::fileContent) << posted.path;
    TakeSegment(posted);
    served.push_back(posted.path);
  }
  std::sort(served.begin(), served.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(served, paths);
  EXPECT_TRUE(NextPosted(0.2).name.empty());
  EXPECT_EQ(ExtractorThread::sUnprocessedExtractorResults.load(), unprocessed + kFiles);
  EXPECT_GE(LogCount("quit voluntarily (fake: 3 files done); relaunch extractor\n"), 1);
  EXPECT_EQ(LogCount("quit unexpectedly"), 0);
  EXPECT_GE(LogCount("launching extractor 2\n"), 1);

  indexer.StopExtractorThreads();
  EXPECT_EQ(ChildCount(), 0);
  const std::vector<std::string> pids = LaunchedPids();
  EXPECT_GE(pids.size(), 2u);
  EXPECT_EQ(SegmentsLeftBy(pids), 0);
  EXPECT_TRUE(HandOverFiles().empty());
}

}  // namespace
}  // namespace extractorthread_test

namespace extractorthread_test {
namespace {

TEST_F(ExtractorThreadTest, EveryCommandEndsInOneOutcomeForItsFile) {
  // An extractor that answers each command with the next of these documents, whatever the
  // file: the thread hands on what came and adds the file's no-extraction outcome when no
  // content for it was among it.
  const std::string program = sandbox / "answers.py";
  KsWriteFileAtomic(program, R"(#!/usr/bin/env python3
import socket, struct, sys
answers = [b"<Other><FileContent><Path>/a</Path></FileContent></Other>",
           b"<ExtractorResult><FileContent><Path>/elsewhere</Path></FileContent></ExtractorResult>",
           b"<ExtractorResult/>",
           b"<ExtractorResult><FileContent><Path>/a</Path></FileContent></ExtractorResult>"]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
with open(sys.argv[2], "wb") as out:
    out.write(struct.pack("=H", listener.getsockname()[1]))
connection, _ = listener.accept()
reader = connection.makefile("rb")
reader.readline()
connection.sendall(b"Welcome to Kestrun FileExtractor\n1.0\n")
for answer in answers:
    header = reader.readline()
    if not header:
        break
    reader.read(int(header.split()[4]))
    connection.sendall(b"KSXML 1 0 %d %d\n" % (len(answer), len(answer)) + answer)
reader.read()
)",
                    0755);
  indexer.mExtractors.path = KsUTF8ToUTF16(program);
  indexer.StartAnExtractorIfNeeded();
  struct Case {
    const char* name;
    std::vector<std::string> posted;
  };
  const std::vector<Case> cases = {
      {"another root", {"NoExtraction /a"}},
      {"content for another file", {"FileContent /elsewhere", "NoExtraction /a"}},
      {"an empty result", {"NoExtraction /a"}},
      {"the file's content", {"FileContent /a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutExtract("/a", 30);
    std::vector<std::string> posted;
    for (size_t i = 0; i < c.posted.size(); ++i) {
      const Posted p = NextPosted();
      posted.push_back(p.name + " " + p.path);
    }
    EXPECT_TRUE(NextPosted(0.3).name.empty());
    EXPECT_EQ(posted, c.posted) << LogText();
  }
}

}  // namespace
}  // namespace extractorthread_test
