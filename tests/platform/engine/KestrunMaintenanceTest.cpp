// Maintenance of an index: compaction, the sort (automatic compaction), the information
// record, garbage documents and the content dictionary.
#include <gtest/gtest.h>
#include <zdict.h>
#include <zstd.h>

#include <filesystem>
#include <map>

#include "engine/KestrunMaintenance.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "runtime/CDateTime.h"
#include "runtime/FileServices.h"

using namespace kestrun_test;

namespace {

// Lowers the automatic compaction rule for one test and puts it back afterwards.
class AutoCompactRule {
 public:
  // The members are initialized in their declared order, so mRule is bound before mMin and
  // mPercent read the old figures through it. The body then overwrites the shared rule, which
  // every engine consulting it sees until the destructor runs, so the object must be created
  // before the calls that depend on it.
  AutoCompactRule(int64_t minObsolete, int32_t percent)
      : mRule(kestrun::AutoCompactRuleForAll()),
        mMin(mRule.minObsolete.load()),
        mPercent(mRule.minObsoletePercent.load()) {
    mRule.minObsolete = minObsolete;
    mRule.minObsoletePercent = percent;
  }
  ~AutoCompactRule() {
    mRule.minObsolete = mMin;
    mRule.minObsoletePercent = mPercent;
  }

 private:
  kestrun::AutoCompactRule& mRule;
  int64_t mMin;
  int32_t mPercent;
};

// Ids without a document are left out of the map, so comparing two of these maps checks both which
// ids exist and the exact bytes of each record.
std::map<int32_t, std::string> AllDocData(Kestrun& engine, int32_t highest) {
  std::map<int32_t, std::string> records;
  for (int32_t id = 1; id <= highest; ++id) {
    if (engine.DocumentExists(id)) {
      records[id] = DocData(engine, id);
    }
  }
  return records;
}

std::vector<int32_t> Deleted(Kestrun& engine) {
  std::vector<int32_t> ids;
  engine.GetDeletedDocuments(ids);
  return ids;
}

// A missing folder counts as empty, so the callers accept both a removed and a cleared Temporary
// folder. The error_code overloads keep a file system failure from throwing out of the check.
bool FolderEmpty(const std::string& path) {
  std::error_code error;
  return !std::filesystem::exists(path, error) || std::filesystem::is_empty(path, error);
}

class KestrunMaintenanceTest : public ::testing::Test {
 protected:
  std::string Package() const { return mScratch.Path() + "/Main.ksindex"; }

  // Documents 1..count, each with a record of its path and a tail, committed.
  std::unique_ptr<Kestrun> MakeIndex(int32_t count, OpenOptions options = {}) {
    // Works only on a package that holds no documents yet: the loop expects the ids handed out to
    // be 1, 2, 3 and so on, and the tests then use the number in a path as the document id.
    auto engine = OpenEngine(Package(), mComparator, options);
    for (int32_t i = 1; i <= count; ++i) {
      const std::string path = "/docs/file" + std::to_string(i) + ".txt";
      EXPECT_EQ(Add(*engine, {"common words of document " + std::to_string(i), "file"},
                    Record(path, "tail" + std::to_string(i))),
                i);
    }
    engine->CommitIndex(0);
    return engine;
  }

  // Engines are locals of the test bodies, so they are destroyed before these members. The
  // comparator and the folder therefore outlive each engine that uses them.
  ScratchFolder mScratch;
  PathComparator mComparator;
};

// ---------------------------------------------------------------- compaction

TEST_F(KestrunMaintenanceTest, CompactionKeepsIdsAndDocDataAndIdsContinue) {
  auto engine = MakeIndex(30);
  // 1: the lowest id (a renumbering compaction would shift every id down); 30: the
  // highest ever handed out.
  engine->RemoveDocuments({1, 5, 6, 7, 30});
  engine->CommitIndex(0);
  // The highest id, 30, is already removed, yet the next one must be 31 and not 30. Leaving this
  // document uncommitted makes the compaction carry a pending change as well.
  const int32_t pending = AddFile(*engine, "/docs/pending.txt");  // not committed
  ASSERT_EQ(pending, 31);
  // Holds 26 records: 30 documents less the 5 removed, plus the pending one.
  const auto before = AllDocData(*engine, 31);
  ASSERT_EQ(Deleted(*engine), (std::vector<int32_t>{1, 5, 6, 7, 30}));

  engine->Compact();

  EXPECT_EQ(AllDocData(*engine, 31), before);
  // The deleted list covers ids still waiting for a compaction, so it empties here, while the loop
  // below checks that the same ids have not come back to life.
  EXPECT_TRUE(Deleted(*engine).empty());
  for (int32_t gone : {1, 5, 6, 7, 30}) {
    EXPECT_FALSE(engine->DocumentExists(gone)) << gone;
  }
  EXPECT_EQ(FindOne(*engine, "/docs/file12.txt"), 12);
  EXPECT_EQ(FindOne(*engine, "/docs/pending.txt"), pending);
  // Ids 1, 5, 6, 7 and 30 are free after the compaction but must not be handed out again, so
  // numbering goes on from 31 to 32.
  EXPECT_EQ(AddFile(*engine, "/docs/after.txt"), 32);
  EXPECT_TRUE(FolderEmpty(Package() + "/Temporary"));
  KestrunInformation information;
  engine->GetInformation(information);
  EXPECT_EQ(information.compactStatus, Kestrun::kCompactDone);
  EXPECT_EQ(information.obsoleteDocuments, 0);

  // What the compaction wrote is what a later open finds, the pending document included.
  engine->Close();
  // The right side runs before the old engine is released, so without the Close above two engines
  // would have the package open at once.
  engine = OpenEngine(Package(), mComparator);
  // Document 32 was added after the snapshot and had no explicit commit, so it has to be entered
  // by hand, and finding it shows that closing kept it.
  auto expected = before;
  expected[32] = Record("/docs/after.txt");
  // Looking up to 33 also proves that this id is still unused, which the next addition then
  // receives.
  EXPECT_EQ(AllDocData(*engine, 33), expected);
  EXPECT_EQ(AddFile(*engine, "/docs/reopened.txt"), 33);
}

TEST_F(KestrunMaintenanceTest, CompactionRefusals) {
  {
    // The index has to exist before it can be opened read-only, so a writer creates it and closes
    // first.
    auto engine = MakeIndex(3);
    engine->Close();
  }
  OpenOptions readOnly;
  readOnly.writable = false;
  auto reader = OpenEngine(Package(), mComparator, readOnly);
  // The two refusals are told apart by their code: an open read-only engine reports kKestReadOnly,
  // and the same engine once closed reports kKestNotOpen.
  EXPECT_EQ(KestWhat([&] { reader->Compact(); }), Kestrun::kKestReadOnly);
  reader->Close();
  EXPECT_EQ(KestWhat([&] { reader->Compact(); }), Kestrun::kKestNotOpen);
}

TEST_F(KestrunMaintenanceTest, CompactionSweepsLeftoversOfAnInterruptedRun) {
  auto engine = MakeIndex(4);
  const std::string leftover = Package() + "/Temporary/compact-Left0ver";
  // Creates the Temporary folder too if it is absent, so the leftover can be planted whether or
  // not the engine made that folder.
  std::filesystem::create_directories(leftover);
  {
    std::FILE* file = std::fopen((leftover + "/postlist.glass").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("half a table", file);
    std::fclose(file);
  }
  KestrunStatistics statistics;
  engine->GetStatistics(statistics);
  // Confirms that the planted file is counted before the compaction, so the empty folder
  // afterwards is the result of sweeping.
  EXPECT_GT(statistics.temporarySize, 0);
  engine->Compact();
  EXPECT_TRUE(FolderEmpty(Package() + "/Temporary"));
  EXPECT_EQ(AllDocData(*engine, 4).size(), 4u);
}

// ---------------------------------------------------------------- sort

TEST_F(KestrunMaintenanceTest, SortCompactsWhenDueAndKeepsEveryDocData) {
  // Removing 4 of 20 documents makes 20 percent obsolete, which passes both the count of 3 and the
  // 10 percent set here.
  AutoCompactRule rule(3, 10);
  auto engine = MakeIndex(20);
  EXPECT_FALSE(engine->IndexNeedsSorting());  // nothing obsolete

  engine->RemoveDocuments({2, 4, 6, 8});
  EXPECT_FALSE(engine->IndexNeedsSorting()) << "changes wait for their commit first";
  engine->CommitIndex(0);
  EXPECT_TRUE(engine->IndexNeedsSorting());

  engine->SetAutoCompact(false);
  EXPECT_FALSE(engine->IndexNeedsSorting());
  // The index is due by the rule at this point, so the four ids that stay in the deleted list show
  // that the switch alone holds the compaction back.
  engine->SortIndex(true, true);
  EXPECT_EQ(Deleted(*engine).size(), 4u) << "no compaction while switched off";
  engine->SetAutoCompact(true);

  const auto before = AllDocData(*engine, 20);
  ASSERT_EQ(before.size(), 16u);
  // Both arguments are false here, unlike the call above, and a due compaction still has to
  // happen.
  engine->SortIndex(false, false);
  EXPECT_FALSE(engine->IndexNeedsSorting());
  EXPECT_TRUE(Deleted(*engine).empty());
  EXPECT_EQ(AllDocData(*engine, 20), before);
  // Goes from each stored record to its path and back to the id by a search, so the path lookup is
  // checked along with the records themselves.
  for (const auto& [id, record] : before) {
    EXPECT_EQ(FindOne(*engine, PathOf(record.data(), int32_t(record.size()))), id);
  }
  EXPECT_EQ(AddFile(*engine, "/docs/new.txt"), 21);
}

TEST_F(KestrunMaintenanceTest, SortBelowTheRuleChangesNothing) {
  // The removals below make 4 of 10 documents obsolete, which is under both the count of 5 and the
  // 50 percent set here.
  AutoCompactRule rule(5, 50);
  auto engine = MakeIndex(10);
  engine->RemoveDocuments({1, 2, 3, 4});  // enough documents but only 40 %
  engine->CommitIndex(0);
  EXPECT_FALSE(engine->IndexNeedsSorting());
  engine->SortIndex(true, true);
  EXPECT_EQ(Deleted(*engine), (std::vector<int32_t>{1, 2, 3, 4}));
  KestrunInformation information;
  engine->GetInformation(information);
  // An uncompacted index keeps kCompactNone, whereas a finished compaction reports kCompactDone.
  EXPECT_EQ(information.compactStatus, Kestrun::kCompactNone);
}

TEST_F(KestrunMaintenanceTest, SortRefreshesTheWordCount) {
  auto engine = MakeIndex(2);
  KestrunStatistics statistics;
  engine->GetStatistics(statistics);
  const int64_t before = statistics.distinctWords;
  // Neither word occurs in the texts of MakeIndex, so the count of distinct words must rise by
  // exactly two.
  Add(*engine, {"zyxwvut qponmlk"}, Record("/docs/new.txt"));
  engine->CommitIndex(0);
  engine->SortIndex(true, true);
  engine->GetStatistics(statistics);
  EXPECT_EQ(statistics.distinctWords, before + 2);
}

// ---------------------------------------------------------------- information record

TEST_F(KestrunMaintenanceTest, InformationRecordFigures) {
  auto engine = MakeIndex(12);
  engine->RemoveDocuments({1, 2, 3});
  engine->CommitIndex(0);
  KestrunStatistics statistics;
  engine->GetStatistics(statistics);
  KestrunInformation information;
  engine->GetInformation(information);
  // Removed documents stay in this total until a compaction: 12 now, although 3 of them are
  // obsolete.
  EXPECT_EQ(information.documents, 12);
  EXPECT_EQ(information.obsoleteDocuments, 3);
  EXPECT_EQ(information.indexSize, statistics.indexSize);
  EXPECT_EQ(information.contentsSize, statistics.storedContentsSize);
  EXPECT_EQ(information.rawFilesSize, statistics.storedDocumentsSize);
  EXPECT_GT(information.contentsSize, 0);
  // Obsolete documents hold space that only a compaction gives back.
  EXPECT_GT(information.compactIndexSize, 0);
  // While documents are obsolete this is an expected size below the present one. After the
  // compaction further down it is 0.
  EXPECT_LT(information.compactIndexSize, information.indexSize);
  EXPECT_EQ(information.archiveStatus, Kestrun::kArchiveNone);
  EXPECT_EQ(information.compactStatus, Kestrun::kCompactNone);
  EXPECT_EQ(information.lastArchiveDate, 0);
  EXPECT_EQ(information.missingDiskSpaceForCompact, 0);
  EXPECT_EQ(information.sanityFlags, 0u);

  AddFile(*engine, "/docs/pending.txt");
  engine->GetInformation(information);
  // Only this bit is tested, so other flags would not disturb the check. The later comparison with
  // 0 shows that the compaction also settles the pending change.
  EXPECT_EQ(information.sanityFlags & Kestrun::kSanityUncommittedChanges,
            uint32_t(Kestrun::kSanityUncommittedChanges));

  engine->Compact();
  engine->GetInformation(information);
  EXPECT_EQ(information.compactIndexSize, 0);
  // 12 documents less the 3 removed plus the pending one leave 10.
  EXPECT_EQ(information.documents, 10);
  EXPECT_EQ(information.sanityFlags, 0u);

  engine->Close();
  EXPECT_EQ(KestWhat([&] { engine->GetInformation(information); }), Kestrun::kKestNotOpen);
}

// The package keeps the date of the last archive; times past 2038 and the 4-byte files of
// earlier engines both read as the seconds they are.
TEST_F(KestrunMaintenanceTest, TheKeptArchiveDateReadsWhole) {
  struct Row {
    const char* what;
    std::string bytes;
    int64_t date;
  };
  // The explicit lengths are needed because the data contains zero bytes, at which a string built
  // from a plain pointer would end. The date 4026531840 is above 2147483647, so a 4-byte value has
  // to be read as unsigned or it would turn negative.
  const Row rows[] = {
      {"8 bytes, 2100", std::string("\x00\x00\x00\x00\xF4\x86\x57\x00", 8), 4102444800},
      {"8 bytes, 2023", std::string("\x00\x00\x00\x00\x65\x53\xF1\x00", 8), 1700000000},
      {"4 bytes of an earlier engine, 2097", std::string("\xF0\x00\x00\x00", 4), 4026531840},
      {"4 bytes of an earlier engine, 2023", std::string("\x65\x53\xF1\x00", 4), 1700000000},
      {"3 bytes: no date", std::string("\x65\x53\xF1", 3), 0},
  };
  auto engine = MakeIndex(1);
  const std::string dateFile = Package() + "/" + kestrun::kArchiveDateFile;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The file is replaced while the engine stays open, so the date has to be read from it at each
    // call and not remembered from the open.
    KsWriteFileAtomic(dateFile, row.bytes);
    // A new record for each row keeps the date of the previous row from passing as the result of
    // this one.
    KestrunInformation information;
    engine->GetInformation(information);
    EXPECT_EQ(information.lastArchiveDate, row.date);
  }
  engine->Close();
}

// ---------------------------------------------------------------- garbage documents

TEST_F(KestrunMaintenanceTest, GarbageDocumentsAreTheOnesFullOfUniqueWords) {
  auto engine = OpenEngine(Package(), mComparator);
  for (int i = 0; i < 6; ++i) {
    Add(*engine, {"the report of the team about the budget and the plan"},
        Record("/docs/normal" + std::to_string(i)));
  }
  // Each generated word combines the seed with a multiple of 7919, such as qa0x, qa7919x and
  // qa15838x. No word repeats within a text, and the seed keeps the three junk texts from sharing
  // any of them.
  auto junk = [](char seed, int words) {
    std::string text = "the report ";
    for (int w = 0; w < words; ++w) {
      text += std::string("q") + seed + std::to_string(w * 7919) + "x ";
    }
    return text;
  };
  const int32_t worst = Add(*engine, {junk('a', 300)}, Record("/docs/junk-a"));
  // Here 150 of 157 words are unique to the document, against 300 of 302 in the first junk text,
  // so its score must be lower.
  const int32_t milder =
      Add(*engine, {junk('b', 150) + "team budget plan about and"}, Record("/docs/junk-b"));
  const int32_t removed = Add(*engine, {junk('c', 300)}, Record("/docs/junk-c"));
  // This text is as full of unique words as the worst one, so its absence from the result shows
  // that removed documents are skipped.
  engine->RemoveDocument(removed);
  engine->CommitIndex(0);

  std::vector<std::pair<int32_t, float>> found;
  // The first argument is a minimum number of words. The junk texts have 302 and 157, so 100
  // admits both, 200 only the first and 1000 neither; the normal texts have 11 words each. Each
  // call replaces the earlier content of the vector.
  engine->FindGarbageDocuments(100, found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, worst);
  EXPECT_EQ(found[1].first, milder);
  EXPECT_GT(found[0].second, found[1].second);
  EXPECT_GT(found[0].second, 0.9f);
  EXPECT_LE(found[0].second, 1.0f);

  engine->FindGarbageDocuments(200, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, worst);
  engine->FindGarbageDocuments(1000, found);
  EXPECT_TRUE(found.empty());
}

// ---------------------------------------------------------------- content dictionary

std::string Sentence(int i) {
  static const char* const kSubjects[] = {"The finance team", "Our northern office",
                                          "The board of directors", "The quality group"};
  static const char* const kActions[] = {
      "reviewed the quarterly figures", "approved the travel budget",
      "discussed the supplier contracts", "planned the annual inventory"};
  // Subject and action repeat after 16 sentences while the number differs for each i. For i = 5
  // both indexes are 1, giving "Our northern office approved the travel budget on meeting 185. ".
  return std::string(kSubjects[i % 4]) + " " + kActions[(i / 4) % 4] + " on meeting " +
         std::to_string(i * 37) + ". ";
}

// Builds 6 to 10 sentences: Report(7) has 8, from Sentence(21) to Sentence(28). The next report
// starts only 3 sentences later, so neighbours overlap and give a dictionary common pieces to
// learn. The text depends on i alone, so a test can rebuild it for comparison.
std::string Report(int i) {
  std::string text = "Quarterly report number " + std::to_string(i) + ". ";
  for (int s = 0; s < 6 + i % 5; ++s) {
    text += Sentence(i * 3 + s);
  }
  return text;
}

struct StoredHeader {
  uint8_t flags = 0;
  uint32_t dictionaryId = 0;
  std::string contentPart;
};

StoredHeader ReadHeader(Kestrun& engine, int32_t id) {
  // Takes the raw record straight from the Xapian database, so the stored form is seen before the
  // engine decodes it.
  const std::string data = engine.Internals().Db().get_document(Xapian::docid(id)).get_data();
  StoredHeader header;
  EXPECT_GE(data.size(), 10u);
  // The expectation above records a failure but does not stop, so this return prevents reading
  // past the end of a short record.
  if (data.size() < 10) {
    return header;
  }
  // Reads four bytes with the highest first. The cast to uint8_t comes before the widening, since
  // a negative char would otherwise fill the upper bits with ones.
  auto u32 = [&](size_t at) {
    return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
           (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
  };
  // The flags are in byte 1, the dictionary id in bytes 2 to 5, the length of the content part in
  // bytes 6 to 9, and the content starts at byte 10.
  header.flags = uint8_t(data[1]);
  header.dictionaryId = u32(2);
  header.contentPart = data.substr(10, u32(6));
  return header;
}

TEST_F(KestrunMaintenanceTest, TrainedDictionaryIsUsedByLaterContentsAndReadsBack) {
  std::string dictionary(112640, '\0');
  {
    auto engine = OpenEngine(Package(), mComparator);
    EXPECT_FALSE(engine->CanExportContentDictionary());
    for (int i = 0; i < 40; ++i) {
      Add(*engine, {Report(i)}, Record("/docs/report" + std::to_string(i)));
    }
    engine->CommitIndex(0);
    ASSERT_TRUE(engine->CanExportContentDictionary());
    // Carries the room in the buffer into the call and the size of the dictionary out of it. The
    // string is then cut to that size, because the calls below take its size as the length of the
    // dictionary.
    int32_t length = int32_t(dictionary.size());
    ASSERT_TRUE(engine->ExportContentDictionary(1000, 100, dictionary.data(), length));
    ASSERT_GT(length, 0);
    ASSERT_LE(size_t(length), dictionary.size());
    dictionary.resize(size_t(length));
    engine->Close();
  }
  const unsigned zstdId = ZDICT_getDictID(dictionary.data(), dictionary.size());
  ASSERT_NE(zstdId, 0u) << "a trained dictionary carries its id";

  // The indexer hands the dictionary to the next open; contents written then use it.
  auto engine = std::make_unique<Kestrun>();
  // The dictionary has to be set before Open, so the engine is built by hand here and not through
  // OpenEngine.
  engine->SetContentCompression(5, dictionary.data(), int32_t(dictionary.size()));
  KestrunVersion version{3, 0};
  engine->Open(Package(), EngineOptions(mComparator), version);
  const std::string text = Report(77);
  const int32_t id = Add(*engine, {text}, Record("/docs/new-report"));
  engine->CommitIndex(0);
  const StoredHeader header = ReadHeader(*engine, id);
  EXPECT_NE(header.flags & kestrun::kStoredContentDictionary, 0);
  // Two different ids are checked: the record names the dictionary by the engine's own id, while
  // the zstd frame inside carries the id that zstd put into the dictionary.
  EXPECT_EQ(header.dictionaryId, engine->Internals().contentDictionaryId);
  EXPECT_EQ(ZSTD_getDictID_fromFrame(header.contentPart.data(), header.contentPart.size()), zstdId);
  EXPECT_EQ(ReadHeader(*engine, 1).flags & kestrun::kStoredContentDictionary, 0)
      << "older contents keep their form";
  {
    // ReadStoredFields is called with the engine's mutex held, and the braces release it before
    // Close.
    StMutexLocker lock(&engine->Internals().mutex);
    EXPECT_EQ(engine->Internals().ReadStoredFields(id, false)[0], KsUTF8ToUTF16(text));
  }
  engine->Close();

  // Read back by an engine that was not handed the dictionary: the index keeps it.
  auto reader = OpenEngine(Package(), mComparator);
  // Declared after the reader, so the lock is released before the engine that owns the mutex is
  // destroyed.
  StMutexLocker lock(&reader->Internals().mutex);
  EXPECT_EQ(reader->Internals().ReadStoredFields(id, false)[0], KsUTF8ToUTF16(text));
  // Document 1 holds Report(0), because ids start at 1 and the loop at 0. It was stored without
  // the dictionary, so one engine has to read both forms.
  EXPECT_EQ(reader->Internals().ReadStoredFields(1, false)[0], KsUTF8ToUTF16(Report(0)));
}

TEST_F(KestrunMaintenanceTest, DictionaryExportRefusals) {
  struct Case {
    const char* what;
    int32_t samples, percent, length;
    bool buffer;
  };
  // Each row spoils one argument and keeps the others valid, so a refusal can be traced to that
  // argument.
  const Case cases[] = {
      {"no samples", 0, 100, 4096, true},  {"no share", 10, 0, 4096, true},
      {"over 100 %", 10, 101, 4096, true}, {"no buffer", 10, 100, 4096, false},
      {"tiny buffer", 10, 100, 100, true},
  };
  auto engine = MakeIndex(10);
  std::string buffer(4096, '\0');
  for (const Case& c : cases) {
    // The call takes the length by reference and the row is const, so each round passes its own
    // copy.
    int32_t length = c.length;
    EXPECT_EQ(KestWhat([&] {
                engine->ExportContentDictionary(c.samples, c.percent,
                                                c.buffer ? buffer.data() : nullptr, length);
              }),
              Kestrun::kKestInvalidArgument)
        << c.what;
  }
}

TEST_F(KestrunMaintenanceTest, DictionaryNeedsStoredContentsAndEnoughText) {
  std::string buffer(112640, '\0');
  {
    auto engine = MakeIndex(3);  // too few documents to learn from
    EXPECT_FALSE(engine->CanExportContentDictionary());
    int32_t length = int32_t(buffer.size());
    // Too little text is an ordinary outcome reported by false, unlike the invalid arguments
    // above, which throw.
    EXPECT_FALSE(engine->ExportContentDictionary(1000, 100, buffer.data(), length));
    engine->Close();
  }
  OpenOptions noContents;
  noContents.storeContents = false;
  // The package of the fixture already holds an index with stored contents, so the one without
  // them gets a folder of its own.
  ScratchFolder other;
  auto engine = OpenEngine(other.Path() + "/NoContents.ksindex", mComparator, noContents);
  for (int i = 0; i < 20; ++i) {
    Add(*engine, {Report(i)}, Record("/docs/r" + std::to_string(i)));
  }
  engine->CommitIndex(0);
  EXPECT_FALSE(engine->CanExportContentDictionary());
  int32_t length = int32_t(buffer.size());
  EXPECT_FALSE(engine->ExportContentDictionary(1000, 100, buffer.data(), length));
}

// A dictionary is made of pieces of the stored texts, and its caller keeps it in a plain
// file: an encrypted index never exports one.
TEST_F(KestrunMaintenanceTest, AnEncryptedIndexExportsNoDictionary) {
  OpenOptions encrypted;
  encrypted.password = "index secret";
  ScratchFolder other;
  auto engine = OpenEngine(other.Path() + "/Sealed.ksindex", mComparator, encrypted);
  // These are the same 40 texts from which the unencrypted index trains a dictionary, so the
  // refusal comes from the password and not from a lack of text.
  for (int i = 0; i < 40; ++i) Add(*engine, {Report(i)}, Record("/docs/s" + std::to_string(i)));
  engine->CommitIndex(0);
  EXPECT_FALSE(engine->CanExportContentDictionary());
  std::string buffer(112640, '\0');
  int32_t length = int32_t(buffer.size());
  EXPECT_FALSE(engine->ExportContentDictionary(1000, 100, buffer.data(), length));
}

}  // namespace
