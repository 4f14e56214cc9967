// The extractors' results against a real index: the text taken from a real shared-memory
// segment and found by a content search, the segment gone whatever became of the result,
// the record's fourth date, the queue cases (a path queued twice, an aborted crawl, a short
// disk, a failing add), the unqueuing line and its option bits, files blacklisted and files
// indexed by name only, and the status's "NextExtracted".
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "foundation/ExtractorProtocol.h"
#include "indexer/IndexerLogBits.h"
#include "platform/engine/SearchTestSupport.h"
#include "runtime/CDateTime.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "runtime/SharedMemory.h"
#include "server/indexer/RefusingEngine.h"
#include "server/indexer/config/ConfigTestSupport.h"
#include "threads/CMutex.h"

namespace {

using namespace config_test;
namespace EP = ExtractorProtocol;

// Existing() dates its documents 100 seconds earlier, so a queued document looks newer than the
// version it replaces.
constexpr int64_t kModified = 1700000000;
// Appears again as the "4 KB file" of the slow-extraction line and as the size that the queue
// search returns.
constexpr int64_t kSize = 4096;

// A text as the extractor writes it into its segment: UTF-16 in machine order.
std::string SegmentBytes(const std::u16string& text) {
  // A std::string counts bytes and a UTF-16 unit has two, so the 11 characters of "alpha bravo"
  // make a segment of 22 bytes.
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// Linux shows POSIX shared memory as files under /dev/shm. The name carries its own leading slash,
// so it is appended as it is.
bool SegmentExists(const std::string& name) { return KsFileExists("/dev/shm" + name); }

// What a "FileContent" carries; absent values are left out of the element.
struct Content {
  // The optional values keep "absent" apart from 0. For the segment size this matters: absent
  // means the whole segment, 0 means no text.
  explicit Content(std::string path_, std::optional<std::string> segment_ = std::nullopt,
                   std::optional<int64_t> segmentSize_ = std::nullopt)
      : path(std::move(path_)), segment(std::move(segment_)), segmentSize(segmentSize_) {}
  std::string path;
  std::optional<std::string> segment;
  std::optional<int64_t> segmentSize;
  std::optional<int64_t> date;
  std::optional<int64_t> duration;
  std::u16string title;
};

// The returned tree owns the element. The handlers get a bare pointer to it, so the tree must stay
// alive during the call.
XMLTree ContentElement(const Content& c) {
  XMLTree element(XMLHelper::AddElement(nullptr, EP::fileContent));
  // An empty path leaves the child out altogether, which is how a result without a path is made.
  if (!c.path.empty()) XMLHelper::AddString(element.get(), EP::fileContentPath, c.path);
  if (c.segment) XMLHelper::AddString(element.get(), EP::fileContentContentSharedMem, *c.segment);
  if (c.segmentSize) {
    XMLHelper::AddInt64(element.get(), EP::fileContentContentSharedMemSize, *c.segmentSize);
  }
  // A date of 0 is still written, so the handler meets both a missing date and an explicit zero.
  if (c.date) XMLHelper::AddDateTime(element.get(), EP::fileContentDate, *c.date);
  if (c.duration) {
    XMLHelper::AddInt64(element.get(), EP::fileContentExtractDurationMillisecs, *c.duration);
  }
  if (!c.title.empty()) XMLHelper::AddString16(element.get(), EP::fileContentTitle, c.title);
  return element;
}

XMLTree PathElement(const char* name, const std::string& path) {
  XMLTree element(XMLHelper::AddElement(nullptr, name));
  // With a null name the path becomes the text of the element itself, not a child as in a
  // "FileContent".
  XMLHelper::SetString(element.get(), nullptr, path);
  return element;
}

// The lines of text that contain part.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text. The step past it then sets start
    // beyond the size, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The handlers are called directly on the test thread against an engine that the fixture opens.
// What they did to the queue, the index, the log and the segments can therefore be checked as soon
// as they return.
class ExtractionResultsTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // The Indexer is the engine's comparator, so it must exist before the engine and stay alive as
    // long as the engine is in use.
    mEngine = kestrun_test::OpenEngine(IndexPath(), *mIndexer);
    int32_t major = 0, minor = 0;
    // The engine is not opened through OpenIndex, so the version is copied by hand. Without it
    // AllocDocData would build records in a layout that does not fit this index.
    mEngine->GetIndexVersion(major, minor);
    mIndexer->mIndexVersionMajor = uint32_t(major);
    mIndexer->mIndexVersionMinor = uint32_t(minor);
    // A borrowed pointer: the fixture keeps the ownership.
    mIndexer->mEngine = mEngine.get();
    mIndexer->mNextCommitTime = CDateTime::CurrentSeconds() + 3600;  // not due
    mIndexer->mLastDiskCheck = CDateTime::CurrentSeconds();          // room, as found just now
    // The contents phase, the one status in which a finished extraction counts in itemsDone.
    mIndexer->mStatus = 201;
    AttachLog();
    // With this bit the unqueuing line is written without a time in front, so tests can compare it
    // whole.
    mIndexer->mLog->SetCategory(indexer_log::kFiles);
  }

  void TearDown() override {
    // Clears what a test left behind when a failed assertion ended it early. Names whose segment
    // the handler has already removed are passed as well.
    for (const std::string& name : mSegments) KsRemoveSharedMemory(name);
    ConfigFixture::TearDown();
  }

  // A document waiting for its contents, as the per-file decision queues it.
  void Queue(const std::string& path, int32_t oldId = -1) {
    Indexer::DocExtraction extraction;
    // An oldId of -1 means a new file. Otherwise both members are set, and the handler removes
    // that document once the new one is in.
    extraction.existedBefore = oldId != -1;
    extraction.oldDocumentId = oldId;
    extraction.path = path;
    // The content flag is false while the document waits; the stored record has it true after a
    // "FileContent" and false after a "NoExtraction".
    mIndexer->AllocDocData(path.c_str(), "", "", kModified, 0, 0, 0, kSize, 7, false, true, "", "",
                           0, "", extraction.record);
    extraction.locationPath = u"/loc";
    // Appended at the end, so the order of the calls is the order of the queue positions.
    mIndexer->mExtractionQueue.push_back(std::move(extraction));
  }

  // A document already in the index for path, with or without contents.
  int32_t Existing(const std::string& path, const std::u16string& content) {
    Indexer::DocData record;
    // The record's flag and the one given to AddToIndex both follow from the text, so an empty
    // text makes a document indexed by name only.
    mIndexer->AllocDocData(path.c_str(), "", "", kModified - 100, 0, 0, 0, kSize, 7,
                           !content.empty(), true, "", "", 0, "", record);
    int64_t seconds = 0;
    // Goes past the queue and the handlers, so neither the queue nor itemsDone changes.
    const int32_t id = mIndexer->AddToIndex(path, !content.empty(), u"", content, u"", u"", u"",
                                            u"", "", u"", u"", record, false, seconds, u"/loc");
    EXPECT_GT(id, 0);
    return id;
  }

  // The documents of path (the indexer's records are the keys).
  std::vector<int32_t> Ids(const std::string& path) {
    Indexer::DocData key;
    // Dates and size are zero in the key, because the lookup compares the path alone.
    mIndexer->AllocDocData(path.c_str(), "", "", 0, 0, 0, 0, 0, 0, false, true, "", "", 0, "", key);
    std::vector<int32_t> ids;
    mEngine->FindDocuments(ids, key.Data(), key.Length(), Kestrun::kFindConfirmAlways);
    return ids;
  }
  // The one document of path; -1 for none (or several).
  int32_t Id(const std::string& path) {
    const std::vector<int32_t> ids = Ids(path);
    // A path that is in the index twice also gives -1, so a check for an id above 0 rules out
    // duplicates as well.
    return ids.size() == 1 ? ids.front() : -1;
  }

  std::string Segment(const std::u16string& text) {
    const std::string name = KsCreateSharedMemory(KsProcessID(), 1, SegmentBytes(text));
    // Remembered at once, so the segment is removed at the end even if no handler ever sees it.
    mSegments.push_back(name);
    return name;
  }

  // An exception from the handler passes straight through to the test, which the failing-add test
  // relies on.
  void HandleContent(const Content& content) {
    XMLTree element = ContentElement(content);
    std::string name = "kActionCrawlerResult FileContent";
    mIndexer->HandleFileContent(element.get(), name);
  }

  std::vector<std::string> QueuedPaths() const {
    std::vector<std::string> paths;
    for (const auto& queued : mIndexer->mExtractionQueue) paths.push_back(queued.path);
    return paths;
  }

  // The documents whose contents hold word (a search of the content field alone).
  std::vector<int32_t> ContentSearch(const std::string& word) {
    std::vector<Kestrun::SearchResult> results;
    bool ranked = true, excerpts = true;
    search_test::TestProgress always;
    mEngine->SearchIndex({search_test::Q({search_test::W(word)}, search_test::Weights({0}))}, false,
                         1, 0, &always, results, ranked, excerpts);
    // Sorted by id, so the ranking of the hits does not affect a comparison. Documents that
    // earlier cases of the same test added are among them.
    return search_test::Sorted(search_test::IdsOf(results));
  }

  std::u16string StoredContent(int32_t id) {
    std::vector<std::u16string> texts;
    mEngine->GetFieldsForDocuments({id}, texts, 0, 0);
    // An unknown document also gives an empty text, so tests check the id before they read
    // anything into emptiness.
    return texts.empty() ? std::u16string() : texts.front();
  }

  struct StoredRecord {
    bool contentFlag = false;
    int64_t fourth = 0;
    std::string title;
  };
  StoredRecord Stored(int32_t id) {
    const std::string bytes = kestrun_test::DocData(*mEngine, id);
    const char *path, *title, *author, *language, *tags, *displayName;
    int64_t modified = 0, created = 0, attributes = 0, size = 0;
    int32_t itemType = 0;
    bool visible = true;
    uint32_t label = 0;
    StoredRecord stored;
    mIndexer->ExtractDocData(bytes.data(), int32_t(bytes.size()), path, title, author, modified,
                             created, attributes, stored.fourth, size, itemType, stored.contentFlag,
                             visible, language, tags, label, displayName);
    // Copied into a std::string, because the extracted texts point into bytes, which is gone after
    // the return.
    stored.title = title;
    return stored;
  }

  using RefusingEngine = indexer_test::RefusingEngine;

  std::vector<std::string> mSegments;
};

TEST_F(ExtractionResultsTest, TheTextIsTheAnnouncedSizeWithinTheSegment) {
  const std::u16string text = u"alpha bravo";  // 22 bytes
  struct Case {
    std::string name;
    std::optional<int64_t> announced;
    std::u16string expected;
  };
  // The announced size is in bytes and is halved, rounding down: 7 gives 3 characters, "alp", and
  // 11 gives 5, "alpha". 1000 is limited to the segment's 22. A negative size counts as none
  // given, while 0 is taken at its word.
  const std::vector<Case> cases = {
      {"absent: the whole segment", std::nullopt, text},
      {"7 bytes: 3 characters", 7, u"alp"},
      {"an odd last byte is dropped", 11, u"alpha"},
      {"the segment's own size", 22, text},
      {"larger than the segment: clamped", 1000, text},
      {"negative: the whole segment", -4, text},
      {"none", 0, u""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new path for each case keeps the documents of the earlier ones out of the lookup.
    const std::string path = "/loc/size" + std::to_string(++n) + ".txt";
    Queue(path);
    const std::string segment = Segment(text);
    HandleContent(Content(path, segment, c.announced));
    EXPECT_FALSE(SegmentExists(segment));
    EXPECT_TRUE(mIndexer->mExtractionQueue.empty());
    const int32_t id = Id(path);
    ASSERT_GT(id, 0);
    EXPECT_EQ(U8(StoredContent(id)), U8(c.expected));
    // The flag says that the contents were extracted, not that there were any: it is true even for
    // the size 0.
    EXPECT_TRUE(Stored(id).contentFlag);
    const std::vector<int32_t> bravo = ContentSearch("bravo");
    const bool found = std::find(bravo.begin(), bravo.end(), id) != bravo.end();
    // "bravo" ends the text, so it can be found only if nothing was cut off. The hits may include
    // documents of earlier cases, hence the search for this id.
    EXPECT_EQ(found, c.expected == text);
  }
}

TEST_F(ExtractionResultsTest, ASegmentThatCannotBeReadGivesAnEmptyTextAndOneLine) {
  struct Case {
    std::string name;
    std::optional<std::string> segment;
    int lines;
  };
  // A result without a segment is normal and logs nothing. A named segment that cannot be opened
  // is logged once.
  const Case cases[] = {
      {"no segment named", std::nullopt, 0},
      {"a segment that does not exist", std::string("/ks-0-1-1-999999"), 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/loc/unread" + std::to_string(++n) + ".txt";
    Queue(path);
    // The log grows through all cases; cutting it at this length leaves what the present one
    // wrote.
    const std::string before = LogText();
    Content content(path, c.segment);
    // The title comes through although the text does not: the document is still added with what
    // the element carries.
    content.title = u"A Title";
    HandleContent(content);
    const int32_t id = Id(path);
    ASSERT_GT(id, 0);
    EXPECT_EQ(U8(StoredContent(id)), "");
    EXPECT_EQ(Stored(id).title, "A Title");
    EXPECT_TRUE(mIndexer->mExtractionQueue.empty());
    EXPECT_EQ(LinesWith(LogText().substr(before.size()), "could not be read").size(),
              size_t(c.lines));
  }
}

TEST_F(ExtractionResultsTest, ADateOtherThanZeroBecomesTheRecordsFourthDate) {
  struct Case {
    std::optional<int64_t> date;
    int64_t fourth;
  };
  // An explicit 0 leaves the record as a missing date does.
  const Case cases[] = {{std::nullopt, 0}, {0, 0}, {1650000000, 1650000000}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date ? std::to_string(*c.date) : "absent");
    const std::string path = "/loc/dated" + std::to_string(++n) + ".txt";
    Queue(path);
    Content content(path, Segment(u"words"));
    content.date = c.date;
    HandleContent(content);
    const int32_t id = Id(path);
    ASSERT_GT(id, 0);
    EXPECT_EQ(Stored(id).fourth, c.fourth);
  }
}

TEST_F(ExtractionResultsTest, TheSegmentGoesWhateverBecomesOfTheResult) {
  struct Case {
    std::string name;
    bool withPath, queued, aborted, diskShort;
    bool added;
  };
  const Case cases[] = {
      {"added", true, true, false, false, true},
      {"no path", false, true, false, false, false},
      {"neither queued nor awaited", true, false, false, false, false},
      {"the crawl was aborted", true, true, true, false, false},
      {"the disk is short", true, true, false, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/loc/segment" + std::to_string(++n) + ".txt";
    // The case without a path leaves its extraction in the queue, which would otherwise carry over
    // into the next one.
    mIndexer->mExtractionQueue.clear();
    if (c.queued) Queue(path);
    mIndexer->mCrawl.aborted = c.aborted;
    mIndexer->mDiskFull = c.diskShort;
    // Renewed together with mDiskFull, so the disk state set here counts as just measured.
    mIndexer->mLastDiskCheck = CDateTime::CurrentSeconds();
    const std::string segment = Segment(u"charlie delta");
    const std::string before = LogText();
    HandleContent(Content(c.withPath ? path : std::string(), segment));
    EXPECT_FALSE(SegmentExists(segment));
    EXPECT_EQ(Id(path) > 0, c.added);
    // A queued extraction leaves the queue in every case, with its line.
    const bool unqueued = c.withPath && c.queued;
    // With a path and a queued extraction the queue ends empty. Without a path the result cannot
    // be matched, so the extraction stays. If nothing was queued, the queue is empty anyway.
    EXPECT_EQ(mIndexer->mExtractionQueue.empty(), c.queued ? unqueued : true);
    EXPECT_EQ(LinesWith(LogText().substr(before.size()), "unqueuing document extraction").size(),
              unqueued ? 1u : 0u);
  }
  mIndexer->mCrawl.aborted = false;
  mIndexer->mDiskFull = false;
}

TEST_F(ExtractionResultsTest, APathQueuedTwiceCompletesItsFirstExtractionFirst) {
  Queue("/loc/twice.txt");
  Queue("/loc/other.txt");
  Queue("/loc/twice.txt");
  // Both extractions have the same path, so the result can be matched by order alone: the one at
  // position 0 is taken and its twin at position 2 stays.
  HandleContent(Content("/loc/twice.txt", Segment(u"first echo")));
  EXPECT_EQ(QueuedPaths(), (std::vector<std::string>{"/loc/other.txt", "/loc/twice.txt"}));
  EXPECT_EQ(ContentSearch("echo").size(), 1u);
  HandleContent(Content("/loc/twice.txt", Segment(u"second foxtrot")));
  EXPECT_EQ(QueuedPaths(), std::vector<std::string>{"/loc/other.txt"});
  EXPECT_EQ(ContentSearch("foxtrot").size(), 1u);
  // The position is the one before the removal, the remaining count the one after it: 3 queued
  // gives position 0 and 2 left, then 2 queued gives position 1 and 1 left.
  EXPECT_EQ(LinesWith(LogText(), "unqueuing document extraction"),
            (std::vector<std::string>{
                "  unqueuing document extraction /loc/twice.txt (position 0, size remaining=2)",
                "  unqueuing document extraction /loc/twice.txt (position 1, size remaining=1)"}));
}

TEST_F(ExtractionResultsTest, TheUnqueuingLineFollowsTheOptionBits) {
  struct Case {
    std::string name;
    uint32_t bits;
    bool written, timed;
  };
  // The files bit decides the form. With both bits set there is still a single line, the plain
  // one, not one for each bit.
  const Case cases[] = {
      {"files: plain", indexer_log::kFiles, true, false},
      {"extraction queue only: timed", indexer_log::kExtractionQueue, true, true},
      {"both: plain", indexer_log::kFiles | indexer_log::kExtractionQueue, true, false},
      {"neither", indexer_log::kDefault, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mIndexer->mLog->SetCategory(c.bits);
    const std::string path = "/loc/bits" + std::to_string(++n) + ".txt";
    Queue(path);
    const std::string before = LogText();
    HandleContent(Content(path, Segment(u"golf")));
    const std::vector<std::string> lines =
        LinesWith(LogText().substr(before.size()), "unqueuing document extraction " + path);
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
    if (c.written) {
      // The plain line starts with its two spaces; in the timed form something else stands in
      // front of them.
      EXPECT_EQ(lines[0].starts_with("  unqueuing"), !c.timed) << lines[0];
    }
  }
}

TEST_F(ExtractionResultsTest, TheAddAndProcessingLinesAndASlowExtraction) {
  mIndexer->mLog->SetCategory(indexer_log::kDocumentsAdded | indexer_log::kExtractionQueue |
                              indexer_log::kSlowExtractions);
  Queue("/loc/other.txt");
  Queue("/loc/slow.txt");
  // 2500 characters fill 5000 bytes of the segment, yet the line below says 2 KB: the text is not
  // measured by its size in shared memory.
  Content slowOne("/loc/slow.txt", Segment(std::u16string(2500, u'h')));
  slowOne.duration = 12345;
  HandleContent(slowOne);
  const std::string text = LogText();
  EXPECT_EQ(LinesWith(text, "  adding to index /loc/slow.txt").size(), 1u);
  const std::vector<std::string> processing = LinesWith(text, "processing document extraction");
  ASSERT_EQ(processing.size(), 1u);
  // This line is written before the removal, so its count still includes the document itself:
  // position 1 of 2. The unqueuing line counts afterwards.
  EXPECT_TRUE(processing[0].ends_with(
      "  processing document extraction /loc/slow.txt (position 1, size remaining=2)"));
  const std::vector<std::string> slow = LinesWith(text, "### Crawler used");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_TRUE(
      slow[0].ends_with("### Crawler used 12.345 s to extract 2 KB from 4 KB file "
                        "/loc/slow.txt"));
  // Ten seconds are no slow extraction yet.
  Queue("/loc/quick.txt");
  Content quick("/loc/quick.txt", Segment(u"india"));
  quick.duration = 10000;
  HandleContent(quick);
  EXPECT_EQ(LinesWith(LogText(), "### Crawler used").size(), 1u);
}

TEST_F(ExtractionResultsTest, TheOldVersionGoesOnlyOnceTheNewOneHasAnId) {
  struct Case {
    std::string name;
    bool refused;
  };
  const Case cases[] = {{"added", false}, {"refused", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/loc/replaced" + std::to_string(++n) + ".txt";
    const int32_t old = Existing(path, u"juliet");
    Queue(path, old);
    const int32_t doneBefore = mIndexer->mProgress.itemsDone;
    {
      // The refusal lasts only for the handler call; the lookups after the block work on the
      // engine as usual.
      std::optional<RefusingEngine> refusing;
      if (c.refused) refusing.emplace(*mEngine);
      HandleContent(Content(path, Segment(u"kilo")));
    }
    const std::vector<int32_t> ids = Ids(path);
    // One document in both cases: removing the old version too early would leave none after a
    // refusal, and not removing it would leave two after an add.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0] == old, c.refused);
    EXPECT_EQ(U8(StoredContent(ids[0])), c.refused ? "juliet" : "kilo");
    EXPECT_TRUE(mIndexer->mExtractionQueue.empty());
    // A refused add counts as done too, so the progress does not stall on it.
    EXPECT_EQ(mIndexer->mProgress.itemsDone, doneBefore + 1);
    EXPECT_EQ(LinesWith(LogText(), path + " was not added again").size(), c.refused ? 1u : 0u);
  }
}

// A periodic commit that falls on a replacement saves the new version without the old one:
// an indexer killed before the next commit must not leave the file in the index twice.
TEST_F(ExtractionResultsTest, APeriodicCommitSavesTheNewVersionWithoutTheOldOne) {
  struct Case {
    std::string name;
    bool extracted;  // a "FileContent"; otherwise a "NoExtraction"
  };
  const Case cases[] = {{"contents extracted", true}, {"indexed by name", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/loc/committed" + std::to_string(++n) + ".txt";
    const int32_t old = Existing(path, u"");
    // Puts the old version into the package on disk. Without this, its absence for the reader
    // below would prove nothing.
    mEngine->CommitIndex(0);
    Queue(path, old);
    // A due time makes the handler itself run the periodic commit while it replaces the document.
    mIndexer->mNextCommitTime = 0;  // due
    if (c.extracted) {
      HandleContent(Content(path, Segment(u"oscar")));
    } else {
      XMLTree element = PathElement(EP::noExtraction, path);
      mIndexer->HandleNoExtraction(element.get());
    }
    // The time was 0, so a later one shows that the commit took place and the next was scheduled.
    EXPECT_GT(mIndexer->mNextCommitTime, 0);
    const int32_t added = Id(path);
    // Id() gives -1 if the path is there twice, so this also shows that the live index holds the
    // new version alone.
    ASSERT_GT(added, old);
    // What the package holds for a reader opening it now, as for the next indexer after a kill.
    kestrun_test::OpenOptions readOnly;
    // Opened read-only beside the engine that is still writing, so the reader sees what was
    // committed and changes nothing.
    readOnly.writable = false;
    readOnly.createIfMissing = false;
    const std::unique_ptr<Kestrun> committed =
        kestrun_test::OpenEngine(IndexPath(), *mIndexer, readOnly);
    EXPECT_TRUE(committed->DocumentExists(added));
    EXPECT_FALSE(committed->DocumentExists(old));
  }
}

TEST_F(ExtractionResultsTest, ItemsDoneCountsOnlyInTheContentsPhase) {
  // The document leaves the queue in each of these phases, but only 201 moves the counter.
  for (int32_t status : {200, 201, 202}) {
    SCOPED_TRACE(status);
    mIndexer->mStatus = status;
    const std::string path = "/loc/phase" + std::to_string(status) + ".txt";
    Queue(path);
    const int32_t before = mIndexer->mProgress.itemsDone;
    HandleContent(Content(path, Segment(u"lima")));
    EXPECT_EQ(mIndexer->mProgress.itemsDone - before, status == 201 ? 1 : 0);
  }
}

TEST_F(ExtractionResultsTest, AFailingAddStillUnqueuesAndIsThrownOn) {
  Queue("/loc/failing.txt");
  Queue("/loc/next.txt");
  const std::string segment = Segment(u"mike");
  {
    Kestrun::Impl& state = mEngine->Internals();
    // The flag belongs to the engine's shared state, so it is changed under the engine's own
    // mutex. While it is false, an add throws.
    StMutexLocker lock(&state.mutex);
    state.writable = false;
  }
  EXPECT_ANY_THROW(HandleContent(Content("/loc/failing.txt", segment)));
  {
    Kestrun::Impl& state = mEngine->Internals();
    StMutexLocker lock(&state.mutex);
    // Made writable again before the checks, so the engine is back in its normal state for the
    // rest of the test and its teardown.
    state.writable = true;
  }
  // The failing document is gone from the queue although the exception left the handler. If it
  // stayed, it would keep its place at the head.
  EXPECT_EQ(QueuedPaths(), std::vector<std::string>{"/loc/next.txt"});
  EXPECT_FALSE(SegmentExists(segment));
  EXPECT_EQ(LinesWith(LogText(), "unqueuing document extraction /loc/failing.txt").size(), 1u);
}

TEST_F(ExtractionResultsTest, ABlacklistedFileIsListedEachTimeAndLeavesTheQueue) {
  mIndexer->mLog->SetCategory(indexer_log::kLinks | indexer_log::kFiles);
  Queue("/loc/bad.pdf");
  Queue("/loc/good.txt");
  const int32_t countBefore = mIndexer->mSettings.IgnoredFilesNewChangeCount;
  // In the second round the path is no longer queued. It is listed and counted again all the same,
  // but there is nothing left to unqueue, hence the single unqueuing line below.
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE(time);
    XMLTree element = PathElement(EP::blacklistFile, "/loc/bad.pdf");
    mIndexer->HandleBlacklist(element.get());
    // The expected list holds the same path once after the first round and twice after the second:
    // entries are not merged.
    EXPECT_EQ(mIndexer->mSettings.IgnoredFiles,
              std::vector<std::u16string>(size_t(time), u"/loc/bad.pdf"));
    EXPECT_EQ(mIndexer->mSettings.IgnoredFilesNewChangeCount, countBefore + time);
    // Config and the administrators' snapshot have it too.
    const std::string config = ReadText(ConfigPath());
    size_t listed = 0;
    // Counts the occurrences in the written file, which shows that the settings are saved during
    // the call and not at some later commit.
    for (size_t at = config.find("/loc/bad.pdf"); at != std::string::npos;
         at = config.find("/loc/bad.pdf", at + 1)) {
      ++listed;
    }
    EXPECT_EQ(listed, size_t(time));
    // The tree takes ownership of the copied node and frees it at the end of the round.
    XMLTree snapshot(mIndexer->CopySettingsNode(true));
    const std::string saved = XMLHelper::SaveCompactText(snapshot.get());
    EXPECT_NE(saved.find("/loc/bad.pdf"), std::string::npos);
  }
  EXPECT_EQ(QueuedPaths(), std::vector<std::string>{"/loc/good.txt"});
  const std::string text = LogText();
  EXPECT_EQ(LinesWith(text, "The crawler crashed or hanged on /loc/bad.pdf; blacklisting this file")
                .size(),
            2u);
  EXPECT_EQ(LinesWith(text,
                      "  unqueuing document extraction /loc/bad.pdf (position 0, size "
                      "remaining=1)")
                .size(),
            1u);
  EXPECT_EQ(Id("/loc/bad.pdf"), -1);
}

TEST_F(ExtractionResultsTest, NoExtractionIndexesTheFileByItsNameOnly) {
  struct Case {
    std::string name;
    bool existed, refused;
  };
  const Case cases[] = {
      {"new file", false, false},
      {"replaces its old version", true, false},
      {"a refused add keeps the old version", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/loc/unextracted" + std::to_string(++n) + ".txt";
    const int32_t old = c.existed ? Existing(path, u"november") : -1;
    Queue(path, old);
    // A second document waits behind the first, to show that only the named path leaves the queue.
    Queue("/loc/waiting.txt");
    const int32_t doneBefore = mIndexer->mProgress.itemsDone;
    const std::string before = LogText();
    {
      std::optional<RefusingEngine> refusing;
      if (c.refused) refusing.emplace(*mEngine);
      XMLTree element = PathElement(EP::noExtraction, path);
      mIndexer->HandleNoExtraction(element.get());
    }
    EXPECT_EQ(QueuedPaths(), std::vector<std::string>{"/loc/waiting.txt"});
    // Each case queues the waiting document anew, so it must not pile up.
    mIndexer->mExtractionQueue.clear();
    const std::vector<int32_t> ids = Ids(path);
    ASSERT_EQ(ids.size(), 1u);
    // For a new file old is -1, which no document has, so the comparison is false there. For an
    // existing one it is true only after a refusal.
    EXPECT_EQ(ids[0] == old, c.existed && c.refused);
    if (c.refused) {
      EXPECT_EQ(U8(StoredContent(ids[0])), "november");
    } else {
      // This sets the document apart from one whose extracted text happened to be empty, where the
      // flag is true.
      EXPECT_FALSE(Stored(ids[0]).contentFlag);
      EXPECT_EQ(U8(StoredContent(ids[0])), "");
      EXPECT_EQ(mIndexer->mProgress.itemsDone, doneBefore + 1);
    }
    const std::string added = LogText().substr(before.size());
    // The line is expected in all three cases, so it is written even when the add is then refused.
    EXPECT_EQ(LinesWith(added, "could not be extracted; the file is indexed by its name").size(),
              1u);
    EXPECT_EQ(LinesWith(added, "unqueuing document extraction " + path).size(), 1u);
  }
}

TEST_F(ExtractionResultsTest, NoExtractionForAPathNotQueuedDoesNothing) {
  Queue("/loc/queued.txt");
  // A late or unknown answer: without a queued extraction there is no record to index, so no
  // document may appear.
  XMLTree element = PathElement(EP::noExtraction, "/loc/elsewhere.txt");
  mIndexer->HandleNoExtraction(element.get());
  EXPECT_EQ(QueuedPaths(), std::vector<std::string>{"/loc/queued.txt"});
  EXPECT_EQ(Id("/loc/elsewhere.txt"), -1);
}

TEST_F(ExtractionResultsTest, TheQueueSearchGivesTheFirstPositionSizeAndLocation) {
  Queue("/loc/a.txt");
  Queue("/loc/b.txt");
  Queue("/loc/b.txt");
  int32_t position = -1;
  int64_t size = 0;
  // Filled beforehand, because the search must overwrite it on a hit and empty it on a miss.
  std::u16string location = u"stale";
  EXPECT_TRUE(mIndexer->SearchInExtractionQueue("/loc/b.txt", position, size, location));
  // "/loc/b.txt" is at positions 1 and 2; the first is given, the same one that a result for this
  // path would complete.
  EXPECT_EQ(position, 1);
  EXPECT_EQ(size, kSize);
  EXPECT_EQ(location, u"/loc");
  // Byte for byte: no other spelling matches.
  EXPECT_FALSE(mIndexer->SearchInExtractionQueue("/loc/B.txt", position, size, location));
  EXPECT_EQ(location, u"");
  mIndexer->mExtractionQueue.clear();
  EXPECT_FALSE(mIndexer->SearchInExtractionQueue("/loc/a.txt", position, size, location));
  // 0 is also the position of a real first entry, so only the return value tells a miss from a
  // hit.
  EXPECT_EQ(position, 0);
}

TEST_F(ExtractionResultsTest, TheStatusNamesTheFirstWaitingDocument) {
  struct Case {
    int32_t status;
    bool queued;
    std::string expected;  // empty: no "NextExtracted"
  };
  // Two things are needed: a waiting document and one of the statuses 200 to 202. Status 100 with
  // a full queue names nothing, and neither does 201 with an empty one.
  const Case cases[] = {
      {200, true, "/loc/first.txt"},
      {201, true, "/loc/first.txt"},
      {202, true, "/loc/first.txt"},
      {201, false, ""},
      {100, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.queued ? " queued" : " empty"));
    mIndexer->mExtractionQueue.clear();
    if (c.queued) {
      Queue("/loc/first.txt");
      Queue("/loc/second.txt");
    }
    mIndexer->mStatus = c.status;
    XMLTree status(mIndexer->DoGetStatus(0));
    // Without a document to name, the element is left out rather than written empty.
    const bool present = XMLHelper::GetElement(status.get(), "NextExtracted") != nullptr;
    EXPECT_EQ(present, !c.expected.empty());
    if (present) {
      EXPECT_EQ(ChildText(status.get(), "NextExtracted"), c.expected);
    }
  }
  mIndexer->mExtractionQueue.clear();
}

TEST_F(ExtractionResultsTest, TheProgressLineEndsWithTheFirstWaitingDocument) {
  mIndexer->mLog->SetCategory(indexer_log::kProgress);
  Queue("/loc/first.txt");
  mIndexer->mStatus = 201;
  // Asking for the status also writes the progress line when its log bit is set, so one call gives
  // exactly one line.
  XMLTree status(mIndexer->DoGetStatus(0));
  const std::vector<std::string> lines = LinesWith(LogText(), "Progress: status=indexing");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(", /loc/first.txt")) << lines[0];
}

}  // namespace
