// The thread body's handling of a result document: which children become actions, in
// which order, what the count of unhandled results does, and what ExtractorWillExit leaves.
#include <string>
#include <vector>

#include "foundation/ExtractorProtocol.h"
#include "runtime/ProcessServices.h"
#include "runtime/SharedMemory.h"
#include "server/indexer/extractorthread/ExtractorThreadTestSupport.h"

namespace extractorthread_test {
namespace {

namespace X = XMLHelper;

// PostResult is called straight on the test thread, so its actions are already queued when it
// returns and can be read back without waiting. Only FileContent children raise the count: the
// Surprise case posts two actions but counts 1. An ExtractorWillExit child is kept on the thread
// object and not posted.
TEST_F(ExtractorThreadTest, ResultDocumentsBecomeActions) {
  struct Case {
    const char* name;
    std::string document;
    // NextPosted takes the Path child for a FileContent and the element's own text for other
    // names, hence "Surprise x". A content without a path leaves the joining space at the end:
    // "FileContent ".
    std::vector<std::string> posted;  // name and path of each action, in order
    int counted;                      // the rise of the count of unhandled results
    bool forPath;                     // a FileContent for the command's path was among them
    std::string willExitReason;       // empty: no announcement
  };
  const std::vector<Case> cases = {
      {"content and the announcement of an exit",
       "<ExtractorResult><FileContent><Path>/a</Path></FileContent>"
       "<ExtractorWillExit>fake: 3 files done</ExtractorWillExit></ExtractorResult>",
       {"FileContent /a"},
       1,
       true,
       "fake: 3 files done"},
      {"another root",
       "<ExtractorCommand><FileContent><Path>/a</Path></FileContent>"
       "</ExtractorCommand>",
       {},
       0,
       false,
       ""},
      {"two contents, in order",
       "<ExtractorResult><FileContent><Path>/b</Path></FileContent>"
       "<FileContent><Path>/a</Path></FileContent></ExtractorResult>",
       {"FileContent /b", "FileContent /a"},
       2,
       true,
       ""},
      {"content for another file only",
       "<ExtractorResult><FileContent><Path>/b</Path></FileContent></ExtractorResult>",
       {"FileContent /b"},
       1,
       false,
       ""},
      {"only the announcement",
       "<ExtractorResult><ExtractorWillExit>tired</ExtractorWillExit></ExtractorResult>",
       {},
       0,
       false,
       "tired"},
      {"another child goes on, uncounted",
       "<ExtractorResult><Surprise>x</Surprise><FileContent><Path>/a</Path></FileContent>"
       "</ExtractorResult>",
       {"Surprise x", "FileContent /a"},
       1,
       true,
       ""},
      {"a content without its path",
       "<ExtractorResult><FileContent><Title>t</Title></FileContent></ExtractorResult>",
       {"FileContent "},
       1,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new thread object for each case, so an announcement kept from one document cannot show up
    // in the next. The program path is never launched here.
    UnstartedThread unstarted(indexer, "/x/KSFileExtractor");
    // The count is static and the posted results are never taken off it between cases, so only the
    // difference is compared.
    const int32_t before = ExtractorThread::sUnprocessedExtractorResults.load();
    const bool forPath = unstarted.thread->PostResult(XMLTree(X::LoadString(c.document)), "/a");
    EXPECT_EQ(forPath, c.forPath);
    EXPECT_EQ(ExtractorThread::sUnprocessedExtractorResults.load() - before, c.counted);
    std::vector<std::string> posted;
    // An empty name means the queue has run dry. Draining it fully also keeps this case's actions
    // out of the next one.
    for (Posted p = NextPosted(0); !p.name.empty(); p = NextPosted(0)) {
      posted.push_back(p.name + " " + p.path);
    }
    EXPECT_EQ(posted, c.posted);
    EXPECT_EQ(unstarted.thread->ExtractorWillExit(), !c.willExitReason.empty());
    EXPECT_EQ(unstarted.thread->WillExitReason(), c.willExitReason);
  }
}

TEST_F(ExtractorThreadTest, AStoppingThreadPostsNothingAndLeavesNoSegment) {
  UnstartedThread unstarted(indexer, "/x/KSFileExtractor");
  const std::string segment = KsCreateSharedMemory(KsProcessID(), 1, "text");
  // The stop has to come before PostResult: a running thread would post the content for /b and
  // count it, as the table above shows.
  unstarted.thread->RequestStop();
  const int32_t before = ExtractorThread::sUnprocessedExtractorResults.load();
  EXPECT_FALSE(unstarted.thread->PostResult(
      XMLTree(X::LoadString("<ExtractorResult><FileContent><Path>/b</Path><ContentSharedMem>" +
                            segment + "</ContentSharedMem></FileContent></ExtractorResult>")),
      "/a"));
  EXPECT_EQ(ExtractorThread::sUnprocessedExtractorResults.load(), before);
  EXPECT_TRUE(NextPosted(0).name.empty());
  // Removal reports false when no segment of that name exists, which shows that PostResult removed
  // it.
  EXPECT_FALSE(KsRemoveSharedMemory(segment));  // already gone
}

}  // namespace
}  // namespace extractorthread_test
