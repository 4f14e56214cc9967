// Adding a file to a real index: where its nine fields land, the document data stored, the
// ids kept for orphan pruning, raw copies, the periodic commit, a document the engine
// refuses, and the lookup of the documents at and inside a folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "indexer/IndexerLogBits.h"
#include "runtime/CDateTime.h"
#include "server/indexer/config/ConfigTestSupport.h"
#include "threads/CMutex.h"

namespace {

using namespace config_test;

// Joins parts inside one text. The expected values below use it between a file name and its split
// words, and between a title or author and the extra words that the stored record leaves out.
const std::u16string kSep(Indexer::kMetadataSeparator);

// An indexer whose comparison callback fails while the path-prefix mode is on, when asked.
class TestIndexer : public Indexer {
 public:
  using Indexer::Indexer;
  // Off by default, so adding documents and ordinary lookups compare normally until a test turns
  // it on.
  bool failInPrefixMode = false;
  int CompareDocData(Kestrun* engine, const void* a, int32_t aLength, const void* b,
                     int32_t bLength) override {
    // Both conditions are needed: comparisons made while prefix mode is off still reach the base
    // class, so the index can be filled and searched by exact path with the same object.
    if (failInPrefixMode && mComparisonMode) {
      throw HierarchicalException(0x74657374, 1, 2, 3, "comparison failed");  // "test"
    }
    return Indexer::CompareDocData(engine, a, aLength, b, bLength);
  }
};

// What the caller hands over besides the path.
struct Input {
  bool contentFlag = true;
  std::u16string title = u"quarterly title";
  std::u16string content = u"contentword body";
  std::u16string people = u"alice author";
  std::u16string keywords = u"keywordone";
  std::u16string otherMetadata = u"othermeta";
  std::u16string spotlight = u"spotlightattr";
  std::string language = "en";
  std::u16string tags = u"tagred";
  std::u16string displayName = u"Shown Name";
  bool storeRawFile = false;
  std::u16string location = u"/loc";
};

// The caller's record of a file.
struct FileRecord {
  // The four times all differ, so a record that stores one in another's place shows up when the
  // fields are compared.
  int64_t modified = 1700000000;
  int64_t created = 1600000000;
  int64_t attributes = 1700000100;
  int64_t fourth = 1500000000;
  int64_t size = 12345;
  int32_t itemType = 10;
  bool visible = true;
  uint32_t label = 5;
};

// A decoded document-data record.
struct Decoded {
  // Owned strings, so a decoded record stays valid after the bytes it was read from are gone.
  std::string path, title, author, language, tags, displayName;
  int64_t modified = 0, created = 0, attributes = 0, fourth = 0, size = 0;
  int32_t itemType = 0;
  bool contentFlag = false, visible = false;
  uint32_t label = 0;
};

// Wires a real engine to a real indexer. Each test changes the indexer's public state, calls Add,
// then looks at the engine's stored fields, terms, record and statistics, or at the log.
class AddDocumentTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    auto indexer =
        std::make_unique<TestIndexer>("/x/KSServerFileIndexer", std::vector<std::string>{});
    indexer->mIndexPath = IndexPath();
    // Taken before the move below, which leaves the local pointer empty. Ownership stays with
    // mIndexer; this typed alias only gives access to failInPrefixMode.
    mTest = indexer.get();
    mIndexer = std::move(indexer);
    // The engine is opened with the indexer as its callback object, so the indexer has to exist
    // first and has to stay alive while the engine uses it.
    mEngine = kestrun_test::OpenEngine(IndexPath(), *mIndexer);
    int32_t major = 0, minor = 0;
    mEngine->GetIndexVersion(major, minor);
    mIndexer->mIndexVersionMajor = uint32_t(major);
    mIndexer->mIndexVersionMinor = uint32_t(minor);
    // A plain pointer to an engine the fixture owns. A test that closes the engine must clear this
    // first.
    mIndexer->mEngine = mEngine.get();
    // An hour ahead, so no Add commits by itself unless a test moves the time back.
    mIndexer->mNextCommitTime = CDateTime::CurrentSeconds() + 3600;  // not due
    mIndexer->mSettings.StoreRawFiles = true;
    AttachLog();
    // No category bits, so optional lines stay out of the log until a test asks for them. Problem
    // lines beginning with ### are still written.
    mIndexer->mLog->SetCategory(0);
  }

  // The texts here differ on purpose from those in Input. When a stored record shows the Input
  // texts, they must have come from AddToIndex's arguments and not from this record. The same
  // helper builds the key for path lookups.
  Indexer::DocData RecordOf(const std::string& path, const FileRecord& file = {}) {
    Indexer::DocData record;
    mIndexer->AllocDocData(path.c_str(), "caller title", "caller author", file.modified,
                           file.created, file.attributes, file.fourth, file.size, file.itemType,
                           false, file.visible, "xx", "callertags", file.label, "caller name",
                           record);
    return record;
  }

  // Returns the new document's id, or -1 when the document did not get into the index.
  int32_t Add(const std::string& path, const Input& in = {}, const FileRecord& file = {}) {
    // Reset to an impossible duration, so a later 0 shows that AddToIndex wrote the value even
    // when no commit ran.
    mCommitSeconds = -1;
    return mIndexer->AddToIndex(path, in.contentFlag, in.title, in.content, in.people, in.keywords,
                                in.otherMetadata, in.spotlight, in.language, in.tags,
                                in.displayName, RecordOf(path, file), in.storeRawFile,
                                mCommitSeconds, in.location);
  }

  // Reads the engine's internal state directly, so it holds the engine's mutex for the whole read.
  std::vector<std::u16string> StoredFields(int32_t id) {
    Kestrun::Impl& state = mEngine->Internals();
    StMutexLocker lock(&state.mutex);
    return state.ReadStoredFields(id, false);
  }

  // Whether the engine indexed word (lower case) in field.
  bool Indexed(int32_t field, const std::string& word) {
    // Terms are kept as field prefix plus word, so the same word in two fields makes two different
    // terms. The check covers the whole index, not one document, so a test relying on a word being
    // absent must not have added it elsewhere.
    Kestrun::Impl& state = mEngine->Internals();
    StMutexLocker lock(&state.mutex);
    return state.Db().term_exists(std::string(kestrun::kFieldPrefixes[field]) + word);
  }

  Decoded Stored(int32_t id) {
    // Kept in a local for the whole call, and the texts are copied into d before it goes out of
    // scope.
    const std::string bytes = kestrun_test::DocData(*mEngine, id);
    Decoded d;
    const char *path, *title, *author, *language, *tags, *displayName;
    mIndexer->ExtractDocData(bytes.data(), int32_t(bytes.size()), path, title, author, d.modified,
                             d.created, d.attributes, d.fourth, d.size, d.itemType, d.contentFlag,
                             d.visible, language, tags, d.label, displayName);
    d.path = path;
    d.title = title;
    d.author = author;
    d.language = language;
    d.tags = tags;
    d.displayName = displayName;
    return d;
  }

  // Tests read the uncommitted-changes bit from this to tell whether a commit took place: set
  // after a plain Add, clear after a commit.
  uint32_t SanityFlags() {
    KestrunInformation information;
    mEngine->GetInformation(information);
    return information.sanityFlags;
  }

  int64_t DocumentCount() {
    KestrunStatistics statistics;
    mEngine->GetStatistics(statistics);
    return statistics.documents;
  }

  TestIndexer* mTest = nullptr;
  // Filled by the latest Add with the seconds its periodic commit took.
  int64_t mCommitSeconds = -1;
};

// The default texts share no words across fields. The inner loop depends on this: a default text
// that reused another field's word would make it fail.
TEST_F(AddDocumentTest, EachTextLandsInItsOwnField) {
  const int32_t id = Add("/loc/sub/ReportDraft.txt");
  ASSERT_GT(id, 0);
  const std::vector<std::u16string> fields = StoredFields(id);
  ASSERT_EQ(fields.size(), size_t(Kestrun::kFieldCount));
  struct FieldCase {
    int32_t field;
    std::u16string text;
    std::string word;  // one of its words, as the engine indexes it
  };
  // The file name is stored twice over: as it is, then after the separator split at the capital
  // letter and without its extension. ReportDraft.txt gives Report Draft, which is where the word
  // draft comes from.
  const std::vector<FieldCase> cases = {
      {Kestrun::kFieldContent, u"contentword body", "contentword"},
      {Kestrun::kFieldFileName, u"ReportDraft.txt" + kSep + u"Report Draft", "draft"},
      {Kestrun::kFieldParentFolder, u"sub", "sub"},
      {Kestrun::kFieldPeople, u"alice author", "alice"},
      {Kestrun::kFieldKeywords, u"keywordone", "keywordone"},
      {Kestrun::kFieldOtherMetadata, u"othermeta", "othermeta"},
      {Kestrun::kFieldTitle, u"quarterly title", "quarterly"},
      {Kestrun::kFieldTags, u"tagred", "tagred"},
      {Kestrun::kFieldSpotlightAttributes, u"spotlightattr", "spotlightattr"},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(U8(fields[size_t(c.field)]), U8(c.text)) << "field " << c.field;
    EXPECT_TRUE(Indexed(c.field, c.word)) << "field " << c.field;
    // Found in its own field only.
    for (int32_t other = 0; other < Kestrun::kFieldCount; ++other) {
      if (other != c.field) {
        EXPECT_FALSE(Indexed(other, c.word)) << c.word << " in " << other;
      }
    }
  }
}

TEST_F(AddDocumentTest, ParentFolderFieldFollowsThePreferences) {
  struct ParentCase {
    bool relative, full;
    std::string path;
    std::string parent;
  };
  // With location /Users/u/Docs, the relative form of /Users/u/Docs/a/b/c.txt drops the location
  // and the file name and leaves a/b; a file directly in the location leaves nothing. The full
  // form keeps the whole folder path. With both switches off only the last folder name remains.
  const std::vector<ParentCase> cases = {
      {true, false, "/Users/u/Docs/a/b/c.txt", "a/b"},
      {true, false, "/Users/u/Docs/c.txt", ""},
      {true, true, "/Users/u/Docs/a/c.txt", "a"},  // relative wins
      {false, true, "/Users/u/Docs/a/b/c.txt", "/Users/u/Docs/a/b"},
      {false, true, "/Users/u/Docs/c.txt", "/Users/u/Docs"},
      {false, false, "/Users/u/Docs/a/b/c.txt", "b"},
      {false, false, "/Users/u/Docs/c.txt", "Docs"},
      // The first separator is a backslash: the slash is part of a name.
      {false, false, "C:\\Users\\u/v\\c.txt", "u/v"},
  };
  for (const ParentCase& c : cases) {
    mIndexer->mUseRelativePathForParentFolder = c.relative;
    mIndexer->mUseFullPathForParentFolder = c.full;
    Input in;
    in.location = u"/Users/u/Docs";
    // Some paths repeat between cases. Reading the fields through the id just returned keeps each
    // check on the document of its own case.
    const int32_t id = Add(c.path, in);
    ASSERT_GT(id, 0) << c.path;
    EXPECT_EQ(U8(StoredFields(id)[Kestrun::kFieldParentFolder]), c.parent)
        << c.path << " relative " << c.relative << " full " << c.full;
  }
}

TEST_F(AddDocumentTest, DecomposedHangulNameIsIndexedAsSyllables) {
  // The path spells each syllable as three separate letters. U+1112, U+1161 and U+11AB combine
  // into U+D55C; U+1100, U+1173 and U+11AF combine into U+AE00. Both the name and the folder must
  // be stored combined.
  const int32_t id = Add(U8(u"/loc/\u1112\u1161\u11AB\u1100\u1173\u11AF/\u1112\u1161\u11AB.txt"));
  ASSERT_GT(id, 0);
  const std::vector<std::u16string> fields = StoredFields(id);
  // There is nothing to split in this name, so the field holds neither a separator nor a second
  // part.
  EXPECT_EQ(U8(fields[Kestrun::kFieldFileName]), U8(u"\uD55C.txt"));
  EXPECT_EQ(U8(fields[Kestrun::kFieldParentFolder]), U8(u"\uD55C\uAE00"));
}

TEST_F(AddDocumentTest, RecordKeepsTheFileFactsAndTheCallersTexts) {
  Input in;
  // Only the part before the separator belongs in the record's title; the same goes for the author
  // below. The tags have no separator and are kept whole, comma included.
  in.title = u"Annual Report" + kSep + u"appended words";
  in.people = u"Ann Smith" + kSep + u"more people";
  in.tags = u"red, blue";
  in.displayName = u"Report \u00E9t\u00E9";
  in.language = "de";
  in.contentFlag = false;
  FileRecord file;
  // 2147483647, the largest value a signed 32-bit integer holds.
  file.size = (int64_t(1) << 31) - 1;
  file.itemType = 7;
  file.visible = false;
  file.label = 6;
  const int32_t id = Add("/loc/r.pdf", in, file);
  ASSERT_GT(id, 0);
  const Decoded d = Stored(id);
  EXPECT_EQ(d.path, "/loc/r.pdf");
  EXPECT_EQ(d.title, "Annual Report");
  EXPECT_EQ(d.author, "Ann Smith");
  EXPECT_EQ(d.modified, file.modified);
  EXPECT_EQ(d.created, file.created);
  EXPECT_EQ(d.attributes, file.attributes);
  EXPECT_EQ(d.fourth, file.fourth);
  EXPECT_EQ(d.size, file.size);
  EXPECT_EQ(d.itemType, 7);
  EXPECT_FALSE(d.contentFlag);
  EXPECT_FALSE(d.visible);
  EXPECT_EQ(d.label, 6u);
  EXPECT_EQ(d.language, "de");
  EXPECT_EQ(d.tags, "red, blue");
  EXPECT_EQ(d.displayName, U8(u"Report \u00E9t\u00E9"));
  // Found by its path, as the per-file decision looks it up.
  int32_t found = 0;
  // This key carries the default size, type, label and times, which differ from those stored
  // above. It still finds the document, so the match rests on the path.
  const Indexer::DocData key = RecordOf("/loc/r.pdf");
  ASSERT_TRUE(mEngine->FindDocument(found, key.Data(), key.Length(), Kestrun::kFindConfirmAlways));
  EXPECT_EQ(found, id);

  // A title without the separator is kept whole, and the content flag is the caller's.
  in.title = u"Plain";
  in.contentFlag = true;
  const Decoded plain = Stored(Add("/loc/p.txt", in));
  EXPECT_EQ(plain.title, "Plain");
  EXPECT_TRUE(plain.contentFlag);
}

TEST_F(AddDocumentTest, SeenIdsAreKeptOnlyForAnArmedFirstPhaseLocationCrawl) {
  struct SeenCase {
    bool armed, keepOrphans;
    std::vector<CrawlerQueueElem> queue;
    bool kept;
  };
  // An id is kept when pruning is armed, orphans are not being kept, and the front of the queue is
  // a location step in the update phase. What follows the front does not matter, as the end marker
  // in the first case shows, but a start marker ahead of the step rules it out, as does an empty
  // queue.
  const std::vector<SeenCase> cases = {
      {true, false, {Step("/loc", kPhaseUpdate), EndMarker()}, true},
      {false, false, {Step("/loc", kPhaseUpdate)}, false},
      {true, true, {Step("/loc", kPhaseUpdate)}, false},
      {true, false, {Step("/loc", kPhaseFileNames)}, false},
      {true, false, {Step("/loc", kPhaseFileContents)}, false},
      {true, false, {StartMarker(), Step("/loc", kPhaseUpdate)}, false},
      {true, false, {}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const SeenCase& c = cases[i];
    mIndexer->mPruneArmed = c.armed;
    mIndexer->mKeepOrphans = c.keepOrphans;
    mIndexer->mCrawlerQueue.assign(c.queue.begin(), c.queue.end());
    // The earlier entry shows that a new id is appended and that a case which keeps nothing leaves
    // the list as it was.
    mIndexer->mSeenDocuments = {1000};
    const int32_t id = Add("/loc/f" + std::to_string(i));
    ASSERT_GT(id, 0);
    const std::vector<int32_t> expected =
        c.kept ? std::vector<int32_t>{1000, id} : std::vector<int32_t>{1000};
    EXPECT_EQ(mIndexer->mSeenDocuments, expected) << "case " << i;
  }
}

TEST_F(AddDocumentTest, RawCopiesOnlyWhenAskedAllowedAndWorthIt) {
  const std::string file = mTemp / "original.bin";
  const std::string bytes = "raw bytes of the file\n";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before Add
  // reads the file.
  std::ofstream(file, std::ios::binary) << bytes;
  struct RawCase {
    int32_t itemType;
    bool asked, settings;
    bool copied;
  };
  // A copy needs the caller's request and the setting together, and an item type that is not ruled
  // out. Types 11, 12, 15 and 19 get no copy even when both are on; 0, 10 and 16 do.
  const std::vector<RawCase> cases = {
      {10, true, true, true},  {10, false, true, false}, {10, true, false, false},
      {11, true, true, false}, {12, true, true, false},  {15, true, true, false},
      {16, true, true, true},  {19, true, true, false},  {0, true, true, true},
  };
  for (const RawCase& c : cases) {
    mIndexer->mSettings.StoreRawFiles = c.settings;
    Input in;
    in.storeRawFile = c.asked;
    FileRecord record;
    record.itemType = c.itemType;
    // The same path is added in every case, so a copy from an earlier case must not turn up under
    // the id of a later one.
    const int32_t id = Add(file, in, record);
    ASSERT_GT(id, 0);
    std::string copy;
    EXPECT_EQ(mEngine->ReadRawFile(id, copy), c.copied)
        << "type " << c.itemType << " asked " << c.asked << " settings " << c.settings;
    if (c.copied) {
      EXPECT_EQ(copy, bytes);
    }
  }
}

TEST_F(AddDocumentTest, AFileGoneBeforeItsCopyKeepsItsDocumentAndIsLogged) {
  Input in;
  in.storeRawFile = true;
  // Never created, so the copy fails while the document itself can still be added: the indexed
  // texts come from the arguments, not from the file.
  const std::string gone = mTemp / "gone.txt";
  const int32_t id = Add(gone, in);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Stored(id).path, gone);
  std::string copy;
  EXPECT_FALSE(mEngine->ReadRawFile(id, copy));
  EXPECT_NE(LogText().find("### No raw copy of " + gone + ": "), std::string::npos) << LogText();
}

TEST_F(AddDocumentTest, PeriodicCommitRunsWhenDueAndIsPlannedTenMinutesLater) {
  // The commit lines are logged under this bit; without it the search for them would prove
  // nothing.
  mIndexer->mLog->SetCategory(indexer_log::kPhases);
  const int64_t later = mIndexer->mNextCommitTime;
  ASSERT_GT(Add("/loc/a"), 0);
  EXPECT_EQ(mCommitSeconds, 0);
  EXPECT_NE(SanityFlags() & Kestrun::kSanityUncommittedChanges, 0u);
  EXPECT_EQ(mIndexer->mNextCommitTime, later);
  EXPECT_EQ(LogText().find("Periodic commit"), std::string::npos);

  // One second in the past is enough to make the commit due during the next Add.
  mIndexer->mNextCommitTime = CDateTime::CurrentSeconds() - 1;
  // The clock is read on both sides of Add because the exact second of the commit is unknown. With
  // before 1000 and after 1001, the next commit must be planned between 1600 and 1601 and the
  // reported duration can be at most 1.
  const int64_t before = CDateTime::CurrentSeconds();
  ASSERT_GT(Add("/loc/b"), 0);
  const int64_t after = CDateTime::CurrentSeconds();
  EXPECT_EQ(SanityFlags() & Kestrun::kSanityUncommittedChanges, 0u);
  EXPECT_GE(mCommitSeconds, 0);
  EXPECT_LE(mCommitSeconds, after - before);
  EXPECT_GE(mIndexer->mNextCommitTime, before + 600);
  EXPECT_LE(mIndexer->mNextCommitTime, after + 600);
  const std::string log = LogText();
  // The closing line is searched from this position, so the two lines must also come in the right
  // order.
  const size_t started = log.find("Periodic commit started...\n");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_NE(log.find("...Periodic commit done in " + std::to_string(mCommitSeconds) + " seconds!\n",
                     started),
            std::string::npos)
      << log;
  // Both documents are durable: a reopened index holds them.
  mIndexer->mEngine = nullptr;
  // The old engine has to be closed before the index is opened again, since Xapian allows one
  // writer at a time. The indexer's pointer was cleared just above so that it never refers to a
  // destroyed engine.
  mEngine.reset();
  mEngine = kestrun_test::OpenEngine(IndexPath(), *mIndexer);
  EXPECT_EQ(DocumentCount(), 2);
}

TEST_F(AddDocumentTest, TheNextPeriodicCommitIsPlannedAtThePreferredInterval) {
  // Replaces the 600 seconds seen in the previous test.
  mIndexer->mPeriodicCommitSeconds = 7;
  // Zero lies far behind the current time, so the commit is due at once.
  mIndexer->mNextCommitTime = 0;
  const int64_t before = CDateTime::CurrentSeconds();
  ASSERT_GT(Add("/loc/a"), 0);
  const int64_t after = CDateTime::CurrentSeconds();
  EXPECT_EQ(SanityFlags() & Kestrun::kSanityUncommittedChanges, 0u);
  EXPECT_GE(mIndexer->mNextCommitTime, before + 7);
  EXPECT_LE(mIndexer->mNextCommitTime, after + 7);
}

TEST_F(AddDocumentTest, CommitLinesNeedTheirLogBit) {
  // Every default bit except the one for phases. The commit still runs; only its log lines
  // disappear.
  mIndexer->mLog->SetCategory(indexer_log::kDefault & ~indexer_log::kPhases);
  mIndexer->mNextCommitTime = 0;
  ASSERT_GT(Add("/loc/a"), 0);
  EXPECT_EQ(SanityFlags() & Kestrun::kSanityUncommittedChanges, 0u);
  EXPECT_EQ(LogText().find("Periodic commit"), std::string::npos);
}

TEST_F(AddDocumentTest, FieldsAreLoggedUnderTheirBitOnly) {
  Input in;
  // Each accented letter takes two bytes in UTF-8 and the t takes one: 2 + 1 + 2 = 5. The content
  // is logged as this size, while the other fields are logged as text.
  in.content = u"\u00E9t\u00E9";  // 3 code units, 5 bytes
  in.title = u"T\u00EEtle";
  ASSERT_GT(Add("/loc/dir/f.txt", in), 0);
  EXPECT_EQ(LogText().find("Adding:"), std::string::npos);

  mIndexer->mLog->SetCategory(indexer_log::kDocumentFields);
  ASSERT_GT(Add("/loc/dir/f.txt", in), 0);
  // The container line shows the parent folder field, here dir from /loc/dir/f.txt.
  const std::string expected = "Adding:\n    content=5 bytes\n    title=" + U8(u"T\u00EEtle") +
                               "\n    container=dir\n    people=alice author\n"
                               "    keywords=keywordone\n    other metadata=othermeta\n"
                               "    spotlight metadata=spotlightattr\n    tags=tagred\n";
  EXPECT_NE(LogText().find(expected), std::string::npos) << LogText();
}

// Everything an accepted document would change is primed first: pruning is armed, an update step
// is at the front, and a commit is long overdue. Each value staying put then shows that the
// refusal came before that step.
TEST_F(AddDocumentTest, ARefusedDocumentChangesNothingAndIsLogged) {
  ASSERT_GT(Add("/loc/old"), 0);
  // Clears the uncommitted-changes flag, so the check further down can only be upset by the
  // refused document.
  mEngine->CommitIndex(0);
  mIndexer->mPruneArmed = true;
  mIndexer->mCrawlerQueue = {Step("/loc", kPhaseUpdate)};
  mIndexer->mSeenDocuments = {7};
  mIndexer->mNextCommitTime = 5;  // long due
  mIndexer->mLog->SetCategory(indexer_log::kPhases);
  {
    // An index that has used every id refuses new documents.
    Kestrun::Impl& state = mEngine->Internals();
    // The enclosing block releases the mutex before Add runs.
    StMutexLocker lock(&state.mutex);
    // Widened before adding 1, because INT32_MAX + 1 would overflow in 32 bits. The result,
    // 2147483648, no longer fits a document id.
    state.nextId = int64_t(INT32_MAX) + 1;
  }
  const std::string file = mTemp / "original.bin";
  std::ofstream(file, std::ios::binary) << "bytes";
  EXPECT_EQ(Add(file), -1);
  // The log line must quote this same text, so it is fetched for the comparison below.
  const std::string problem = mEngine->GetLastProblem();
  ASSERT_FALSE(problem.empty());
  // Zero and not the -1 set by Add: the duration is written even when the document is refused.
  EXPECT_EQ(mCommitSeconds, 0);
  EXPECT_EQ(mIndexer->mSeenDocuments, std::vector<int32_t>{7});
  // Still overdue, so the commit remains due for the next document that is accepted.
  EXPECT_EQ(mIndexer->mNextCommitTime, 5);
  EXPECT_EQ(DocumentCount(), 1);
  EXPECT_EQ(SanityFlags() & Kestrun::kSanityUncommittedChanges, 0u);
  int32_t found = 0;
  const Indexer::DocData key = RecordOf(file);
  EXPECT_FALSE(mEngine->FindDocument(found, key.Data(), key.Length(), Kestrun::kFindConfirmAlways));
  const std::string log = LogText();
  EXPECT_NE(log.find("### The index refused the document " + file + ": " + problem + " ###\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Periodic commit"), std::string::npos);
}

TEST_F(AddDocumentTest, APeriodicCommitOnAFullDiskLeavesTheDocumentOutAndSaysSo) {
  ASSERT_GT(Add("/loc/kept"), 0);
  // Makes the first document durable. The next one stays in the open batch, which is what the
  // failing commit throws away.
  mEngine->CommitIndex(0);
  ASSERT_GT(Add("/loc/pending"), 0);
  // Runs just before the engine commits and imitates a full disk; ENOSPC is the error code that
  // sets this failure apart from others.
  mEngine->Internals().beforeCommit = [] {
    throw Xapian::DatabaseError("Error writing block 7", ENOSPC);
  };
  mIndexer->mNextCommitTime = 0;
  const int64_t before = CDateTime::CurrentSeconds();
  EXPECT_EQ(Add("/loc/new"), -1);
  // Removed straight away, so later commits, including one made while closing, do not fail too.
  mEngine->Internals().beforeCommit = nullptr;
  EXPECT_TRUE(mIndexer->mDiskFull);
  // Unlike a refused document, a failed commit does move the next attempt, by the usual 600
  // seconds.
  EXPECT_GE(mIndexer->mNextCommitTime, before + 600);
  EXPECT_GE(mCommitSeconds, 0);
  // Three documents were added and only the committed one is left: the pending one and the new one
  // are both lost.
  EXPECT_EQ(DocumentCount(), 1);  // the pending one went with the cancelled batch
  EXPECT_NE(
      LogText().find("### Periodic commit failed on a full disk; /loc/new is not in the index ###"),
      std::string::npos)
      << LogText();
}

class DocsAtAndInsidePathTest : public AddDocumentTest {
 protected:
  // Every lookup also checks that prefix mode was switched off again. Left on, it would change how
  // later comparisons in the same engine behave.
  std::vector<int32_t> Lookup(const std::string& path) {
    std::vector<int32_t> ids;
    mIndexer->GetDocsAtAndInsidePath(U16(path), ids);
    EXPECT_FALSE(mIndexer->mComparisonMode);
    return ids;
  }
};

TEST_F(DocsAtAndInsidePathTest, InsideDocumentsFirstThenThoseAtThePath) {
  const int32_t at = Add("/r/a/b");
  const int32_t inside = Add("/r/a/b/c");
  const int32_t deeper = Add("/r/a/b/c/d.txt");
  const int32_t sibling = Add("/r/a/bc");
  const int32_t parent = Add("/r/a");
  const int32_t before = Add("/r/a/a");
  ASSERT_GT(before, 0);
  // Inside means the path followed by a separator, so /r/a/bc does not count as inside /r/a/b even
  // though it starts with the same letters. The document at the path itself comes last, although
  // it was added first.
  EXPECT_EQ(Lookup("/r/a/b"), (std::vector<int32_t>{inside, deeper, at}));
  // Inside documents come in the order they were added, not by path: /r/a/a would sort first but
  // was added last, so it stands after the others and just before the folder's own document.
  EXPECT_EQ(Lookup("/r/a"), (std::vector<int32_t>{at, inside, deeper, sibling, before, parent}));
  EXPECT_EQ(Lookup("/r/a/bc"), std::vector<int32_t>{sibling});
  EXPECT_EQ(Lookup("/r/a/b/c/d.txt"), std::vector<int32_t>{deeper});
  EXPECT_TRUE(Lookup("/r/a/x").empty());
  // A folder given with its separator, and the root.
  EXPECT_EQ(Lookup("/r/a/"), (std::vector<int32_t>{at, inside, deeper, sibling, before}));
  // With the root every slash path is inside, so the result is simply the order of adding. For
  // /r/a/ above, the document at /r/a is missing because its path lacks the final separator.
  EXPECT_EQ(Lookup("/"), (std::vector<int32_t>{at, inside, deeper, sibling, parent, before}));

  // Backslash paths look inside with a backslash.
  const int32_t win = Add("C:\\d");
  const int32_t winInside = Add("C:\\d\\e.txt");
  // Starts with C:\d but goes on with a slash, so the lookup for C:\d must leave it out.
  const int32_t winSlash = Add("C:\\d/e.txt");
  ASSERT_GT(winSlash, 0);
  EXPECT_EQ(Lookup("C:\\d"), (std::vector<int32_t>{winInside, win}));

  // ids are appended to.
  std::vector<int32_t> ids = {-5};
  mIndexer->GetDocsAtAndInsidePath(u"/r/a/bc", ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{-5, sibling}));
}

TEST_F(DocsAtAndInsidePathTest, PrefixModeIsOffAgainWhenTheLookupFails) {
  ASSERT_GT(Add("/r/a/b"), 0);
  ASSERT_GT(Add("/r/a/b/c"), 0);
  mTest->failInPrefixMode = true;
  std::vector<int32_t> ids;
  // The exception thrown inside the comparison passes through the engine to the caller, and the
  // mode must be reset on that way out as well.
  EXPECT_THROW(mIndexer->GetDocsAtAndInsidePath(u"/r/a/b", ids), HierarchicalException);
  EXPECT_FALSE(mIndexer->mComparisonMode);
  // The engine is still usable with the mode off.
  mTest->failInPrefixMode = false;
  // Both documents are found again: the one inside and the one at the path.
  EXPECT_EQ(Lookup("/r/a/b").size(), 2u);
}

}  // namespace
