// The "IndexStatus" element: its children by status, the time-remaining estimate, the
// blacklist and archive fields, the engine's figures, the progress log line, and the
// snapshot that connections copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ActionsTestSupport.h"
#include "engine/Kestrun.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "runtime/CDateTime.h"
#include "threads/CThread.h"

namespace {

using namespace actions_test;

// Checks the status element that DoGetStatus builds from the indexer's fields and, when mEngine is
// set, from the engine's figures. Building has side effects: it can clear the blacklist flag and
// write a progress line to the log. PrepareGetStatus publishes such an element as the snapshot,
// and CopyStatusNode gives connections their own copies. The caller owns each returned tree, so
// the tests wrap it in an XMLTree or free it. This list holds the children present in every
// status, in their order; progress fields come before them and upload fields after them.
const std::vector<std::string> kAlways = {"OrphanFilesNotPruned",
                                          "FirstUpdateDate",
                                          "LastUpdateDate",
                                          "DocumentCount",
                                          "IndexSizeKB",
                                          "IndexCompactSizeKB",
                                          "IndexContentsSizeKB",
                                          "IndexRawFilesSizeKB",
                                          "ArchiveStatus",
                                          "CompactStatus",
                                          "LastArchiveDate",
                                          "CurrentArchiveSizeKB",
                                          "MissingDiskSpaceForCompact",
                                          "SanityFlags",
                                          "PathsHavingPrivilegeError"};

// Joins two lists in order. The head is taken by value, so it can be extended and returned without
// changing the caller's list: Then({"Status", "Task"}, kAlways) gives 2 + 15 = 17 names.
std::vector<std::string> Then(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class StatusSnapshot : public IndexerFixture<PlainIndexer> {
 protected:
  // A status whose progress period started elapsed seconds before it was built; rebuilt when the
  // clock's second changed meanwhile, so that the elapsed time is exact.
  mxml_node_t* StatusAfter(int64_t elapsed, int32_t task = 0) {
    for (;;) {
      // The second is read before and after the build. If both readings agree, the build saw that
      // same second too: with a reading of 1000 and an elapsed time of 100, the period starts at
      // 900 and the status is computed at exactly 1000.
      const int64_t before = CDateTime::CurrentSeconds();
      indexer.mProgress.startTime = before - elapsed;
      mxml_node_t* status = indexer.DoGetStatus(task);
      if (CDateTime::CurrentSeconds() == before) return status;
      // The caller would have owned this tree, so a rejected one must be freed before the next
      // try.
      XMLHelper::FreeTree(status);
    }
  }

  // The base is the number of items already done when the phase began; the estimate leaves them
  // out. The start time is not set here, since StatusAfter sets it just before building.
  void Progress(int32_t status, int32_t done, int32_t total, int32_t base = 0) {
    indexer.mStatus = status;
    indexer.mProgress.itemsDone = done;
    indexer.mProgress.itemsTotal = total;
    indexer.mProgress.itemsDoneAtStart = base;
  }

  static int64_t Int64(mxml_node_t* node, const char* name) {
    // An unlikely start value, so that a missing element cannot be taken for a reported 0.
    int64_t value = -12345;
    EXPECT_TRUE(XMLHelper::GetInt64(node, name, value)) << name;
    return value;
  }
};

TEST_F(StatusSnapshot, ChildrenDependOnTheStatus) {
  struct ChildrenCase {
    const char* title;
    int32_t status;
    int32_t done;
    bool blacklistUpdated;
    std::vector<std::string> children;
  };
  // The names are compared as whole lists, so a surplus child or a changed order fails as well as
  // a missing one. Counts are set in every case, which shows that it is the status that hides
  // them: idle, disk full and committing have 40 items done and report none.
  const std::vector<ChildrenCase> cases = {
      {"idle never carries progress", 100, 40, false, Then({"Status", "Task"}, kAlways)},
      {"disk full", 1, 40, false, Then({"Status", "Task"}, kAlways)},
      {"idle reports a changed blacklist", 100, 40, true,
       Then({"Status", "Task", "BlacklistUpdated"}, kAlways)},
      {"crawling counts files and the next phase", 200, 40, true,
       Then({"Status", "Task", "ItemsDone", "ItemsNextPhase", "LastCrawled"}, kAlways)},
      {"indexing with an estimate", 201, 40, false,
       Then({"Status", "Task", "ItemsDone", "ItemsTotal", "TimeRemaining", "LastCrawled"},
            kAlways)},
      {"updating with nothing done has no estimate", 202, 0, false,
       Then({"Status", "Task", "ItemsDone", "ItemsTotal", "LastCrawled"}, kAlways)},
      {"committing", 203, 40, false, Then({"Status", "Task"}, kAlways)},
  };
  for (const ChildrenCase& c : cases) {
    SCOPED_TRACE(c.title);
    Progress(c.status, c.done, 100);
    indexer.mProgress.itemsNextPhase = 60;
    // Set in every case, because only an idle status clears the flag: the crawling case would
    // otherwise leave it set for the next one.
    indexer.mBlacklistUpdated = c.blacklistUpdated;
    // With 100 s elapsed and 40 of 100 items done, an estimate is possible. The updating case
    // lacks one only because it has nothing done.
    XMLTree status(StatusAfter(100));
    EXPECT_EQ(XMLHelper::GetElementName(status.get()), "IndexStatus");
    EXPECT_EQ(ChildNames(status.get()), c.children);
  }
}

TEST_F(StatusSnapshot, ProgressValues) {
  indexer.mProgress.lastCrawled = "/Users/ann/Projects/plan.key";
  indexer.mProgress.itemsNextPhase = 77;

  // The total is 0 while crawling; this phase reports the items collected for the next one in its
  // place.
  Progress(200, 12, 0);
  XMLTree crawling(StatusAfter(5, 1));
  EXPECT_EQ(Int64(crawling.get(), "Status"), 200);
  EXPECT_EQ(Int64(crawling.get(), "Task"), 1);
  EXPECT_EQ(Int64(crawling.get(), "ItemsDone"), 12);
  EXPECT_EQ(Int64(crawling.get(), "ItemsNextPhase"), 77);
  std::string crawled;
  EXPECT_TRUE(XMLHelper::GetString(crawling.get(), "LastCrawled", crawled));
  EXPECT_EQ(crawled, "/Users/ann/Projects/plan.key");

  Progress(202, 30, 90);
  // The task number is not derived from the status: it is passed to DoGetStatus and must come back
  // unchanged.
  XMLTree updating(StatusAfter(5, 2));
  EXPECT_EQ(Int64(updating.get(), "ItemsDone"), 30);
  EXPECT_EQ(Int64(updating.get(), "ItemsTotal"), 90);
  EXPECT_EQ(Int64(updating.get(), "Task"), 2);
}

TEST_F(StatusSnapshot, TimeRemainingEstimate) {
  struct EstimateCase {
    const char* title;
    int32_t done, total, base;
    int64_t elapsed;
    int64_t expected;  // -1: not reported
  };
  // The estimate is elapsed * left / done, with the base taken off both done and total. For 90 of
  // 140 with base 40 after 20 s, 50 items are done and 50 are left, which gives 20 s. Ten of 1000
  // after 5 s give 5 * 990 / 10 = 495. It is left out when nothing is done, the phase is empty or
  // the start lies in the future, and also while both less than 10 s have passed and less than 1 %
  // is done; reaching either limit exactly is enough.
  const std::vector<EstimateCase> cases = {
      {"half done in 100 s", 50, 100, 0, 100, 100},
      {"counted from the phase's first item", 90, 140, 40, 20, 20},
      {"nothing done yet", 0, 100, 0, 100, -1},
      {"all done", 100, 100, 0, 50, 0},
      {"more done than counted", 120, 100, 0, 50, 0},
      {"no items in the phase", 100, 100, 100, 50, -1},
      {"too early: under 10 s and under 1 %", 1, 1000, 0, 5, -1},
      {"early but 1 % done", 10, 1000, 0, 5, 495},
      {"after 10 s even under 1 %", 1, 1000, 0, 10, 9990},
      {"a phase start in the future gives no negative figure", 50, 100, 0, -100, -1},
  };
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.title);
    Progress(201, c.done, c.total, c.base);
    XMLTree status(StatusAfter(c.elapsed));
    int64_t remaining = -1;
    const bool reported = XMLHelper::GetInt64(status.get(), "TimeRemaining", remaining);
    // An estimate of 0 is a real value, reported when all is done or more than the total, so a
    // missing element must be kept apart from 0. That is what -1 stands for in the table.
    EXPECT_EQ(reported, c.expected >= 0);
    if (reported) {
      EXPECT_EQ(remaining, c.expected);
    }
  }
}

TEST_F(StatusSnapshot, TheBlacklistChangeIsReportedOnce) {
  indexer.mStatus = 100;
  indexer.mBlacklistUpdated = true;
  XMLTree first(indexer.DoGetStatus(0));
  bool updated = false;
  EXPECT_TRUE(XMLHelper::GetBool(first.get(), "BlacklistUpdated", updated));
  EXPECT_TRUE(updated);
  // Reporting the change clears the flag, so an idle status that is built uses the change up, and
  // the second one no longer has it.
  EXPECT_FALSE(indexer.mBlacklistUpdated);
  XMLTree second(indexer.DoGetStatus(0));
  EXPECT_EQ(XMLHelper::GetElement(second.get(), "BlacklistUpdated"), nullptr);

  // Reported only when idle: while crawling the change waits.
  indexer.mStatus = 200;
  indexer.mBlacklistUpdated = true;
  XMLTree crawling(indexer.DoGetStatus(0));
  EXPECT_EQ(XMLHelper::GetElement(crawling.get(), "BlacklistUpdated"), nullptr);
  // The flag must survive a status that does not report it, or a change made while crawling would
  // be lost before the indexer is idle again.
  EXPECT_TRUE(indexer.mBlacklistUpdated);
}

TEST_F(StatusSnapshot, ArchiveUploadFieldsOnlyWhenSet) {
  struct ArchiveCase {
    const char* title;
    int32_t status, errorKind, libcurlError;
    std::string description;
    int64_t done, total;
    std::vector<std::string> present;
  };
  // An upload field is written only if it is not 0 or empty, so a finished upload leaves just its
  // status. The byte counts 5000000000 and 8000000000 do not fit in 32 bits and would come back
  // wrong if they were cut anywhere on the way.
  const std::vector<ArchiveCase> cases = {
      {"nothing uploaded", 0, 0, 0, "", 0, 0, {}},
      {"failed",
       3,
       4,
       7,
       "Couldn't connect",
       0,
       0,
       {"ArchiveUploadStatus", "ArchiveUploaderErrorKind", "ArchiveUploaderLibcurlError",
        "ArchiveUploaderLibcurlErrorDescription"}},
      {"uploading",
       1,
       0,
       0,
       "",
       5000000000LL,
       8000000000LL,
       {"ArchiveUploadStatus", "ArchiveUploaderBytesDone", "ArchiveUploaderBytesTotal"}},
      {"done", 2, 0, 0, "", 0, 0, {"ArchiveUploadStatus"}},
  };
  for (const ArchiveCase& c : cases) {
    SCOPED_TRACE(c.title);
    indexer.mUpload.status = c.status;
    indexer.mUpload.failure.kind = c.errorKind;
    indexer.mUpload.failure.libcurlError = c.libcurlError;
    indexer.mUpload.failure.description = c.description;
    indexer.mUpload.bytesDone = c.done;
    indexer.mUpload.bytesTotal = c.total;
    XMLTree status(indexer.DoGetStatus(0));
    // The upload fields must come last, after the children that are present in every status. The
    // status at the start is idle, so no progress fields stand between.
    EXPECT_EQ(ChildNames(status.get()), Then(Then({"Status", "Task"}, kAlways), c.present));
    // A field is read only if the case sets it, since the reading helper treats a missing element
    // as a failure.
    if (c.status) {
      EXPECT_EQ(Int64(status.get(), "ArchiveUploadStatus"), c.status);
    }
    if (c.errorKind) {
      EXPECT_EQ(Int64(status.get(), "ArchiveUploaderErrorKind"), c.errorKind);
    }
    if (c.libcurlError) {
      EXPECT_EQ(Int64(status.get(), "ArchiveUploaderLibcurlError"), c.libcurlError);
    }
    if (!c.description.empty()) {
      std::string description;
      XMLHelper::GetString(status.get(), "ArchiveUploaderLibcurlErrorDescription", description);
      EXPECT_EQ(description, c.description);
    }
    if (c.done) {
      EXPECT_EQ(Int64(status.get(), "ArchiveUploaderBytesDone"), c.done);
    }
    if (c.total) {
      EXPECT_EQ(Int64(status.get(), "ArchiveUploaderBytesTotal"), c.total);
    }
  }
}

TEST_F(StatusSnapshot, IndexerValuesWithoutAnEngine) {
  indexer.mOrphanFilesNotPruned = true;
  indexer.mUpdates.firstStop = UtcSeconds(2025, 11, 2, 8, 30);
  // The odd 9 seconds show that a date keeps its seconds on the way through the XML text.
  indexer.mUpdates.lastStop = UtcSeconds(2026, 3, 1, 22, 5, 9);
  indexer.mPathsHavingPrivilegeError = {"/Users/ann/Library/Mail", "/private/var/db"};
  XMLTree status(indexer.DoGetStatus(0));

  bool orphans = false;
  EXPECT_TRUE(XMLHelper::GetBool(status.get(), "OrphanFilesNotPruned", orphans));
  EXPECT_TRUE(orphans);
  int64_t first = 0;
  int64_t last = 0;
  EXPECT_TRUE(XMLHelper::GetDateTime(status.get(), "FirstUpdateDate", first));
  EXPECT_TRUE(XMLHelper::GetDateTime(status.get(), "LastUpdateDate", last));
  EXPECT_EQ(first, UtcSeconds(2025, 11, 2, 8, 30));
  EXPECT_EQ(last, UtcSeconds(2026, 3, 1, 22, 5, 9));

  std::vector<std::string> paths;
  mxml_node_t* list = XMLHelper::GetElement(status.get(), "PathsHavingPrivilegeError");
  // The paths are elements with the same name, so the loop goes from twin to twin. With null as
  // the name, GetString reads the text of the element itself, not that of a child.
  for (mxml_node_t* path = XMLHelper::GetElement(list, "Path"); path;
       path = XMLHelper::GetNextTwinElement(path)) {
    std::string text;
    XMLHelper::GetString(path, nullptr, text);
    paths.push_back(text);
  }
  EXPECT_EQ(paths, indexer.mPathsHavingPrivilegeError);
  EXPECT_EQ(ChildNames(list), (std::vector<std::string>{"Path", "Path"}));

  // Before an index is open its figures read 0.
  for (const char* name :
       {"DocumentCount", "IndexSizeKB", "IndexCompactSizeKB", "IndexContentsSizeKB",
        "IndexRawFilesSizeKB", "ArchiveStatus", "CompactStatus", "CurrentArchiveSizeKB",
        "MissingDiskSpaceForCompact", "SanityFlags"}) {
    // The fields must be present with the value 0, not left out, so a reader finds the same
    // children before and after the index is opened.
    EXPECT_EQ(Int64(status.get(), name), 0) << name;
  }
}

TEST_F(StatusSnapshot, EngineFiguresOfAnOpenIndex) {
  auto engine = kestrun_test::OpenEngine(folders / "Docs.ksindex", indexer);
  for (const char* path : {"/d/a.txt", "/d/b.txt", "/d/c.txt"}) {
    ASSERT_GT(kestrun_test::AddFile(*engine, path, "alpha beta gamma delta"), 0);
  }
  // Committed before the removal, so that the removal is the only change still waiting when the
  // flags are read.
  engine->CommitIndex(0);
  ASSERT_TRUE(engine->RemoveDocument(kestrun_test::FindOne(*engine, "/d/b.txt")));
  // The indexer borrows the engine. The pointer is cleared before the engine is closed, and
  // nothing in between can leave the test early and keep it set.
  indexer.mEngine = engine.get();
  XMLTree status(indexer.DoGetStatus(0));
  KestrunInformation information;
  // Nothing changes the index between the status and this call, so the two sets of figures can be
  // compared directly.
  engine->GetInformation(information);
  indexer.mEngine = nullptr;
  engine->Close();

  EXPECT_EQ(Int64(status.get(), "DocumentCount"), 2) << "obsolete documents do not count";
  // Makes sure that the size in KB is not 0; otherwise the next comparison could pass with a
  // figure that was never filled in. Sizes are divided by 1024 and rounded down.
  EXPECT_GT(information.indexSize, 1024);
  EXPECT_EQ(Int64(status.get(), "IndexSizeKB"), information.indexSize / 1024);
  EXPECT_EQ(Int64(status.get(), "IndexContentsSizeKB"), information.contentsSize / 1024);
  // A removal waits for its commit: the ordinary state of an index being updated, no
  // warning for the administrator.
  EXPECT_EQ(information.sanityFlags, uint32_t(Kestrun::kSanityUncommittedChanges));
  EXPECT_EQ(Int64(status.get(), "SanityFlags"), 0);
  EXPECT_EQ(information.archiveStatus, Kestrun::kArchiveNone);
  EXPECT_EQ(Int64(status.get(), "ArchiveStatus"), 0) << "never archived: outdated";
}

// The administrators' application reads "ArchiveStatus" as 0 outdated, 1 waiting for the
// index flush, 2 waiting for a compaction, 3 in progress, 4 archived, 5 failed;
// "CompactStatus" as the reason background work waits (3 machine busy, 4 disk almost full,
// 5 on battery, 7 another index busy, anything else none); "SanityFlags" as bit 0
// maintenance required and bit 1 index limits reached. Every engine value, and one the
// engine does not have, is translated.
TEST_F(StatusSnapshot, EngineWordsAreTranslatedForTheAdministrators) {
  // 64 bits hold both the signed engine words, such as -1, and the unsigned flags, such as
  // 0x80000000, without loss. Each value is cast back to the type its translating function is
  // given.
  struct Word {
    int64_t engine;
    int64_t reported;
  };
  // Whatever is not running, done or failed counts as outdated: none, aborted, and values the
  // engine does not have, such as 99 and -1.
  const Word archive[] = {
      {Kestrun::kArchiveNone, 0},
      {Kestrun::kArchiveRunning, 3},
      {Kestrun::kArchiveDone, 4},
      {Kestrun::kArchiveFailed, 5},
      {Kestrun::kArchiveAborted, 0},
      {99, 0},
      {-1, 0},
  };
  for (const Word& w : archive) {
    EXPECT_EQ(Indexer::AdminArchiveStatus(int32_t(w.engine)), w.reported) << w.engine;
  }
  // Lack of space is the only compaction state that is a reason for waiting. A compaction that
  // runs, is done or has failed waits for nothing and gives 0.
  const Word compact[] = {
      {Kestrun::kCompactNone, 0},   {Kestrun::kCompactRunning, 0}, {Kestrun::kCompactDone, 0},
      {Kestrun::kCompactFailed, 0}, {Kestrun::kCompactNoSpace, 4}, {7, 0},
  };
  for (const Word& w : compact) {
    EXPECT_EQ(Indexer::AdminCompactPauseReason(int32_t(w.engine)), w.reported) << w.engine;
  }
  // Every combination of the engine's three flags, and a bit it does not define.
  const uint32_t uncommitted = Kestrun::kSanityUncommittedChanges;
  const uint32_t commitFailed = Kestrun::kSanityCommitFailed;
  const uint32_t unreadable = Kestrun::kSanityRecordsUnreadable;
  // A failed commit or unreadable records set bit 0, alone or together. Changes that are merely
  // uncommitted neither set it nor hide it, and an unknown bit is dropped, not passed on.
  const Word sanity[] = {
      {0, 0},
      {uncommitted, 0},
      {commitFailed, 1},
      {uncommitted | commitFailed, 1},
      {unreadable, 1},
      {uncommitted | unreadable, 1},
      {commitFailed | unreadable, 1},
      {uncommitted | commitFailed | unreadable, 1},
      {0x80000000u, 0},
  };
  for (const Word& w : sanity) {
    EXPECT_EQ(Indexer::AdminWarningFlags(uint32_t(w.engine)), w.reported) << w.engine;
  }
}

TEST_F(StatusSnapshot, AFinishedCompactionAndArchiveAsTheAdministratorsReadThem) {
  auto engine = kestrun_test::OpenEngine(folders / "Docs.ksindex", indexer);
  ASSERT_GT(kestrun_test::AddFile(*engine, "/d/a.txt", "alpha beta"), 0);
  engine->CommitIndex(0);
  engine->Compact();
  const std::string archive = folders / "Docs.ksarchive";
  engine->Archive(archive);
  KestrunInformation information;
  // The archive may still be running when Archive returns, so its state is polled, with 1000
  // pauses of 0.01 s as the limit. If the limit is reached the state is still running, and the
  // check after the loop ends the test.
  for (int i = 0; i < 1000; ++i) {  // at most 10 s
    engine->GetInformation(information);
    if (information.archiveStatus != Kestrun::kArchiveRunning) break;
    CThread::Sleep(0.01);
  }
  ASSERT_EQ(information.archiveStatus, Kestrun::kArchiveDone);
  ASSERT_EQ(information.compactStatus, Kestrun::kCompactDone);
  // The engine is lent to the indexer only after the ASSERT lines: they return from the test when
  // they fail, and the indexer would then keep a pointer to a destroyed engine.
  indexer.mEngine = engine.get();
  XMLTree status(indexer.DoGetStatus(0));
  indexer.mEngine = nullptr;
  engine->Close();

  EXPECT_EQ(Int64(status.get(), "ArchiveStatus"), 4) << "archived";
  EXPECT_EQ(Int64(status.get(), "CompactStatus"), 0) << "nothing waits";
  int64_t date = 0;
  EXPECT_TRUE(XMLHelper::GetDateTime(status.get(), "LastArchiveDate", date));
  EXPECT_EQ(date, information.lastArchiveDate);
}

TEST_F(StatusSnapshot, TheProgressLineNeedsItsLogCategory) {
  struct LineCase {
    const char* title;
    int32_t status, task, done, total;
    std::string line;
  };
  // Neighbouring cases differ in status, so every line is a new one and none is held back as a
  // repetition. Idle comes last because the indexer starts idle, and an idle status is logged only
  // after another one. Where the element would leave the estimate out, the line shows -1. Numbers
  // without a word appear as a question mark.
  const std::vector<LineCase> cases = {
      {"crawling", 200, 0, 12, 0, "Progress: status=crawling, task=none, count=12\n"},
      {"indexing", 201, 1, 50, 100,
       "Progress: status=indexing, task=sorting, 50 of 100, remaining 100 s, \n"},
      {"nothing done shows -1", 202, 0, 0, 100,
       "Progress: status=updating, task=none, 0 of 100, remaining -1 s, \n"},
      {"committing", 203, 2, 0, 0, "Progress: status=committing, task=committing\n"},
      {"disk full", 1, 0, 0, 0, "Progress: status=disk full, task=none\n"},
      {"disconnected", 0, 0, 0, 0, "Progress: status=disconnected, task=none\n"},
      {"unknown numbers", 7, 9, 0, 0, "Progress: status=?, task=?\n"},
      {"idle, after another status", 100, 0, 0, 0, "Progress: status=idle, task=none\n"},
  };
  // The first mask has every bit except 0x4, the second has only that bit. Together they show that
  // this one category decides, whatever the others say.
  for (uint32_t category : {0xFFFFFFFBu, 0x4u}) {
    SCOPED_TRACE(category);
    log.Get()->SetCategory(category);
    for (const LineCase& c : cases) {
      SCOPED_TRACE(c.title);
      const size_t logged = log.Text().size();
      Progress(c.status, c.done, c.total);
      XMLHelper::FreeTree(StatusAfter(100, c.task));
      const std::string text = log.Text().substr(logged);
      if (category & 0x4u) {
        // Exactly one occurrence, so a line written twice fails too. With the category off,
        // building a status must add nothing at all to the log.
        EXPECT_EQ(Occurrences(text, c.line), 1) << text;
      } else {
        EXPECT_EQ(text, "");
      }
    }
  }
}

TEST_F(StatusSnapshot, AnUnchangedProgressLineIsRepeatedEveryThirtySeconds) {
  log.Get()->SetCategory(0x4);
  // Builds one status and counts the progress lines it added. The calls below depend on their
  // order, since each is compared with the status and task of the one before.
  auto linesAfter = [this](int32_t status, int32_t task) {
    const size_t logged = log.Text().size();
    indexer.mStatus = status;
    XMLHelper::FreeTree(indexer.DoGetStatus(task));
    return Occurrences(log.Text().substr(logged), "Progress: ");
  };
  EXPECT_EQ(linesAfter(100, 0), 0) << "idle as at start: nothing new";
  EXPECT_EQ(linesAfter(200, 0), 1);
  EXPECT_EQ(linesAfter(200, 0), 0) << "unchanged within 30 s";
  // One second less than 30, because the clock may move on between the logging and this check.
  EXPECT_GE(indexer.mNextProgressLogTime, CDateTime::CurrentSeconds() + 29);
  EXPECT_EQ(linesAfter(200, 1), 1) << "another task";
  // Moving the due time into the past takes the place of waiting 30 s. The line just logged for
  // the other task had set it ahead again.
  indexer.mNextProgressLogTime = CDateTime::CurrentSeconds() - 1;
  EXPECT_EQ(linesAfter(200, 1), 1) << "unchanged, but 30 s later";
  EXPECT_EQ(linesAfter(100, 0), 1) << "back to idle";
  indexer.mNextProgressLogTime = CDateTime::CurrentSeconds() - 1;
  // The due time has passed here as well, so only the idle status keeps the line back. An indexer
  // at rest would otherwise fill its log with the same line.
  EXPECT_EQ(linesAfter(100, 0), 0) << "idle is not repeated";
}

TEST_F(StatusSnapshot, ConnectionsCopyThePublishedSnapshot) {
  XMLTree empty(indexer.CopyStatusNode());
  EXPECT_EQ(XMLHelper::GetElementName(empty.get()), "IndexStatus");
  EXPECT_TRUE(ChildNames(empty.get()).empty()) << "nothing published yet";

  indexer.mStatus = 203;
  // Publishes what the fields say now. The status set on the next line must not show in a copy
  // until PrepareGetStatus runs again.
  indexer.PrepareGetStatus(2);
  indexer.mStatus = 100;  // not published yet
  XMLTree copy(indexer.CopyStatusNode());
  EXPECT_EQ(Int64(copy.get(), "Status"), 203);
  EXPECT_EQ(Int64(copy.get(), "Task"), 2);

  // A copy is the caller's: changing it leaves the snapshot as it was.
  XMLHelper::SetInt(copy.get(), "Status", 1);
  XMLTree again(indexer.CopyStatusNode());
  EXPECT_EQ(Int64(again.get(), "Status"), 203);

  // Publishing again replaces the snapshot, and a copy made from now on shows the status 100 that
  // was set earlier.
  indexer.PrepareGetStatus(0);
  XMLTree newer(indexer.CopyStatusNode());
  EXPECT_EQ(Int64(newer.get(), "Status"), 100);
}

}  // namespace
