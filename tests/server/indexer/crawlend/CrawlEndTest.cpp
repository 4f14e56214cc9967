// The end of a location crawl on a real index: the pruning of the documents an update did
// not meet (whole index, below one path, committed), what an aborted crawl still does, the
// protection of a location that delivered nothing, the contents phase of a first indexing,
// the location's statistics and last indexed file types, the update's stop dates, a commit
// on a full disk, and a failure part-way that must not stall the queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "foundation/CrawlerMessages.h"
#include "indexer/IndexSettingsXML.h"
#include "indexer/IndexerLogBits.h"
#include "runtime/CDateTime.h"
#include "server/indexer/config/ConfigTestSupport.h"
#include "support/SmallFileSystem.h"
#include "support/UnprivilegedUser.h"

namespace {

using namespace config_test;
using X = std::vector<std::string>;
using Ids = std::vector<int32_t>;

class CrawlEndTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    AttachLog();
    mIndexer->mLog->SetCategory(indexer_log::kPhases);
    mData = mTemp / "data";
    KsCreateFolder(mData);
    OpenIndex(IndexPath());
  }

  // A new engine on the package at path, with the indexer as its comparison callback (the
  // lookups below a path need it), lent to the indexer.
  void OpenIndex(const std::string& path) {
    mIndexer->mEngine = nullptr;
    mEngine.reset();
    mEngine = kestrun_test::OpenEngine(path, *mIndexer);
    int32_t major = 0, minor = 0;
    mEngine->GetIndexVersion(major, minor);
    mIndexer->mIndexVersionMajor = uint32_t(major);
    mIndexer->mIndexVersionMinor = uint32_t(minor);
    mIndexer->mIndexPath = path;
    mIndexer->mEngine = mEngine.get();
  }

  // A document of the file at path (under the data folder unless absolute), uncommitted.
  int32_t AddDoc(const std::string& path) {
    const std::string full = path[0] == '/' ? path : mData + "/" + path;
    Indexer::DocData record;
    mIndexer->AllocDocData(full.c_str(), "", "", 0, 0, 0, 0, 0, 0, false, true, "", "", 0, "",
                           record);
    const int32_t id = kestrun_test::Add(*mEngine, {"words", "name"}, record.bytes);
    EXPECT_GT(id, 0) << full;
    return id;
  }

  // A location step of the folder at path (under the data folder) in phase.
  CrawlerQueueElem DataStep(const std::string& path, int32_t phase, int32_t flags = 15) {
    return Step(mData + "/" + path, phase, flags);
  }

  // The crawl of the queue's head has just ended as the crawler-done result leaves it:
  // running, done, its status, items counted. Logged looks at what the log gets after it.
  void CrawlEnded(std::deque<CrawlerQueueElem> queue, int32_t items = 1) {
    mLogMark = LogText().size();
    mIndexer->mCrawl.startTime = CDateTime::CurrentSeconds();
    mIndexer->mCrawlerQueue = std::move(queue);
    mIndexer->mCrawl.running = true;
    mIndexer->mCrawl.done = true;
    mIndexer->mStatus = 202;
    mIndexer->mProgress.locationItemCount = items;
    mIndexer->mProgress.locationExtractableCount = items;
  }

  // An update under way: the start marker armed pruning, these were met.
  void UpdateMet(const Ids& seen) {
    mIndexer->mPruneArmed = true;
    mIndexer->mKeepOrphans = false;
    mIndexer->mSeenDocuments = seen;
  }

  // Which of ids are active documents, in the engine lent to the indexer.
  Ids Active(const Ids& ids) const {
    Ids active;
    for (int32_t id : ids) {
      if (mEngine->DocumentExists(id)) active.push_back(id);
    }
    return active;
  }

  // Whether the document is in the package as a reader opening it now finds it.
  bool Durable(int32_t id) const {
    kestrun_test::PathComparator paths;
    kestrun_test::OpenOptions readOnly;
    readOnly.writable = false;
    readOnly.createIfMissing = false;
    return kestrun_test::OpenEngine(mIndexer->mIndexPath, paths, readOnly)->DocumentExists(id);
  }

  bool Logged(const std::string& line) const {
    return LogText().find(line, mLogMark) != std::string::npos;
  }

  std::string mData;
  size_t mLogMark = 0;
};

TEST_F(CrawlEndTest, TheEndMarkerRemovesWhatTheUpdateDidNotMeetAndCommitsIt) {
  struct Case {
    const char* name;
    const char* markerPath;  // under the data folder; null for a full update
    X paths;                 // the documents of the index
    X seen;                  // met by the update, in this order (duplicates too)
    X removed;
    const char* line;  // what the log says
  };
  const Case cases[] = {
      {"full update",
       nullptr,
       {"A/1", "A/2", "A/3", "B/x", "/elsewhere/y", "old"},
       {"A/2", "A/1", "B/x", "A/2", "old"},  // "old" is removed already
       {"A/3", "/elsewhere/y"},
       "Removing 2 orphan documents (numberOfDocs=6, numberOfDeletedDocs=1, existantDocs=3 ( + 2 "
       "redundantly crawled))...\n"},
      {"single path",
       "A",
       {"A", "A/1", "A/2", "A/3", "A/4", "A/5", "A/s/6", "A/s/7", "A/s/8", "A/9", "Ab", "B/x",
        "old"},
       {"A", "A/1", "A/2", "A/4", "A/s/6", "A/s/8", "A/9", "A/1", "old"},
       {"A/3", "A/5", "A/s/7"},
       "partial update; indexedAtPath=10, currentlyAtPath=7 ( + 2 redundantly crawled))...\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = mTemp / ("I" + std::to_string(n++) + ".ksindex");
    OpenIndex(package);
    std::map<std::string, int32_t> ids;
    Ids all;
    for (const std::string& path : c.paths) all.push_back(ids[path] = AddDoc(path));
    mEngine->RemoveDocument(ids["old"]);
    mEngine->CommitIndex(0);
    Ids seen;
    for (const std::string& path : c.seen) seen.push_back(ids[path]);
    Ids removed, kept;
    for (const std::string& path : c.paths) {
      if (path == "old") continue;
      const bool gone = std::find(c.removed.begin(), c.removed.end(), path) != c.removed.end();
      (gone ? removed : kept).push_back(ids[path]);
    }

    CrawlerQueueElem end = EndMarker();
    if (c.markerPath) end.markerPath = U16(mData + "/" + c.markerPath);
    CrawlEnded({DataStep(c.markerPath ? c.markerPath : "", 0, c.markerPath ? 0 : 15), end});
    UpdateMet(seen);
    mIndexer->mOrphanFilesNotPruned = true;
    mIndexer->TerminateCrawlerSession();

    EXPECT_EQ(Active(all), kept);
    EXPECT_TRUE(mIndexer->mCrawlerQueue.empty());
    EXPECT_FALSE(mIndexer->mPruneArmed);
    EXPECT_TRUE(mIndexer->mSeenDocuments.empty());
    EXPECT_FALSE(mIndexer->mOrphanFilesNotPruned);
    EXPECT_EQ(mIndexer->mProgress.itemsDone, 0);
    EXPECT_TRUE(Logged(c.line)) << LogText();
    if (c.markerPath) {
      EXPECT_TRUE(Logged("Removing 3 orphan documents in " + mData + "/A (")) << LogText();
    }
    EXPECT_TRUE(Logged("...done!\n"));
    // Durable: a reader of the package sees the orphans gone without any further commit.
    for (int32_t id : removed) EXPECT_FALSE(Durable(id)) << id;
    for (int32_t id : kept) EXPECT_TRUE(Durable(id)) << id;
  }
}

TEST_F(CrawlEndTest, AnAbortedCrawlIsNeitherCountedNorFollowedAndItsUpdatePrunesNothing) {
  struct Case {
    const char* name;
    bool headAborted;  // the whole queue was aborted: what the crawl indexed is not committed
    bool committed;
  };
  const Case cases[] = {
      {"the whole queue aborted", true, false},
      {"only this location aborted", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t orphan = AddDoc("gone");
    mEngine->CommitIndex(0);
    const int32_t pending = AddDoc("A/new");
    CrawlerQueueElem step = DataStep("A", kPhaseFileNames);
    step.location.FileTypes = 0x401;  // would owe a contents phase
    step.location.LastIndexedFileTypes = 0x1;
    step.aborted = c.headAborted;
    mIndexer->mSettings.IndexedLocations = {step.location};
    mIndexer->mIndexInfos.clear();
    CrawlEnded({step, EndMarker()}, 4);
    UpdateMet({pending});
    mIndexer->mCrawl.aborted = true;
    mIndexer->TerminateCrawlerSession();

    EXPECT_EQ(Durable(pending), c.committed);
    EXPECT_EQ(Logged("Committing...\n"), c.committed);
    EXPECT_TRUE(mIndexer->mCrawlerQueue.empty());  // no contents phase
    EXPECT_FALSE(mIndexer->mCrawl.aborted);
    EXPECT_FALSE(mIndexer->mPruneArmed);
    EXPECT_EQ(Active({orphan, pending}), (Ids{orphan, pending}));
    EXPECT_FALSE(mIndexer->mOrphanFilesNotPruned);
    ASSERT_EQ(mIndexer->mIndexInfos.size(), 1u);  // an entry, but no counts
    EXPECT_EQ(mIndexer->mIndexInfos[0].NumberOfItems, -1);
    EXPECT_EQ(mIndexer->mIndexInfos[0].NumberOfExtractable, -1);
    EXPECT_EQ(mIndexer->mSettings.IndexedLocations[0].LastIndexedFileTypes, 0x401u);
    mEngine->CommitIndex(0);
  }
}

TEST_F(CrawlEndTest, ALocationThatDeliveredNothingKeepsItsDocuments) {
  enum Kind { kMissing, kEmptyFolder, kLink, kDiskImage };
  struct Case {
    const char* name;
    Kind kind;
    int32_t flags;
    bool singlePathMarker;  // the end marker prunes below the location's path only
    bool locationKept;      // the location's documents stay
    bool orphanRemoved;     // the unmet document elsewhere goes
    bool notPruned;         // OrphanFilesNotPruned afterwards
  };
  const Case cases[] = {
      {"folder deleted", kMissing, 15, false, true, true, false},
      {"empty folder", kEmptyFolder, 15, false, true, true, false},
      // Not a whole location's crawl: its emptiness says the documents are gone.
      {"folder deleted, single path", kMissing, 0, false, false, true, false},
      // Pruned below the path only: what lies elsewhere is no business of this update.
      {"single-path update of it", kMissing, 15, true, false, false, false},
      // An alias or a disk image may hide documents anywhere: nothing at all is removed.
      {"alias", kLink, 15, false, true, false, true},
      {"disk image", kDiskImage, 15, false, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "L" + std::to_string(n++) + (c.kind == kDiskImage ? ".dmg" : "");
    const std::string path = mData + "/" + name;
    if (c.kind == kEmptyFolder) KsCreateFolder(path);
    if (c.kind == kLink) {
      ASSERT_EQ(::symlink((mData + "/nowhere").c_str(), path.c_str()), 0);
    }
    if (c.kind == kDiskImage) std::ofstream(path) << "image";
    const Ids location = {AddDoc(name), AddDoc(name + "/a"), AddDoc(name + "/b/c")};
    const int32_t met = AddDoc("/elsewhere/met");
    const int32_t orphan = AddDoc("/elsewhere/orphan");
    mEngine->CommitIndex(0);

    CrawlerQueueElem end = EndMarker();
    if (c.singlePathMarker) end.markerPath = U16(path);
    CrawlEnded({DataStep(name, kPhaseUpdate, c.flags), end}, 0);
    UpdateMet({met});
    mIndexer->TerminateCrawlerSession();

    EXPECT_EQ(Active(location), c.locationKept ? location : Ids{});
    EXPECT_EQ(Active({met, orphan}), c.orphanRemoved ? Ids{met} : (Ids{met, orphan}));
    EXPECT_EQ(mIndexer->mOrphanFilesNotPruned, c.notPruned);
    EXPECT_FALSE(mIndexer->mPruneArmed);
    EXPECT_TRUE(mIndexer->mCrawlerQueue.empty());
  }
}

TEST_F(CrawlEndTest, ANamesPhaseOfContentTypesIsFollowedByItsContentsPhase) {
  struct Case {
    int32_t phase;
    uint32_t fileTypes;
    bool contentsQueued;
  };
  const Case cases[] = {
      {kPhaseFileNames, 0x401, true},     {kPhaseFileNames, 0x400, false},
      {kPhaseFileNames, 0x80000, true},  // the highest type bit that has contents
      {kPhaseFileNames, 0x100000, false}, {kPhaseFileNames, 0, false},
      {kPhaseUpdate, 0x401, false},       {kPhaseFileContents, 0x401, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.phase) + " " + std::to_string(c.fileTypes));
    CrawlerQueueElem step = DataStep("A", c.phase);
    step.location.FileTypes = c.fileTypes;
    step.resumePath = u"/data/A/m";
    step.resumeProgress = 12;
    step.resetProgress = true;
    CrawlEnded({step, DataStep("B", kPhaseFileNames)});
    mIndexer->TerminateCrawlerSession();

    const X expected = c.contentsQueued ? X{mData + "/B:1", mData + "/A:2"} : X{mData + "/B:1"};
    EXPECT_EQ(Describe(mIndexer->mCrawlerQueue), expected);
    if (!c.contentsQueued) continue;
    const CrawlerQueueElem& contents = mIndexer->mCrawlerQueue.back();
    EXPECT_TRUE(contents.resumePath.empty());
    EXPECT_EQ(contents.resumeProgress, 0);
    EXPECT_EQ(contents.pathFlags, 15);
    EXPECT_TRUE(contents.resetProgress);
    EXPECT_EQ(contents.location.FileTypes, c.fileTypes);
    // Saved, so that a restart still owes it.
    EXPECT_NE(ReadText(ConfigPath()).find("<Phase>2</Phase>"), std::string::npos);
  }
}

TEST_F(CrawlEndTest, TheLocationsCountsAndLastIndexedFileTypes) {
  struct Case {
    int32_t phase;
    int32_t items, extractable;  // afterwards, from 5 and 6 before
  };
  const Case cases[] = {{kPhaseUpdate, 9, 3}, {kPhaseFileNames, 9, 3}, {kPhaseFileContents, 5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    CrawlerQueueElem step = DataStep("A", c.phase);
    step.location.FileTypes = 0x400;
    std::u16string signature;
    IndexSettingsXML::GetLocationSignatures(step.location, signature);
    IndexInfo before;
    before.Signature = signature;
    before.NumberOfItems = 5;
    before.NumberOfExtractable = 6;
    mIndexer->mIndexInfos = {IndexInfo{u"other", 1, 1}, before};
    // The first settings location of the same signature takes the types it was crawled for.
    IndexedLocation other = Custom(mData + "/Z");
    IndexedLocation same = step.location;
    same.FileTypes = 0x8;
    same.LastIndexedFileTypes = 0x2;
    IndexedLocation second = same;
    second.FileTypes = 0x10;
    mIndexer->mSettings.IndexedLocations = {other, same, second};
    CrawlEnded({step});
    mIndexer->mProgress.locationItemCount = 9;
    mIndexer->mProgress.locationExtractableCount = 3;
    mIndexer->TerminateCrawlerSession();

    ASSERT_EQ(mIndexer->mIndexInfos.size(), 2u);
    EXPECT_EQ(mIndexer->mIndexInfos[1].NumberOfItems, c.items);
    EXPECT_EQ(mIndexer->mIndexInfos[1].NumberOfExtractable, c.extractable);
    EXPECT_EQ(mIndexer->mIndexInfos[0].NumberOfItems, 1);
    const std::vector<IndexedLocation>& locations = mIndexer->mSettings.IndexedLocations;
    EXPECT_EQ(locations[0].LastIndexedFileTypes, other.LastIndexedFileTypes);
    EXPECT_EQ(locations[1].LastIndexedFileTypes, 0x8u);
    EXPECT_EQ(locations[2].LastIndexedFileTypes, 0x2u);
    EXPECT_EQ(mIndexer->mStatus, 100);
    EXPECT_FALSE(mIndexer->mCrawl.running);
    EXPECT_TRUE(Logged(": " + mData + "/A (fileTypes=0x00000008, lastFileTypes=0x00000002)\n"))
        << LogText();
  }

  // A location without statistics gets its entry.
  mIndexer->mIndexInfos.clear();
  CrawlEnded({DataStep("New", kPhaseUpdate)}, 4);
  mIndexer->TerminateCrawlerSession();
  ASSERT_EQ(mIndexer->mIndexInfos.size(), 1u);
  EXPECT_EQ(mIndexer->mIndexInfos[0].NumberOfItems, 4);
  EXPECT_TRUE(Logged("Indexing + commit done for location  in 00:00:"));
}

TEST_F(CrawlEndTest, TheQueueRunningEmptyStampsTheStopDates) {
  struct Case {
    const char* name;
    std::deque<CrawlerQueueElem> queue;
    int64_t firstStop, lastStop;  // before; 0 afterwards: now
    int64_t firstAfter, lastAfter;
  };
  const Case cases[] = {
      {"first update", {Step("/data/A", 0)}, 0, 0, 0, 0},
      {"a later one", {Step("/data/A", 0), EndMarker()}, 1000, 2000, 1000, 0},
      {"steps still queued", {Step("/data/A", 0), Step("/data/B", 0)}, 1000, 2000, 1000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mIndexer->mUpdates.firstStop = c.firstStop;
    mIndexer->mUpdates.lastStop = c.lastStop;
    CrawlEnded(c.queue);
    const int64_t before = CDateTime::CurrentSeconds();
    mIndexer->TerminateCrawlerSession();
    const int64_t after = CDateTime::CurrentSeconds();
    for (auto [value, expected] : {std::pair{mIndexer->mUpdates.firstStop, c.firstAfter},
                                   std::pair{mIndexer->mUpdates.lastStop, c.lastAfter}}) {
      if (expected != 0) {
        EXPECT_EQ(value, expected);
      } else {
        EXPECT_GE(value, before);
        EXPECT_LE(value, after);
      }
    }
  }
}

// A failure while a crawl ends (here the engine's commit) leaves the queue going on with
// its next step; what the update met is no longer sure, so it prunes nothing.
TEST_F(CrawlEndTest, AFailurePartWayRemovesTheStepAndTheQueueGoesOn) {
  struct Case {
    const char* name;
    int failingCommit;  // 1 the crawl's, 2 the orphan removal's
  };
  for (const Case& c : {Case{"the crawl's commit", 1}, Case{"the removal's commit", 2}}) {
    SCOPED_TRACE(c.name);
    const int32_t orphan = AddDoc("orphan");
    mEngine->CommitIndex(0);
    int commits = 0;
    mEngine->Internals().beforeCommit = [&commits, &c] {
      if (++commits == c.failingCommit) throw Xapian::DatabaseError("Error writing block", EIO);
    };
    AddDoc("A/new");  // what the crawl indexed
    CrawlEnded({DataStep("A", 0), EndMarker(), DataStep("B", 0)});
    UpdateMet({});
    IndexerAction::Action action;
    action.kind = IndexerAction::kActionCrawlerResult;
    action.node.reset(XMLHelper::AddElement(nullptr, "CrawlingDone"));
    std::string name;
    EXPECT_NO_THROW(mIndexer->HandleCrawlerResult(action, name));
    mEngine->Internals().beforeCommit = nullptr;

    EXPECT_TRUE(Logged("Indexer::TerminateCrawlerSession")) << LogText();
    EXPECT_EQ(Describe(mIndexer->mCrawlerQueue), X{mData + "/B:0"});
    EXPECT_FALSE(mIndexer->mPruneArmed);
    // The next step has started.
    EXPECT_TRUE(mIndexer->mCrawl.running);
    EXPECT_EQ(mIndexer->mStatus, 202);
    EXPECT_EQ(DrainCrawlerCommands(), X{"StartCrawling"});
    // The failed commit of the removal brought the orphan back; the first never removed it.
    EXPECT_EQ(Active({orphan}), Ids{orphan});
    mIndexer->mCrawl.running = false;
    mIndexer->mStatus = 100;
  }
}

// A real full disk: a small memory file system holding the index, filled with ballast.
// Mounting needs root; skipped otherwise.
TEST_F(CrawlEndTest, ACommitOnAFullDiskKeepsTheStepAndPrunesNothing) {
  const test_support::SmallFileSystem small(mTemp / "disk", "4m");
  if (!small.Mounted()) GTEST_SKIP() << small.Why();
  const std::string& disk = small.Path();
  {
    OpenIndex(disk + "/I.ksindex");
    const int32_t orphan = AddDoc("orphan");
    mEngine->CommitIndex(0);
    for (int i = 0; i < 400; ++i) {
      std::string content;
      for (int w = 0; w < 400; ++w) content += "w" + std::to_string(i * 400 + w) + " ";
      kestrun_test::AddFile(*mEngine, mData + "/A/" + std::to_string(i), content);
    }
    const std::string block(size_t(64) * 1024, 'b');
    for (int i = 0;; ++i) {
      std::ofstream out(disk + "/ballast" + std::to_string(i), std::ios::binary);
      out.write(block.data(), std::streamsize(block.size()));
      out.flush();
      if (!out) break;
    }
    CrawlerQueueElem step = DataStep("A", kPhaseUpdate);
    step.resumePath = u"/data/A/m";
    step.resumeProgress = 30;
    CrawlEnded({step, EndMarker()}, 400);
    UpdateMet({});
    mIndexer->TerminateCrawlerSession();

    EXPECT_EQ(mIndexer->mStatus, 1);
    EXPECT_TRUE(mIndexer->mDiskFull);
    // Still queued, to be crawled again from its start.
    ASSERT_EQ(Describe(mIndexer->mCrawlerQueue), (X{mData + "/A:0", "E"}));
    EXPECT_TRUE(mIndexer->mCrawlerQueue.front().resumePath.empty());
    EXPECT_EQ(mIndexer->mCrawlerQueue.front().resumeProgress, 0);
    EXPECT_FALSE(mIndexer->mPruneArmed);
    EXPECT_FALSE(mIndexer->mCrawl.running);
    EXPECT_TRUE(mIndexer->mIndexInfos.empty());
    // The crawl had ended: no crawler is told to stop.
    EXPECT_TRUE(DrainCrawlerCommands().empty());
    EXPECT_TRUE(Logged("### Commit failed on a full disk; " + mData + "/A is crawled again"));

    // Room is back and the crawl has run again, meeting nothing: the update removes nothing.
    for (int i = 0; KsDeleteFile(disk + "/ballast" + std::to_string(i)); ++i) {
    }
    mIndexer->mDiskFull = false;
    mIndexer->mStatus = 100;
    CrawlEnded(mIndexer->mCrawlerQueue, 1);
    mIndexer->TerminateCrawlerSession();
    EXPECT_TRUE(mIndexer->mCrawlerQueue.empty());
    EXPECT_EQ(Active({orphan}), Ids{orphan});
    EXPECT_FALSE(mIndexer->mOrphanFilesNotPruned);
    mIndexer->mEngine = nullptr;
    mEngine.reset();
  }
}

}  // namespace
