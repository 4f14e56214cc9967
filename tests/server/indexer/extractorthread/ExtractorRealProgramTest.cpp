// The extractor threads with the real extractor program, started by the pool's own code:
// the link and its greeting, one extraction whose text arrives through shared memory, the
// recovery of an extractor that hangs on a file. No child and no hand-over file may be left
// afterwards.
#include <string>
#include <utility>

#include "foundation/ExtractorProtocol.h"
#include "runtime/SharedMemory.h"
#include "server/indexer/extractorthread/ExtractorThreadTestSupport.h"

namespace extractorthread_test {
namespace {

namespace X = XMLHelper;

class RealExtractorTest : public ExtractorThreadTest {
 protected:
  RealExtractorTest() { indexer.mExtractors.path = KsUTF8ToUTF16(KS_EXTRACTOR_PROGRAM); }

  // Starts the pool's first thread, checking how it counts while it launches.
  void StartFirstThread() {
    indexer.StartAnExtractorIfNeeded();
    ASSERT_EQ(indexer.mExtractors.threads.size(), 1u);
    EXPECT_EQ(indexer.mExtractors.running, 1);
    // Counted once from its creation, through its first launch and then while it waits.
    EXPECT_EQ(ExtractorThread::sAvailableExtractors.load(), available + 1);
    ASSERT_TRUE(WaitUntil([this] { return LogCount("    extractor 1 connection OK\n") == 1; }))
        << LogText();
    EXPECT_TRUE(WaitUntil(
        [this] { return ExtractorThread::sAvailableExtractors.load() == available + 1; }));
    EXPECT_FALSE(indexer.ExtractorNeeded());  // a free extractor, and the maximum reached
  }
};

TEST_F(RealExtractorTest, TheLinkGreetsTheProgramAndReadsItsVersion) {
  UnstartedThread unstarted(indexer, KS_EXTRACTOR_PROGRAM);
  unstarted.thread->LaunchExtractor();
  ASSERT_TRUE(unstarted.thread->Connected()) << LogText();
  EXPECT_EQ(unstarted.thread->MajorVersion(), 1);
  EXPECT_EQ(unstarted.thread->MinorVersion(), 0);
  EXPECT_NE(unstarted.thread->Port(), 0);
  const int32_t pid = unstarted.thread->ProcessID();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(HandOverFiles().empty());
  for (const char* line :
       {"launching extractor 1\n", "waiting for data in result file ",
        "reading data for extractor 1\n", "got data in result file for extractor 1\n",
        "trying to connect to extractor 1\n", "    extractor 1 connection OK\n"}) {
    EXPECT_EQ(LogCount(line), 1) << line;
  }
  unstarted.thread.reset();
  EXPECT_TRUE(ProcessGone(pid));
}

TEST_F(RealExtractorTest, OneExtractionIsPostedWithItsText) {
  const std::string file = sandbox / "note.txt";
  KsWriteFileAtomic(file, "bonjour l\xc3\xa9zard\n");
  StartFirstThread();

  PutExtract(file, 30);
  Posted posted = NextPosted();
  ASSERT_EQ(posted.name, ExtractorProtocol::fileContent) << LogText();
  EXPECT_EQ(posted.path, file);
  EXPECT_EQ(ExtractorThread::sUnprocessedExtractorResults.load(), unprocessed + 1);
  std::string segment;
  ASSERT_TRUE(
      X::GetString(posted.node.get(), ExtractorProtocol::fileContentContentSharedMem, segment));
  const std::string bytes = KsTakeSharedMemory(segment, 1 << 20);
  const std::u16string text(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
  EXPECT_NE(KsUTF16ToUTF8(text).find("bonjour l\xc3\xa9zard"), std::string::npos);
  EXPECT_TRUE(NextPosted(0.5).name.empty());  // one outcome

  indexer.StopExtractorThreads();
  EXPECT_EQ(ChildCount(), 0);
  EXPECT_TRUE(HandOverFiles().empty());
}

TEST_F(RealExtractorTest, AFileThatHangsTwiceIsBlacklisted) {
  environment.Set("KS_EXTRACTOR_TEST_HOOKS", "hang");
  const std::string file = sandbox / "stuck.ks-test-hang";
  KsWriteFileAtomic(file, "some text before the parser hangs\n");
  StartFirstThread();

  PutExtract(file, 1);
  Posted posted = NextPosted();
  EXPECT_EQ(posted.name, ExtractorProtocol::blacklistFile) << LogText();
  EXPECT_EQ(posted.path, file);
  EXPECT_EQ(LogCount("### Extractor 1 timed out (1 s)\n"), 2);
  EXPECT_EQ(LogCount("### Extractor 1 quit unexpectedly (quit #1) while extracting " + file +
                     "; relaunch extractor and retry once\n"),
            1);
  EXPECT_EQ(LogCount("### Extractor 1 quit unexpectedly (quit #2) while extracting " + file +
                     "; blacklist file and relaunch extractor\n"),
            1);
  EXPECT_EQ(ExtractorThread::sUnprocessedExtractorResults.load(), unprocessed);
  // The relaunched extractor serves the next file.
  const std::string next = sandbox / "next.txt";
  KsWriteFileAtomic(next, "plain\n");
  PutExtract(next, 30);
  posted = NextPosted();
  EXPECT_EQ(posted.name, ExtractorProtocol::fileContent) << LogText();
  EXPECT_EQ(posted.path, next);
  std::string segment;
  if (X::GetString(posted.node.get(), ExtractorProtocol::fileContentContentSharedMem, segment)) {
    KsRemoveSharedMemory(segment);
  }
  EXPECT_EQ(LogCount("launching extractor 1\n"), 3);
}

}  // namespace
}  // namespace extractorthread_test
