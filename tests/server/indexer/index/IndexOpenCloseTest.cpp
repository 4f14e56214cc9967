// Opening and closing the index package: version, package mark, refusals, compression
// tuning and the content dictionary left for the next rebuild.
#include <sys/time.h>

#include <optional>

#include "IndexTestSupport.h"
#include "engine/KestrunImpl.h"
#include "runtime/Base64.h"
#include "runtime/CDateTime.h"

using namespace index_test;
using kestrun_test::OpenEngine;
using kestrun_test::OpenOptions;

namespace {

// The class code tells who refused: kIndx marks the indexer's own refusals, such as a second open,
// and kKest marks failures raised by the engine.
constexpr uint32_t kIndx = KsClassCode("Indx");
constexpr uint32_t kKest = KsClassCode("Kest");
constexpr int64_t kDay = 86400;

// The empty optional keeps a missing file apart from an empty one, so one EXPECT_EQ can check both
// the content and the absence of a file.
std::optional<std::string> FileContent(const std::string& path) {
  if (!KsFileExists(path)) return std::nullopt;
  return KsReadFile(path);
}

// Whole seconds with no microseconds, so that a later comparison with KsFileModificationTime can
// be exact. A failed ASSERT leaves just this helper; the calling test goes on with the failure
// recorded.
void SetModificationTime(const std::string& path, int64_t seconds) {
  const struct timeval times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// Makes an index package the way another run (or another program) left it.
void MakeIndex(const std::string& package, OpenOptions options = {}) {
  // Declared before the engine so that it is still alive for as long as the engine may compare
  // with it.
  kestrun_test::PathComparator comparator;
  auto engine = OpenEngine(package, comparator, options);
  engine->Close();
}

class IndexOpenCloseTest : public IndexerFixture {};

// ---- Opening ---------------------------------------------------------------------------

TEST_F(IndexOpenCloseTest, NewPackageOpensAsVersion3AndGetsTheSettingsAndTuning) {
  // The two settings get opposite values, so a mix-up between them on the way to the engine would
  // show.
  indexer().mSettings.StoreContents = false;
  indexer().mSettings.StoreRawFiles = true;
  const std::string package = Package("New");
  indexer().OpenIndex(package);

  ASSERT_NE(indexer().mEngine, nullptr);
  EXPECT_TRUE(indexer().mEngine->IsOpen());
  EXPECT_EQ(indexer().mIndexVersionMajor, 3u);
  EXPECT_EQ(indexer().mIndexVersionMinor, 0u);
  EXPECT_EQ(FileContent(KsJoinPath(package, "Contents/PkgInfo")), "KSIxKSPo");
  // Opening does not create the dictionary file; it is CloseIndex that may leave one.
  EXPECT_FALSE(KsFileExists(KsJoinPath(package, "zstdDictForNextRebuild")));

  const Kestrun::Impl& engine = indexer().mEngine->Internals();
  EXPECT_FALSE(engine.storeContents);
  EXPECT_TRUE(engine.storeRawFiles);
  EXPECT_EQ(engine.cipher, nullptr) << "no password, no encryption";
  // The indexer itself serves as comparator, swapper and archive listener through three of its
  // base classes, so it has to outlive the engine it opened.
  EXPECT_EQ(engine.comparator, static_cast<KestrunDocDataComparator*>(&indexer()));
  EXPECT_EQ(engine.swapper, static_cast<KestrunDocDataSwapper*>(&indexer()));
  EXPECT_EQ(engine.archiveListener, static_cast<KestrunArchiveNotificationListener*>(&indexer()));
  EXPECT_TRUE(engine.contentDictionary.empty());
  EXPECT_EQ(engine.olderFormatOptions, 0) << "a current index needs no older-format option";
  EXPECT_EQ(engine.cacheSize, 16777216);
  EXPECT_EQ(engine.termCacheTuning, (std::vector<int32_t>{4096, 128, 4096, 32768, 32768}));
  EXPECT_EQ(engine.documentCacheTuning, (std::vector<int32_t>{262144, 256, 262144, 4, 16384, 64}));
}

// What counts is whether anything named Contents exists, not whether the index is new: an index
// made by the engine alone still gets the mark. An existing Contents, even a plain file, is left
// as it is, and the open succeeds all the same.
TEST_F(IndexOpenCloseTest, PkgInfoIsWrittenOnlyWhenContentsWasMissing) {
  struct Case {
    const char* name;
    bool makeIndex;                           // the engine made the package before
    std::optional<std::string> contentsFile;  // "Contents" is a file with this text
    bool makeContents;                        // "Contents" is an empty folder
    std::optional<std::string> pkgInfo;       // "Contents/PkgInfo" before
    std::optional<std::string> expected;      // "Contents/PkgInfo" after
  };
  const Case cases[] = {
      {"missing package", false, std::nullopt, false, std::nullopt, "KSIxKSPo"},
      {"index without Contents", true, std::nullopt, false, std::nullopt, "KSIxKSPo"},
      {"Contents without PkgInfo", true, std::nullopt, true, std::nullopt, std::nullopt},
      {"Contents with another PkgInfo", true, std::nullopt, true, "APPLxxxx", "APPLxxxx"},
      {"Contents is a file", true, "not a folder", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = Package(c.name);
    const std::string contents = KsJoinPath(package, "Contents");
    // The order matters: MakeIndex creates the package folder that Contents goes into, and PkgInfo
    // in turn needs the Contents folder.
    if (c.makeIndex) MakeIndex(package);
    if (c.makeContents) KsCreateFolder(contents);
    if (c.contentsFile) KsWriteFileAtomic(contents, *c.contentsFile);
    if (c.pkgInfo) KsWriteFileAtomic(KsJoinPath(contents, "PkgInfo"), *c.pkgInfo);

    indexer().OpenIndex(package);
    EXPECT_EQ(FileContent(KsJoinPath(contents, "PkgInfo")), c.expected);
    if (c.contentsFile) {
      EXPECT_EQ(FileContent(contents), c.contentsFile);
    }
    // Without the close the next row's OpenIndex would be refused as a second open.
    indexer().CloseIndex();
  }
}

// The option follows the major version alone: 3.1 and 3.0 get 0, while 2.5 and 0.0 get 8. Opening
// does not raise the stored version either, so an index of 2.5 still reports 2.5 afterwards.
TEST_F(IndexOpenCloseTest, StoredVersionComesBackAndOlderFormatsGetTheirOption) {
  struct Case {
    int32_t major, minor;
    int32_t olderFormatOptions;
  };
  const Case cases[] = {{3, 1, 0}, {3, 0, 0}, {2, 5, 8}, {0, 0, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    const std::string package =
        Package("Stored " + std::to_string(c.major) + "." + std::to_string(c.minor));
    OpenOptions options;
    options.major = c.major;
    options.minor = c.minor;
    MakeIndex(package, options);

    indexer().OpenIndex(package);
    EXPECT_EQ(indexer().mIndexVersionMajor, uint32_t(c.major));
    EXPECT_EQ(indexer().mIndexVersionMinor, uint32_t(c.minor));
    EXPECT_EQ(indexer().mEngine->Internals().olderFormatOptions, c.olderFormatOptions);
    indexer().CloseIndex();
  }
}

TEST_F(IndexOpenCloseTest, NewerFormatIsRefusedAndLeavesNoEngine) {
  const std::string package = Package("Newer");
  OpenOptions options;
  // One above the major version 3 that a new package gets; the minor version keeps its default.
  options.major = 4;
  MakeIndex(package, options);

  size_t levels = 0;
  const HierarchicalLevel failure =
      FirstLevelThrown([&] { indexer().OpenIndex(package); }, &levels);
  EXPECT_EQ(failure.classCode, kKest);
  EXPECT_EQ(failure.what, Kestrun::kKestNewerFormat);
  EXPECT_EQ(failure.when, 1);
  // A single level means that the indexer passed the engine's failure on without adding a level of
  // its own.
  EXPECT_EQ(levels, 1u);
  EXPECT_EQ(indexer().mEngine, nullptr);

  // Nothing is left half open: another package opens in the same indexer.
  indexer().OpenIndex(Package("Current"));
  EXPECT_EQ(indexer().mIndexVersionMajor, 3u);
}

TEST_F(IndexOpenCloseTest, SecondOpenIsRefusedAndKeepsTheOpenIndex) {
  indexer().OpenIndex(Package("First"));
  Kestrun* first = indexer().mEngine;

  // The refusal has to come before the second package is touched, which is why its folder must not
  // exist afterwards. The open index keeps the same engine object, not just an equal one.
  const HierarchicalLevel failure =
      FirstLevelThrown([&] { indexer().OpenIndex(Package("Second")); });
  EXPECT_EQ(failure.classCode, kIndx);
  EXPECT_EQ(failure.what, 1);
  EXPECT_EQ(failure.when, 1);
  EXPECT_EQ(indexer().mEngine, first);
  EXPECT_TRUE(first->IsOpen());
  EXPECT_FALSE(KsFileExists(Package("Second")));
}

// The engine's reasons stay distinct: an encrypted index without a password gives kKestEncrypted,
// a plain index with a password gives kKestWrongPassword. Opening again with the right password
// straight after the failure shows that the failed open did not keep hold of the package.
TEST_F(IndexOpenCloseTest, EngineOpenFailurePassesOnUnchangedAndAllowsAnotherOpen) {
  struct Case {
    const char* name;
    std::string createdWith;  // the package's password
    uint32_t creator;
    std::string openWith;
    int32_t what;
    // Empty for the index of another program, since no password would make it open.
    std::optional<std::string> retryWith;  // a password that then opens it
  };
  const Case cases[] = {
      {"encrypted index, no password", "secret", kestrun_test::kCreator, "",
       Kestrun::kKestEncrypted, "secret"},
      {"plain index, a password", "", kestrun_test::kCreator, "secret", Kestrun::kKestWrongPassword,
       ""},
      {"another program's index", "", KsClassCode("Othr"), "", Kestrun::kKestNotAnIndex,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = Package(c.name);
    OpenOptions options;
    options.password = c.createdWith;
    options.creator = c.creator;
    MakeIndex(package, options);

    // OpenIndex takes the password from this member, so it must be set first; an empty one means
    // no encryption. Setting it in every row also wipes the retry password of the row before.
    indexer().mEncryptionPassword = c.openWith;
    size_t levels = 0;
    const HierarchicalLevel failure =
        FirstLevelThrown([&] { indexer().OpenIndex(package); }, &levels);
    EXPECT_EQ(failure.classCode, kKest);
    EXPECT_EQ(failure.what, c.what);
    EXPECT_EQ(failure.when, 1);
    EXPECT_EQ(levels, 1u) << "the engine's failure is passed on as it is";
    EXPECT_EQ(indexer().mEngine, nullptr);

    if (c.retryWith) {
      indexer().mEncryptionPassword = *c.retryWith;
      indexer().OpenIndex(package);
      EXPECT_TRUE(indexer().mEngine->IsOpen());
      indexer().CloseIndex();
    }
  }
}

TEST_F(IndexOpenCloseTest, FailureAfterTheOpenClosesTheIndexAgain) {
  // A share above 100 % is refused when the tuning preferences reach the engine.
  SetPrefs({{kProDomain, "GarbageFilterNewWordsPerFileMinPercentage", int64_t(150)}});
  // The engine has already opened the package when the 150 is refused, so OpenIndex must undo its
  // own work: release the package, clear the engine pointer and set the version back to 0.
  const std::string package = Package("Tuning");
  const HierarchicalLevel failure = FirstLevelThrown([&] { indexer().OpenIndex(package); });
  EXPECT_EQ(failure.classCode, kKest);
  EXPECT_EQ(failure.what, Kestrun::kKestInvalidArgument);
  EXPECT_EQ(indexer().mEngine, nullptr);
  EXPECT_EQ(indexer().mIndexVersionMajor, 0u) << "no index is open, so it has no version";

  // The package was released: another engine of this process can open it at once.
  auto engine = OpenEngine(package, mComparator);
  EXPECT_TRUE(engine->IsOpen());
  engine->Close();
}

// The two levels are looked up separately and each falls back to 5 by itself: a document level of
// 9 leaves the content level at 5. For one key the program's own domain wins, so 2 there beats 7
// in the shared domain.
TEST_F(IndexOpenCloseTest, CompressionLevelsComeFromThePreferences) {
  struct Case {
    const char* name;
    std::vector<Pref> prefs;
    int32_t contentLevel, documentLevel;
  };
  const Case cases[] = {
      {"none set", {}, 5, 5},
      {"document level only", {{kProDomain, "DocumentZstdLevel", int64_t(9)}}, 5, 9},
      {"content level only", {{kProDomain, "ContentZstdLevel", int64_t(12)}}, 12, 5},
      {"both in the shared domain",
       {{kSharedDomain, "ContentZstdLevel", int64_t(3)},
        {kSharedDomain, "DocumentZstdLevel", int64_t(7)}},
       3,
       7},
      {"own domain before the shared one",
       {{kProDomain, "DocumentZstdLevel", int64_t(2)},
        {kSharedDomain, "DocumentZstdLevel", int64_t(7)}},
       5,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The levels are read during the open, so the preferences have to be in place before it.
    SetPrefs(c.prefs);
    indexer().OpenIndex(Package(c.name));
    EXPECT_EQ(indexer().mEngine->Internals().contentLevel, c.contentLevel);
    EXPECT_EQ(indexer().mEngine->Internals().documentLevel, c.documentLevel);
    indexer().CloseIndex();
  }
}

// The preference is worded as a negative and the engine's flag as a positive, so true has to
// arrive as false.
TEST_F(IndexOpenCloseTest, OpenHandsOverTheTuningPreferences) {
  SetPrefs({{kProDomain, "DisableAutoCompact", true}});
  indexer().OpenIndex(Package("Tuned"));
  EXPECT_FALSE(indexer().mEngine->Internals().autoCompact);
}

// A preference that decodes wins over the file. One that does not, such as a text with * and !,
// which are outside the Base64 alphabet, is ignored and the file is used. An empty file gives the
// same result as no file.
TEST_F(IndexOpenCloseTest, ContentDictionaryComesFromTheFileOrThePreference) {
  // The two dictionaries differ in content, so the one that reaches the engine shows which source
  // was taken.
  const std::string fromFile(2048, 'f');
  const std::string fromPref = "a dictionary set by hand, " + std::string(1500, 'p');
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> pref;  // ContentZstdDictionaryCompressed as set
    std::string expected;
  };
  const Case cases[] = {
      {"file only", fromFile, std::nullopt, fromFile},
      {"preference replaces the file", fromFile, KsBase64Encode(fromPref), fromPref},
      {"preference without file", std::nullopt, KsBase64Encode(fromPref), fromPref},
      {"preference that does not decode", fromFile, "not*base64!", fromFile},
      {"empty file", std::string(), std::nullopt, ""},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = Package(c.name);
    // The dictionary file has to be there before the open, so the folder is made by hand.
    // OpenIndex must therefore accept a folder that holds no index yet and create one in it.
    KsCreateFolder(package);
    if (c.file) KsWriteFileAtomic(KsJoinPath(package, "zstdDictForNextRebuild"), *c.file);
    std::vector<Pref> prefs;
    if (c.pref) prefs.push_back({kProDomain, "ContentZstdDictionaryCompressed", *c.pref});
    SetPrefs(prefs);

    indexer().OpenIndex(package);
    EXPECT_EQ(indexer().mEngine->Internals().contentDictionary, c.expected);
    indexer().CloseIndex();
  }
}

// ---- Closing ---------------------------------------------------------------------------

TEST_F(IndexOpenCloseTest, CloseWithoutAnIndexIsRefused) {
  // An indexer that never opened an index and one that has already closed it are refused alike,
  // with 2 for what. The when of 2 marks the close, where failures of OpenIndex carry 1.
  const HierarchicalLevel never = FirstLevelThrown([&] { indexer().CloseIndex(); });
  EXPECT_EQ(never.classCode, kIndx);
  EXPECT_EQ(never.what, 2);
  EXPECT_EQ(never.when, 2);

  indexer().OpenIndex(Package("Once"));
  indexer().CloseIndex();
  EXPECT_EQ(indexer().mEngine, nullptr);
  const HierarchicalLevel twice = FirstLevelThrown([&] { indexer().CloseIndex(); });
  EXPECT_EQ(twice.classCode, kIndx);
  EXPECT_EQ(twice.what, 2);
}

// The date is stored as four bytes, highest first: 1700000000 is 0x6553F100 and becomes 65 53 F1
// 00. A date of 0 means no update yet and is stored as an empty string, not as four zero bytes.
// The strings are built with an explicit length because the zero byte would otherwise end the
// first one early.
TEST_F(IndexOpenCloseTest, CloseCommitsHandsOverTheLastUpdateAndReleasesTheIndex) {
  struct Case {
    int64_t lastUpdateStop;
    std::string stored;  // what the engine keeps as the last update date
  };
  const Case cases[] = {
      {0, ""},
      {1700000000, std::string("\x65\x53\xF1\x00", 4)},
      {0x123456789, std::string("\x23\x45\x67\x89", 4)},  // only the low 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastUpdateStop);
    const std::string package = Package("Dates " + std::to_string(c.lastUpdateStop));
    indexer().OpenIndex(package);
    // The false leaves the reports uncommitted, so the 3 documents counted after reopening can
    // only come from the commit that CloseIndex makes.
    AddReports(*indexer().mEngine, 3, false);
    indexer().mUpdates.lastStop = c.lastUpdateStop;
    indexer().CloseIndex();
    EXPECT_EQ(indexer().mEngine, nullptr);

    // A fresh engine reads back what was really stored. It can open the package because CloseIndex
    // has released it.
    auto engine = OpenEngine(package, mComparator);
    EXPECT_EQ(engine->GetLastUpdateDate(), c.stored);
    KestrunStatistics statistics;
    engine->GetStatistics(statistics);
    EXPECT_EQ(statistics.documents, 3) << "what was not committed is committed at close";
    engine->Close();
  }
}

// A dictionary is written when several conditions hold together: the export is not switched off,
// enough samples are asked for, the index holds enough content, an enabled location indexes
// contents, and no recent dictionary file is there. Each row that expects no new file fails one of
// them.
TEST_F(IndexOpenCloseTest, CloseLeavesAContentDictionaryForTheNextRebuild) {
  enum Expect { kNoFile, kWritten, kUnchanged };
  struct Case {
    const char* name;
    std::optional<int64_t> exportOnClose;              // ContentExportOnClose
    // Neither 0x4000 nor the bits from 0x100000 up count as contents, so 0xFFF04000 gives no
    // dictionary, while 0x400 is enough. The bits of a disabled location are ignored, even when
    // all of them are set.
    std::vector<std::pair<bool, uint32_t>> locations;  // enabled, file types
    int documents;
    // The age is measured back from the end of the last update, not from now. A file 10 days older
    // than that is kept and one 40 days older is replaced, but with no update date even the 40-day
    // file stays.
    std::optional<int64_t> existingDaysBeforeStop;  // a dictionary file left earlier
    bool stopDateSet;
    Expect expect;
  };
  const std::vector<std::pair<bool, uint32_t>> everything = {{true, 0xFFFFFFFF}};
  // An absent preference exports as the special value 1 does. Other numbers are taken as they
  // stand, so 5 really asks for 5 samples, which is too few. 40 reports hold enough content for a
  // dictionary, 5 do not.
  const Case cases[] = {
      {"preference absent", std::nullopt, everything, 40, std::nullopt, true, kWritten},
      {"export off", int64_t(0), everything, 40, std::nullopt, true, kNoFile},
      {"1 counts as 1000", int64_t(1), everything, 40, std::nullopt, true, kWritten},
      {"too few samples asked for", int64_t(5), everything, 40, std::nullopt, true, kNoFile},
      {"negative sample count", int64_t(-3), everything, 40, std::nullopt, true, kNoFile},
      {"too little content", std::nullopt, everything, 5, std::nullopt, true, kNoFile},
      {"file from 10 days before the update", std::nullopt, everything, 40, int64_t(10), true,
       kUnchanged},
      {"file from 40 days before the update", std::nullopt, everything, 40, int64_t(40), true,
       kWritten},
      {"file 40 days old, no update yet", std::nullopt, everything, 40, int64_t(40), false,
       kUnchanged},
      {"only the category left out",
       std::nullopt,
       {{true, 0x4000}},
       40,
       std::nullopt,
       true,
       kNoFile},
      {"only bits above the content types",
       std::nullopt,
       {{true, 0xFFF04000}},
       40,
       std::nullopt,
       true,
       kNoFile},
      {"content location disabled",
       std::nullopt,
       {{false, 0xFFFFFFFF}, {true, 0x4000}},
       40,
       std::nullopt,
       true,
       kNoFile},
      {"one content bit is enough",
       std::nullopt,
       {{true, 0x4000}, {true, 0x400}},
       40,
       std::nullopt,
       true,
       kWritten},
      {"no location", std::nullopt, {}, 40, std::nullopt, true, kNoFile},
  };
  const std::string oldDictionary = "an older dictionary";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = Package(c.name);
    const std::string dictionaryPath = KsJoinPath(package, "zstdDictForNextRebuild");
    std::vector<Pref> prefs;
    if (c.exportOnClose) prefs.push_back({kProDomain, "ContentExportOnClose", *c.exportOnClose});
    SetPrefs(prefs);
    // The same indexer runs all rows, so the locations of the row before must go first.
    indexer().mSettings.IndexedLocations.clear();
    for (const auto& [enabled, fileTypes] : c.locations) {
      indexer().mSettings.IndexedLocations.push_back(Location(enabled, fileTypes));
    }

    indexer().OpenIndex(package);
    AddReports(*indexer().mEngine, c.documents);
    const int64_t now = CDateTime::CurrentSeconds();
    // The update ends a day before now, so the two ways to measure age differ: a file from 10 days
    // before the update is 11 days old today.
    indexer().mUpdates.lastStop = c.stopDateSet ? now - kDay : 0;
    const int64_t existingTime =
        now - kDay - (c.existingDaysBeforeStop ? *c.existingDaysBeforeStop : 0) * kDay;
    // Written after the open, so the engine has not loaded it as its dictionary, and aged after
    // the writing, since writing gives the file a new time.
    if (c.existingDaysBeforeStop) {
      KsWriteFileAtomic(dictionaryPath, oldDictionary);
      SetModificationTime(dictionaryPath, existingTime);
    }
    indexer().CloseIndex();

    const std::optional<std::string> dictionary = FileContent(dictionaryPath);
    switch (c.expect) {
      case kNoFile:
        // The streamed text is evaluated only when the check fails, that is when there is a value,
        // so the dereference does not touch an empty optional.
        EXPECT_FALSE(dictionary.has_value()) << dictionary->size() << " bytes";
        break;
      case kUnchanged:
        EXPECT_TRUE(dictionary == oldDictionary);
        // The time is checked as well as the content: the file must not be rewritten at all,
        // because its age decides whether a later close replaces it.
        EXPECT_EQ(KsFileModificationTime(dictionaryPath), existingTime);
        break;
      case kWritten: {
        // ASSERT and not EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(dictionary.has_value());
        EXPECT_TRUE(*dictionary != oldDictionary);
        EXPECT_GT(dictionary->size(), 0u);
        EXPECT_LE(dictionary->size(), 112640u);
        // The next open hands it to the engine for the contents written from then on.
        indexer().OpenIndex(package);
        EXPECT_TRUE(indexer().mEngine->Internals().contentDictionary == *dictionary);
        // Deleted directly, since CloseIndex would go through the export decision once more. The
        // indexer holds a plain pointer, so it has to be cleared by hand or it would point to a
        // deleted engine when the next row opens its package.
        delete indexer().mEngine;
        indexer().mEngine = nullptr;
        break;
      }
    }
  }
}

}  // namespace
