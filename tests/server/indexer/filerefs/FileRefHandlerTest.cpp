// The per-file handler against a real index: what each report does to the index, the
// extraction queue and the extractor commands, the counts of the crawl, the per-file log,
// the reports it drops, and files that stay name-only without an extractor program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "foundation/CrawlerMessages.h"
#include "indexer/IndexerLogBits.h"
#include "runtime/CDateTime.h"
#include "server/indexer/RefusingEngine.h"
#include "server/indexer/config/ConfigTestSupport.h"
#include "threads/CMutex.h"

namespace {

using namespace config_test;

constexpr int64_t kModified = 1700000000;  // 14/11/2023 at 22:13:20 UTC
constexpr int64_t kCreated = 1600000000;
constexpr int64_t kAttributes = 1700000100;
// This is far below 2 GiB, where a record keeps the size to the byte, so a report of kSize + 1
// counts as a changed file. At 60 s a megabyte it comes to about a quarter of a second, so its
// extraction gets the minimum of 30 s.
constexpr int64_t kSize = 4096;
const std::string kModifiedText = "modified on 14/11/2023 at 22:13:20 UTC";

// A decoded document-data record.
struct Decoded {
  // Path and title are strings of their own, so a Decoded stays valid after the record bytes it
  // was read from are gone.
  std::string path, title;
  int64_t modified = 0, created = 0, attributes = 0, size = 0;
  int32_t itemType = 0;
  bool contentFlag = false, visible = false;
  uint32_t label = 0;
};

// The search resumes behind the text just put in, so a replacement that itself contains from is
// not replaced again and the loop ends. The text to look for must not be empty.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The log's lines that are not trouble reports ("###").
std::string WithoutTrouble(const std::string& text) {
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The line break stays with its line, so the kept lines join up unchanged. A last line without
    // a break ends at the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    if (line.find("###") == std::string::npos) kept += line;
    start = end;
  }
  return kept;
}

// Each test gets an indexer wired by hand to an open index, without its thread running a crawl. A
// test sets the crawl state with StartStep, may add a document with Existing, passes one report to
// Handle, and then reads the index, the queues, the counts and the log. The indexer holds a plain
// pointer to the engine owned by mEngine, so both must be changed together.
class FileRefHandlerTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    mEngine = kestrun_test::OpenEngine(IndexPath(), *mIndexer);
    int32_t major = 0, minor = 0;
    // The layout of a document-data record depends on the index version, so the indexer gets the
    // numbers of the index just opened before a test builds or decodes a record.
    mEngine->GetIndexVersion(major, minor);
    mIndexer->mIndexVersionMajor = uint32_t(major);
    mIndexer->mIndexVersionMinor = uint32_t(minor);
    mIndexer->mEngine = mEngine.get();
    // An hour ahead, the periodic commit stays out of the way of the tests; the one that wants it
    // sets this time to 0.
    mIndexer->mNextCommitTime = CDateTime::CurrentSeconds() + 3600;  // not due
    mIndexer->mLastDiskCheck = CDateTime::CurrentSeconds();          // room, as found just now
    // The start-up's time-out settings.
    mIndexer->mCrawler.minTimeout = 30;
    mIndexer->mCrawler.maxTimeout = 300;
    mIndexer->mCrawler.timeoutByMegabyte = 60;
    // The handler queues extractions only when a usable extractor program is there; without one,
    // files are indexed by name. This stub just has to exist and be executable. The temporary
    // stream closes the file at the end of its statement, before the mode is set.
    const std::string program = mTemp / "extractor";
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    ::chmod(program.c_str(), 0755);
    mIndexer->mExtractors.path = U16(program);
    // The log is attached first because the category is then set on it. With kFiles the handler
    // writes the per-file lines that the tests compare.
    AttachLog();
    mIndexer->mLog->SetCategory(indexer_log::kFiles);
  }

  // The per-file state as a crawl step in phase leaves it before a file.
  void StartStep(int32_t phase, int32_t status) {
    // Sets the step back to a known state between the cases of one test, so whatever a case needs
    // beyond it (a marker, an armed prune, ignored paths, an aborted crawl) must be set after this
    // call. The index, the extractor command queue and mDiskFull are left as they are;
    // TakeExtracts empties the command queue.
    mIndexer->mCrawlerQueue = {Step("/loc", phase)};
    mIndexer->mStatus = status;
    mIndexer->mProgress = {};
    mIndexer->mExtractionQueue.clear();
    // Forgets the extractions still out. A path left here would get no new Extract command when it
    // is reported again.
    mIndexer->mCrawlExtractionsOut.clear();
    mIndexer->mSeenDocuments.clear();
    mIndexer->mPruneArmed = false;
    mIndexer->mKeepOrphans = false;
    mIndexer->mCrawl.aborted = false;
    mIndexer->mSettings.IgnoredFiles.clear();
    mIndexer->mSettings.ManualIgnoredFiles.clear();
  }

  // Dates, size, item type and label are those Existing gives its document, so an unaltered report
  // of that path reads as an unchanged file. The report is extractable unless a test says
  // otherwise. Item type 7 and label 3 differ from the zeros of Decoded, so a value lost on the
  // way shows.
  static CrawlerMessages::FileReference Report(const std::string& path) {
    CrawlerMessages::FileReference file;
    file.path = path;
    file.modifDate = kModified;
    file.creationDate = kCreated;
    file.attribDate = kAttributes;
    file.size = kSize;
    file.itemType = 7;
    file.visible = false;
    file.label = 3;
    return file;
  }

  void Handle(const CrawlerMessages::FileReference& file) {
    // The report goes through the crawler's own message form, so the handler parses a real
    // element. The tree owns that element and outlives the call.
    XMLTree element = CrawlerMessages::Build(file);
    Handle(element.get());
  }
  void Handle(mxml_node_t* element) {
    mName = "kActionCrawlerResult FileReference";
    mIndexer->HandleFileRef(element, mName);
  }

  // A document for path as a crawl of the report would have made it, with or without
  // contents.
  int32_t Existing(const std::string& path, bool contents) {
    // The record is built without the contents flag; the flag passed to AddToIndex decides what is
    // stored. The title "Title" serves as a mark: a document that was kept still has it, while one
    // made from a report has an empty title. It returns the new document's id, which is above 0.
    Indexer::DocData record;
    mIndexer->AllocDocData(path.c_str(), "", "", kModified, kCreated, kAttributes, 0, kSize, 7,
                           false, false, "", "", 3, "", record);
    int64_t seconds = 0;
    const int32_t id =
        mIndexer->AddToIndex(path, contents, u"Title", contents ? u"body" : u"", u"", u"", u"", u"",
                             "", u"", u"", record, false, seconds, u"/loc");
    EXPECT_GT(id, 0);
    return id;
  }

  std::vector<int32_t> Ids(const std::string& path) {
    Indexer::DocData key;
    // The key carries the path with zero dates and size, and still finds documents stored with
    // other values, because the lookup goes by path. An empty result means the path is not
    // indexed, and two ids would mean a duplicate.
    mIndexer->AllocDocData(path.c_str(), "", "", 0, 0, 0, 0, 0, 0, false, true, "", "", 0, "", key);
    std::vector<int32_t> ids;
    mEngine->FindDocuments(ids, key.Data(), key.Length(), Kestrun::kFindConfirmAlways);
    return ids;
  }

  Decoded Decode(const std::string& bytes) {
    Decoded d;
    const char *path, *title, *author, *language, *tags, *displayName;
    int64_t fourth = 0;
    mIndexer->ExtractDocData(bytes.data(), int32_t(bytes.size()), path, title, author, d.modified,
                             d.created, d.attributes, fourth, d.size, d.itemType, d.contentFlag,
                             d.visible, language, tags, d.label, displayName);
    // The pointers are copied into strings before returning, since Stored passes a temporary whose
    // bytes end with the call.
    d.path = path;
    d.title = title;
    return d;
  }
  Decoded Stored(int32_t id) { return Decode(kestrun_test::DocData(*mEngine, id)); }

  // Takes what is queued without waiting: a time of 0 makes TimedGet return false as soon as the
  // queue is empty. Emptying it also keeps the commands of one case out of the next.
  std::vector<ExtractorCommand> TakeExtracts() {
    std::vector<ExtractorCommand> commands;
    ExtractorCommand command;
    while (mIndexer->mExtractorCommandQueue.TimedGet(&command, 0)) {
      // A command owns its XML node, so it is moved into the list, and the next TimedGet fills the
      // same variable again.
      commands.push_back(std::move(command));
    }
    return commands;
  }

  using RefusingEngine = indexer_test::RefusingEngine;

  std::string mName;
};

// The index's document for the path before the report, and what it is afterwards.
enum class Before { kNone, kNameOnly, kWithContents };
// kSame asks for the very same id, so a document deleted and added again does not pass as kept.
// kReplaced asks for exactly one document under another id, with the old one gone.
enum class After { kNone, kSame, kReplaced };
// The report itself still says extractable; the path on one of the two lists is what makes the
// file name-only, and it is then not counted as extractable.
enum class Ignored { kNo, kIgnoredFiles, kManualIgnoredFiles };

// The defaults describe an extractable new file in an updates step, and a case names just what
// differs. Designated initializers must follow the order of the members, so moving a member here
// means reordering the cases that use it.
struct OutcomeCase {
  std::string name;
  Before before = Before::kNone;
  // The report; its dates are those of the document before unless size says otherwise.
  bool extractable = true;
  int64_t size = kSize;
  Ignored ignored = Ignored::kNo;
  // The crawl step.
  int32_t phase = kPhaseUpdate;
  // The cases pair this with the phase: 202 for updates, 201 for file contents, 200 for file
  // names. A case that changes one changes the other too.
  int32_t status = 202;
  bool headIsMarker = false;
  bool fileTypesChanged = false;
  bool armed = false;
  bool refuseAdds = false;
  // Expected.
  After after = After::kNone;  // kReplaced also: a new document where there was none
  bool contentsAfter = false;
  // Looked at when a document is there afterwards. A changed file waiting for extraction keeps its
  // old size in the index, 4096, while the queued record already has the new 4097.
  int64_t storedSizeAfter = kSize;
  bool queued = false;  // an extraction waits, its Extract command queued
  uint32_t timeout = 30;
  // Counts the file as extractable, whether or not anything is done for it: an unchanged file and
  // one met with a marker at the head count too.
  int32_t extractableCount = 0;
  int32_t nextPhase = 0;
  // The cases of the contents phase expect 0 here, even where the document is replaced on the
  // spot; those of the other phases expect 1, even where an extraction still waits.
  int32_t itemsDone = 1;
  // Needs an armed prune, the updates phase and a document that stays. An unchanged file in the
  // contents phase is not noted, and neither is a document that was replaced, but one whose
  // replacement was refused is.
  bool seen = false;  // the document before is among the documents met
  std::string lines;  // the per-file log after the date line; {path} is the file's path
};

TEST_F(FileRefHandlerTest, EachSituationGivesTheIndexWhatTheFileNeeds) {
  // StartStep empties the extraction queue before each case, so the position is 0.
  const std::string queuing = "  queuing document extraction {path} (position 0)\n";
  // The new file of 2'345'678 bytes shows the time following the size: 2.345678 × 60 is 140.74,
  // cut to 140 s. The other queued cases have about 4 kB and get the minimum of 30 s.
  const std::vector<OutcomeCase> cases = {
      {.name = "new, not extractable",
       .extractable = false,
       .after = After::kReplaced,
       .lines = "  new document, indexing name\n"},
      {.name = "new, extractable, updates",
       .size = 2'345'678,
       .queued = true,
       .timeout = 140,
       .extractableCount = 1,
       .lines = "  new document, will soon extract contents\n" + queuing},
      {.name = "new, extractable, contents phase",
       .phase = kPhaseFileContents,
       .status = 201,
       .queued = true,
       .extractableCount = 1,
       .itemsDone = 0,
       .lines = "  new document, will soon extract contents\n" + queuing},
      {.name = "new, extractable, file names phase",
       .phase = kPhaseFileNames,
       .status = 200,
       .after = After::kReplaced,
       .extractableCount = 1,
       .nextPhase = 1,
       .lines = "  new document, indexing name\n  contents will be indexed on phase 2\n"},
      {.name = "new, extractable, the head a marker",
       .headIsMarker = true,
       .extractableCount = 1,
       .lines = ""},
      {.name = "new, in IgnoredFiles",
       .ignored = Ignored::kIgnoredFiles,
       .after = After::kReplaced,
       .lines = "  new document, indexing name\n"},
      {.name = "unchanged name only, armed",
       .before = Before::kNameOnly,
       .extractable = false,
       .armed = true,
       .after = After::kSame,
       .seen = true,
       .lines = ""},
      {.name = "unchanged with contents, armed in the contents phase",
       .before = Before::kWithContents,
       .phase = kPhaseFileContents,
       .status = 201,
       .armed = true,
       .after = After::kSame,
       .contentsAfter = true,
       .extractableCount = 1,
       .itemsDone = 0,
       .lines = ""},
      {.name = "unchanged name only, extractable now",
       .before = Before::kNameOnly,
       .armed = true,
       .after = After::kSame,  // until its contents come
       .queued = true,
       .extractableCount = 1,
       .seen = true,
       .lines = "  document changed, will soon extract contents\n" + queuing},
      {.name = "size changed, not extractable, no contents",
       .before = Before::kNameOnly,
       .extractable = false,
       .size = kSize + 1,
       .armed = true,
       .after = After::kSame,
       .storedSizeAfter = kSize + 1,
       .seen = true,
       .lines = "  document changed, but content not indexable, updating modification date\n"},
      {.name = "size changed, not extractable, with contents",
       .before = Before::kWithContents,
       .extractable = false,
       .size = kSize + 1,
       .armed = true,
       .after = After::kReplaced,
       .storedSizeAfter = kSize + 1,
       .lines = "  document changed, indexing name\n"},
      {.name = "size changed, extractable, with contents",
       .before = Before::kWithContents,
       .size = kSize + 1,
       .after = After::kSame,
       .contentsAfter = true,
       .queued = true,
       .extractableCount = 1,
       .lines = "  document changed, will soon extract contents\n" + queuing},
      {.name = "newly in ManualIgnoredFiles, file types unchanged",
       .before = Before::kWithContents,
       .ignored = Ignored::kManualIgnoredFiles,
       .after = After::kSame,
       .contentsAfter = true,
       .lines = "  single phase: keeping contents (fileTypeMaks unchanged)\n"},
      {.name = "newly in ManualIgnoredFiles, file types changed",
       .before = Before::kWithContents,
       .ignored = Ignored::kManualIgnoredFiles,
       .fileTypesChanged = true,
       .after = After::kReplaced,
       .lines = "  single phase: dropping contents (fileTypeMaks changed)\n"
                "  document changed, indexing name\n"},
      {.name = "newly in IgnoredFiles, file types changed, contents phase",
       .before = Before::kWithContents,
       .ignored = Ignored::kIgnoredFiles,
       .phase = kPhaseFileContents,
       .status = 201,
       .fileTypesChanged = true,
       .after = After::kReplaced,
       .itemsDone = 0,
       .lines = "  phase 2: dropping contents (fileTypeMaks changed)\n"
                "  document changed, indexing name\n"},
      {.name = "size changed, file names phase",
       .before = Before::kNameOnly,
       .size = kSize + 1,
       .phase = kPhaseFileNames,
       .status = 200,
       .after = After::kSame,
       .extractableCount = 1,
       .nextPhase = 1,
       .lines = "  contents will be indexed on phase 2\n"},
      {.name = "replacement refused",
       .before = Before::kWithContents,
       .extractable = false,
       .size = kSize + 1,
       .armed = true,
       .refuseAdds = true,
       .after = After::kSame,
       .contentsAfter = true,
       .seen = true,
       .lines = "  document changed, indexing name\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const OutcomeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // The cases share one index, so each has a path of its own and the documents of earlier cases
    // do not turn up in its lookup.
    const std::string path = "/loc/case" + std::to_string(i) + ".txt";
    StartStep(c.phase, c.status);
    if (c.headIsMarker) mIndexer->mCrawlerQueue.push_front(StartMarker());
    // Flipping a bit makes the file types differ from the current ones whatever they were. It acts
    // on the head of the queue, which must be the step itself, so no case combines it with a
    // marker.
    if (c.fileTypesChanged) mIndexer->mCrawlerQueue.front().location.LastIndexedFileTypes ^= 1;
    // Ids are above 0, so -1 stands for no document; the queued extraction of a new file is
    // expected to carry the same -1 as its old document.
    const int32_t before =
        c.before == Before::kNone ? -1 : Existing(path, c.before == Before::kWithContents);
    if (c.ignored == Ignored::kIgnoredFiles) mIndexer->mSettings.IgnoredFiles = {U16(path)};
    if (c.ignored == Ignored::kManualIgnoredFiles) {
      // The path comes second in the list, so a match on the first entry alone would not be
      // enough.
      mIndexer->mSettings.ManualIgnoredFiles = {u"/loc/other", U16(path)};
    }
    // Armed after Existing has run, so what mSeenDocuments holds comes from the report and not
    // from setting up the case.
    mIndexer->mPruneArmed = c.armed;
    const size_t logStart = LogText().size();

    CrawlerMessages::FileReference file = Report(path);
    file.extractable = c.extractable;
    file.size = c.size;
    {
      // The refusing engine is made after the earlier document was added, which must succeed, and
      // is gone before the index is read back below.
      std::unique_ptr<RefusingEngine> refusing;
      if (c.refuseAdds) refusing = std::make_unique<RefusingEngine>(*mEngine);
      Handle(file);
    }

    // The index.
    const std::vector<int32_t> ids = Ids(path);
    int32_t after = -1;
    switch (c.after) {
      case After::kNone:
        EXPECT_TRUE(ids.empty());
        break;
      case After::kSame:
        EXPECT_EQ(ids, std::vector<int32_t>{before});
        after = before;
        break;
      case After::kReplaced:
        // The assertion ends the test here, because ids[0] below needs an entry.
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_NE(ids[0], before);
        if (before != -1) {
          EXPECT_FALSE(mEngine->DocumentExists(before));
        }
        after = ids[0];
        break;
    }
    if (after != -1) {
      const Decoded stored = Stored(after);
      EXPECT_EQ(stored.path, path);
      EXPECT_EQ(stored.contentFlag, c.contentsAfter);
      EXPECT_EQ(stored.size, c.storedSizeAfter);
      EXPECT_EQ(stored.modified, kModified);
      EXPECT_EQ(stored.created, kCreated);
      EXPECT_EQ(stored.attributes, kAttributes);
      EXPECT_EQ(stored.itemType, 7);
      EXPECT_FALSE(stored.visible);
      EXPECT_EQ(stored.label, 3u);
      // A document kept keeps what its record held beyond the file's facts.
      EXPECT_EQ(stored.title, after == before ? "Title" : "");
    }

    // The extraction queue and the extractors' commands.
    const std::vector<ExtractorCommand> extracts = TakeExtracts();
    // The queued record describes the file as reported now, with the new size and the contents
    // flag still clear, even when the document in the index has contents. The old id goes along
    // with it, and that document stays in the index meanwhile.
    if (c.queued) {
      ASSERT_EQ(mIndexer->mExtractionQueue.size(), 1u);
      const Indexer::DocExtraction& waiting = mIndexer->mExtractionQueue.front();
      EXPECT_EQ(waiting.path, path);
      EXPECT_EQ(waiting.existedBefore, before != -1);
      EXPECT_EQ(waiting.oldDocumentId, before);
      EXPECT_EQ(waiting.locationPath, u"/loc");
      const Decoded record = Decode(waiting.record.bytes);
      EXPECT_EQ(record.path, path);
      EXPECT_EQ(record.size, c.size);
      EXPECT_EQ(record.modified, kModified);
      EXPECT_EQ(record.label, 3u);
      EXPECT_FALSE(record.contentFlag);
      ASSERT_EQ(extracts.size(), 1u);
      EXPECT_EQ(XMLHelper::GetElementName(extracts[0].node.get()), "Extract");
      EXPECT_EQ(ChildText(extracts[0].node.get(), "Path"), path);
      EXPECT_EQ(extracts[0].timeoutSeconds, c.timeout);
    } else {
      EXPECT_TRUE(mIndexer->mExtractionQueue.empty());
      EXPECT_TRUE(extracts.empty());
    }

    // The counts.
    EXPECT_EQ(mIndexer->mProgress.locationItemCount, 1);
    EXPECT_EQ(mIndexer->mProgress.locationExtractableCount, c.extractableCount);
    EXPECT_EQ(mIndexer->mProgress.itemsNextPhase, c.nextPhase);
    EXPECT_EQ(mIndexer->mProgress.itemsDone, c.itemsDone);
    EXPECT_EQ(mIndexer->mProgress.lastCrawled, path);
    const std::vector<int32_t>& seen = mIndexer->mSeenDocuments;
    // A document expected here must be noted exactly once, so a second entry for it fails as well.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), before) == 1, c.seen && before != -1);
    // A document added while armed in the updates phase is met too.
    if (after != before && c.armed && c.phase == kPhaseUpdate) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), after), 1);
    }

    // The date line comes for each case, also when the file is unchanged and nothing follows it.
    // For the second case it is "/loc/case1.txt, modified on 14/11/2023 at 22:13:20 UTC". Trouble
    // lines are left out of the comparison.
    std::string lines = path;
    lines += ", " + kModifiedText + "\n";
    lines += Replace(c.lines, "{path}", path);
    EXPECT_EQ(WithoutTrouble(LogText().substr(logStart)), lines);
  }
}

// A changed file indexed by its name replaces its document; a periodic commit that falls on
// the replacement saves the new document without the old one, so that an indexer killed
// before the next commit does not leave the file in the index twice.
TEST_F(FileRefHandlerTest, APeriodicCommitSavesTheReplacementWithoutTheOldDocument) {
  StartStep(kPhaseUpdate, 202);
  const std::string path = "/loc/changed.txt";
  const int32_t old = Existing(path, true);
  // The old document has to be on disk first; otherwise its absence from the committed index would
  // prove nothing.
  mEngine->CommitIndex(0);
  CrawlerMessages::FileReference file = Report(path);
  file.size = kSize + 1;
  file.extractable = false;
  mIndexer->mNextCommitTime = 0;  // due
  Handle(file);
  // The time has moved on from 0, so the due commit was taken up while the file was handled.
  EXPECT_GT(mIndexer->mNextCommitTime, 0);
  const std::vector<int32_t> ids = Ids(path);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_NE(ids[0], old);
  kestrun_test::OpenOptions readOnly;
  readOnly.writable = false;
  readOnly.createIfMissing = false;
  // A second engine, opened read-only on the same folder, sees what was committed and not the
  // pending changes of mEngine. Looking through mEngine would show the replacement even without a
  // commit.
  const std::unique_ptr<Kestrun> committed =
      kestrun_test::OpenEngine(IndexPath(), *mIndexer, readOnly);
  EXPECT_TRUE(committed->DocumentExists(ids[0]));
  EXPECT_FALSE(committed->DocumentExists(old));
}

TEST_F(FileRefHandlerTest, ANameOnlyDocumentCarriesTheReportsMetadata) {
  StartStep(kPhaseUpdate, 202);
  CrawlerMessages::FileReference file = Report("/loc/Annual/MyReport.key");
  file.extractable = false;
  file.keywords = "kwalpha";
  file.otherMetadata = "othergamma";
  file.spotlightAttributes = "spotdelta";
  file.tags = "tagbeta";
  Handle(file);
  const std::vector<int32_t> ids = Ids(file.path);
  ASSERT_EQ(ids.size(), 1u);
  std::vector<std::u16string> fields;
  {
    Kestrun::Impl& state = mEngine->Internals();
    // Internal state is read under the engine's mutex. The fields are copied out, so the lock can
    // end with this block.
    StMutexLocker lock(&state.mutex);
    fields = state.ReadStoredFields(ids[0], false);
  }
  ASSERT_EQ(fields.size(), size_t(Kestrun::kFieldCount));
  const std::u16string separator(Indexer::kMetadataSeparator);
  EXPECT_EQ(fields[Kestrun::kFieldContent], u"");
  // The file name is indexed as it is and once more without its extension and split where a
  // capital follows a small letter, so "MyReport.key" also gives "My Report".
  EXPECT_EQ(fields[Kestrun::kFieldFileName], u"MyReport.key" + separator + u"My Report");
  EXPECT_EQ(fields[Kestrun::kFieldParentFolder], u"Annual");
  EXPECT_EQ(fields[Kestrun::kFieldKeywords], u"kwalpha");
  EXPECT_EQ(fields[Kestrun::kFieldOtherMetadata], u"othergamma");
  EXPECT_EQ(fields[Kestrun::kFieldSpotlightAttributes], u"spotdelta");
  EXPECT_EQ(fields[Kestrun::kFieldTags], u"tagbeta");
  EXPECT_EQ(fields[Kestrun::kFieldTitle], u"");
}

TEST_F(FileRefHandlerTest, AnAttributeDateChangeCountsUnlessTheIndexIgnoresIt) {
  // Each round has its own path, so the second does not find the document of the first.
  for (const bool ignoreAttributes : {false, true}) {
    SCOPED_TRACE(ignoreAttributes ? "ignored" : "counted");
    const std::string path = ignoreAttributes ? "/loc/ignored.txt" : "/loc/counted.txt";
    StartStep(kPhaseUpdate, 202);
    mIndexer->mIgnoreAttributesModificationDate = ignoreAttributes;
    const int32_t id = Existing(path, false);
    CrawlerMessages::FileReference file = Report(path);
    file.extractable = false;
    // Nothing but the attribute date differs, by a minute. As the file is not extractable and has
    // no stored contents, a counted change rewrites the dates and queues nothing.
    file.attribDate = kAttributes + 60;
    Handle(file);
    // Counted: the dates are rewritten in place; ignored: the document is unchanged.
    ASSERT_EQ(Ids(path), std::vector<int32_t>{id});
    EXPECT_EQ(Stored(id).attributes, ignoreAttributes ? kAttributes : kAttributes + 60);
  }
}

TEST_F(FileRefHandlerTest, DroppedReportsMoveNothing) {
  struct DropCase {
    std::string name;
    std::string missingChild;  // left out of the element; "" none
    std::string badSize;       // the Size child's text instead; "" keeps it
    bool aborted = false;
    bool diskFull = false;
  };
  const std::vector<DropCase> cases = {
      {"no Size", "Size", "", false, false},
      {"no Path", "Path", "", false, false},
      {"no ModifDate", "ModifDate", "", false, false},
      {"Size not a number", "", "many", false, false},
      {"negative Size", "", "-1", false, false},
      {"crawl aborted", "", "", true, false},
      {"disk short", "", "", false, true},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/loc/dropped.txt";
    StartStep(kPhaseUpdate, 202);
    // StartStep leaves this empty, so a known path is put in to show that a dropped report does
    // not touch it.
    mIndexer->mProgress.lastCrawled = "/loc/before.txt";
    mIndexer->mCrawl.aborted = c.aborted;
    mIndexer->mDiskFull = c.diskFull;
    mIndexer->mLastDiskCheck = CDateTime::CurrentSeconds();  // answered from the last check
    const size_t logStart = LogText().size();
    XMLTree element = CrawlerMessages::Build(Report(path));
    if (!c.missingChild.empty()) {
      // Had the child not been there to delete, the report would be complete and the case would
      // test nothing.
      ASSERT_TRUE(XMLHelper::Delete(element.get(), c.missingChild.c_str()));
    }
    if (!c.badSize.empty()) XMLHelper::SetString(element.get(), "Size", c.badSize);
    Handle(element.get());
    // StartStep does not reset this flag, so it is cleared here for the cases that follow.
    mIndexer->mDiskFull = false;

    EXPECT_TRUE(Ids(path).empty());
    EXPECT_TRUE(mIndexer->mExtractionQueue.empty());
    EXPECT_TRUE(TakeExtracts().empty());
    EXPECT_EQ(mIndexer->mProgress.locationItemCount, 0);
    EXPECT_EQ(mIndexer->mProgress.locationExtractableCount, 0);
    EXPECT_EQ(mIndexer->mProgress.itemsDone, 0);
    EXPECT_EQ(mIndexer->mProgress.lastCrawled, "/loc/before.txt");
    // Not even the date line is written, so a report is dropped before its file is logged.
    EXPECT_EQ(LogText().substr(logStart), "");
  }
}

TEST_F(FileRefHandlerTest, AnUnreadableStoredRecordFailsTheFile) {
  // Records of an encrypted index authenticate: a damaged one cannot be read.
  mIndexer->mEngine = nullptr;
  // The indexer's pointer was cleared first, so it never points to a closed engine while the
  // encrypted index takes its place.
  mEngine.reset();
  kestrun_test::OpenOptions options;
  options.password = "secret";
  mEngine = kestrun_test::OpenEngine(mTemp / "Encrypted.ksindex", *mIndexer, options);
  mIndexer->mEngine = mEngine.get();
  StartStep(kPhaseUpdate, 202);
  const std::string path = "/loc/damaged.txt";
  const int32_t id = Existing(path, true);
  {
    Kestrun::Impl& state = mEngine->Internals();
    StMutexLocker lock(&state.mutex);
    Xapian::Document document = state.StoredDocument(id);
    std::string value = document.get_value(kestrun::kSlotDocData);
    // One flipped bit in the middle keeps the length and is enough for authentication to fail.
    // Reading, changing and writing back happen under one lock.
    value[value.size() / 2] ^= 1;
    document.add_value(kestrun::kSlotDocData, value);
    state.ReplaceStoredDocument(id, document);
  }
  CrawlerMessages::FileReference file = Report(path);
  file.extractable = false;
  file.size = kSize + 1;
  EXPECT_EQ(kestrun_test::KestWhat([&] { Handle(file); }), Kestrun::kKestCorruptRecord);
  // The file was not handled to its end.
  EXPECT_TRUE(mEngine->DocumentExists(id));
  EXPECT_EQ(mIndexer->mProgress.itemsDone, 0);
  EXPECT_EQ(mIndexer->mProgress.lastCrawled, "");
  EXPECT_TRUE(mIndexer->mExtractionQueue.empty());
}

TEST_F(FileRefHandlerTest, TheQueuingLineIsTimedWhenOnlyTheExtractionQueueIsLogged) {
  StartStep(kPhaseUpdate, 202);
  Indexer::DocExtraction earlier;
  earlier.path = "/loc/earlier.txt";
  // An entry ahead of the file makes its position 1, as positions count from 0.
  mIndexer->mExtractionQueue.push_back(std::move(earlier));
  mIndexer->mLog->SetCategory(indexer_log::kExtractionQueue);
  const size_t logStart = LogText().size();
  Handle(Report("/loc/later.txt"));
  const std::string log = LogText().substr(logStart);
  // One line, behind a time stamp.
  const std::string line = "  queuing document extraction /loc/later.txt (position 1)\n";
  // Guards the subtraction below, which is unsigned and would wrap if the log were shorter than
  // the line. Being longer also leaves room for the stamp in front.
  ASSERT_GT(log.size(), line.size());
  EXPECT_EQ(log.substr(log.size() - line.size()), line);
  // The first line break is the last character, so there is exactly one line and the file's date
  // line is absent.
  EXPECT_EQ(log.find('\n'), log.size() - 1);
  EXPECT_NE(log.substr(0, 4), "  qu");
  EXPECT_EQ(mIndexer->mExtractionQueue.size(), 2u);
}

// A crawl resumed after its crawler died reports again a file whose extraction is still
// out: that one delivers its contents, and no second command or queue entry is made, also
// once the crawler's death has emptied the queue.
TEST_F(FileRefHandlerTest, AFileWhoseExtractionIsStillOutIsNotQueuedTwice) {
  StartStep(kPhaseUpdate, 202);
  Handle(Report("/loc/slow.txt"));
  Handle(Report("/loc/next.txt"));
  // Taking the commands plays the extractors: they have the files, but no outcome has come back
  // yet.
  ASSERT_EQ(TakeExtracts().size(), 2u);
  Handle(Report("/loc/slow.txt"));
  EXPECT_TRUE(TakeExtracts().empty());
  ASSERT_EQ(mIndexer->mExtractionQueue.size(), 2u);
  EXPECT_EQ(mIndexer->mExtractionQueue[0].path, "/loc/slow.txt");
  EXPECT_EQ(mIndexer->mExtractionQueue[1].path, "/loc/next.txt");

  // Stands for the crawler's death: the queue is emptied while the note of extractions still out
  // remains. The next report therefore makes a queue entry again, but no command.
  mIndexer->mExtractionQueue.clear();
  Handle(Report("/loc/slow.txt"));
  EXPECT_TRUE(TakeExtracts().empty());
  ASSERT_EQ(mIndexer->mExtractionQueue.size(), 1u);
  // Once its outcome has come, the file is sent again when a crawl meets it.
  XMLTree none(XMLHelper::AddElement(nullptr, "NoExtraction"));
  // Without a child name, the path becomes the text of the element itself.
  XMLHelper::SetString(none.get(), nullptr, "/loc/slow.txt");
  mIndexer->HandleNoExtraction(none.get());
  EXPECT_TRUE(mIndexer->mExtractionQueue.empty());
  Handle(Report("/loc/slow.txt"));
  EXPECT_EQ(TakeExtracts().size(), 1u);
}

TEST_F(FileRefHandlerTest, WithoutAnExtractorProgramFilesAreIndexedByNameAndThatIsLoggedOnce) {
  const std::string missing = mTemp / "no-extractor";
  mIndexer->mExtractors.path = U16(missing);
  StartStep(kPhaseUpdate, 202);
  const size_t logStart = LogText().size();
  // Two files are needed: the second shows that the notice is not repeated and that the file is
  // still indexed by name.
  for (const std::string& path : {std::string("/loc/one.pdf"), std::string("/loc/two.pdf")}) {
    Handle(Report(path));
    EXPECT_EQ(Ids(path).size(), 1u) << path;
  }
  EXPECT_TRUE(mIndexer->mExtractionQueue.empty());
  EXPECT_TRUE(TakeExtracts().empty());
  EXPECT_EQ(mIndexer->mProgress.locationItemCount, 2);
  // The reports say extractable, but without a program the files are not counted as such.
  EXPECT_EQ(mIndexer->mProgress.locationExtractableCount, 0);
  const std::string log = LogText().substr(logStart);
  const std::string notice =
      "No usable extractor program (" + missing + "): file contents are not indexed";
  const size_t first = log.find(notice);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(notice, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("/loc/two.pdf, " + kModifiedText + "\n  new document, indexing name\n"),
            std::string::npos)
      << log;
}

}  // namespace
