// The indexer's side of the launch files: ReadParams takes the daemon's lines (rebuild,
// short files, default index, startup volume) and always removes the file;
// WriteResultFile puts the results in place whole and never throws.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "foundation/IndexerLaunchFiles.h"
#include "indexer/Indexer.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "server/indexer/IndexerTestSupport.h"
#include "support/UnprivilegedUser.h"

namespace {

using IndexerPtr = std::unique_ptr<Indexer>;

// A newline follows the last line too, and an empty string becomes an empty line. {"/c", "", "7"}
// gives "/c\n\n7\n", so the lines after an empty one keep their positions.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Puts a socket at path: something there that no one, root included, can open as a file.
void MakeSocketFile(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero-filled, so the bytes of sun_path after the copied name are defined when the whole
  // structure goes to bind.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes the terminating null as well. A failed ASSERT
  // returns from this helper only; the calling test goes on.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind is what creates the file at path, and closing the descriptor does not remove it. The
  // result is kept and checked after the close, since a failing ASSERT returns at once and would
  // leave the descriptor open.
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  ASSERT_EQ(bound, 0) << path;
}

class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the folder lookup and the two file creations, which are meant to land in
    // the test's own folders.
    indexer_test::UsePrivateFolders(mTemp, mEnvironment);
    // The exchange files lie where the daemon puts them, in the temporary folder.
    mExchange = KsStandardFolder(kKsTemporaryFolder, true);
    mParams = KsCreateUniqueFile(mExchange, "KestrunIndexerParams", "");
    mResults = KsCreateUniqueFile(mExchange, "KestrunIndexerResult", "");
  }

  // The order of the arguments matters: the parameters file comes first, the results file second.
  // Tests pass shorter lists to leave out one or both.
  IndexerPtr NewIndexer(std::vector<std::string> arguments) {
    return IndexerPtr(new Indexer("/x/KSServerFileIndexer", arguments));
  }
  IndexerPtr NewIndexer() { return NewIndexer({mParams, mResults}); }

  // An index with one document, closed, and the indexer's own file beside the engine's.
  void MakeIndex() {
    // Declared before the engine, so it is destroyed after it.
    kestrun_test::PathComparator comparator;
    auto engine = kestrun_test::OpenEngine(mPackage, comparator);
    ASSERT_GT(kestrun_test::AddFile(*engine, "/docs/a.txt"), 0);
    // The engine holds the index's writer lock while it is open. Left open, it would make a later
    // rebuild of this index be refused, as ARebuildOfAnIndexInUseIsNoRebuild shows.
    engine->Close();
    KsWriteFileAtomic(mPackage + "/Config", "<Config/>");
  }

  // Only builds the expected path and touches no file, so a test can also use it to check that
  // nothing was created there.
  std::string DefaultIndex() const { return mTemp / "data/Kestrun Server/Main Index.ksindex"; }

  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  std::string mExchange, mParams, mResults;
  // This initializer reads mTemp, and members are initialized in the order of their declaration,
  // so mTemp must stay above it.
  std::string mPackage = mTemp / "Docs.ksindex";
};

// ---- ReadParams ----------------------------------------------------------------------------

TEST_F(ParamsTest, TakesEveryLineOfTheDaemonsFileAndDeletesIt) {
  // A round trip: the daemon's own writer produces the file and ReadParams takes it apart, so the
  // two must agree on the order of the lines.
  IndexerLaunchParameters params;
  params.crawlerPath = "/opt/KS/KSFileCrawler.app";
  params.extractorPath = "/opt/KS/KSFileExtractor.app";
  params.extractorCount = 6;
  params.indexPath = mTemp / "Bücher.ksindex";
  params.update = true;
  params.sourceID = 42;
  params.name = "Bücher";
  params.localLoginKey = "login key";
  params.encryptionPassword = "secret";
  WriteIndexerParametersFile(mParams, params);

  IndexerPtr indexer = NewIndexer();
  indexer->ReadParams();

  EXPECT_EQ(indexer->mCrawler.path, u"/opt/KS/KSFileCrawler.app");
  EXPECT_EQ(indexer->mExtractors.path, u"/opt/KS/KSFileExtractor.app");
  EXPECT_EQ(indexer->mExtractors.count, 6);
  // The index path stays a UTF-8 byte string, so it is compared with the very string that was
  // written, umlaut included.
  EXPECT_EQ(indexer->mIndexPath, params.indexPath);
  EXPECT_TRUE(indexer->mUpdateOnLaunch);
  EXPECT_EQ(indexer->mSourceID, 42);
  // The name is converted to UTF-16: the two UTF-8 bytes of the umlaut become the single unit
  // 00FC.
  EXPECT_EQ(indexer->mIndexName, u"B\u00fccher");
  EXPECT_EQ(indexer->mLocalLoginKey, "login key");
  EXPECT_EQ(indexer->mEncryptionPassword, "secret");
  EXPECT_FALSE(indexer->mRebuild);
  EXPECT_FALSE(KsFileExists(mParams));
}

// The rebuild line is read as a number and compared with one, not tested for being nonzero: " 1"
// counts despite its space, while "2" and "-1" leave the index alone.
TEST_F(ParamsTest, OnlyARebuildValueOfOneDeletesTheIndexFiles) {
  struct Case {
    std::string line;
    bool rebuild;
  };
  const Case cases[] = {{"1", true},  {" 1", true}, {"0", false},
                        {"2", false}, {"", false},  {"-1", false}};
  for (const Case& c : cases) {
    // Repeated in each pass because a rebuild deletes the database. The parameters file is written
    // anew for the same reason: ReadParams removed it in the pass before.
    MakeIndex();
    KsWriteFileAtomic(mParams, JoinLines({"/c", "/e", "2", mPackage, c.line, "1", "7", "Docs"}));
    IndexerPtr indexer = NewIndexer();
    indexer->ReadParams();

    // Both sides are booleans, so one line covers both directions: the database is gone after a
    // rebuild and still there otherwise.
    EXPECT_EQ(!KsFileExists(mPackage + "/Database"), c.rebuild) << c.line;
    EXPECT_EQ(indexer->mRebuild, c.rebuild) << c.line;
    // The queue and first-date flags follow the rebuild that took place; with "0" both stay false.
    EXPECT_EQ(indexer->mSkipCrawlQueue, c.rebuild) << c.line;
    EXPECT_EQ(indexer->mUpdates.skipFirstDate, c.rebuild) << c.line;
    // The index's settings stay, and the lines after the rebuild line are read.
    EXPECT_EQ(KsReadFile(mPackage + "/Config"), "<Config/>") << c.line;
    EXPECT_TRUE(indexer->mUpdateOnLaunch) << c.line;
    EXPECT_EQ(indexer->mSourceID, 7) << c.line;
    EXPECT_EQ(indexer->mIndexName, u"Docs") << c.line;
    EXPECT_FALSE(KsFileExists(mParams)) << c.line;
  }
}

TEST_F(ParamsTest, ARebuildOfAnIndexInUseIsNoRebuild) {
  MakeIndex();
  kestrun_test::PathComparator comparator;
  auto engine = kestrun_test::OpenEngine(mPackage, comparator);  // holds the writer lock
  // The file asks for a rebuild with "1" in its fifth line, but the engine above stays open during
  // ReadParams, so the request is dropped and the three rebuild flags stay false. The lines after
  // it are still taken.
  KsWriteFileAtomic(mParams, JoinLines({"/c", "/e", "2", mPackage, "1", "1", "7", "Docs"}));
  IndexerPtr indexer = NewIndexer();
  indexer->ReadParams();

  EXPECT_TRUE(KsFileExists(mPackage + "/Database"));
  EXPECT_FALSE(indexer->mRebuild);
  EXPECT_FALSE(indexer->mSkipCrawlQueue);
  EXPECT_FALSE(indexer->mUpdates.skipFirstDate);
  EXPECT_TRUE(indexer->mUpdateOnLaunch);
  EXPECT_EQ(indexer->mSourceID, 7);
  EXPECT_FALSE(KsFileExists(mParams));
  // The engine that was open all along still finds its document, so the refused rebuild did not
  // damage the index under it.
  EXPECT_EQ(kestrun_test::FindOne(*engine, "/docs/a.txt"), 1);
  engine->Close();
}

TEST_F(ParamsTest, AShortFileLeavesTheMissingLinesEmpty) {
  // The file ends after the index path, the fourth line. The rebuild, update, source, name and key
  // lines are missing.
  KsWriteFileAtomic(mParams, JoinLines({"/c", "/e", "3", mPackage}));
  IndexerPtr indexer = NewIndexer();
  // What an earlier state might hold; the file's missing lines replace it.
  indexer->mUpdateOnLaunch = true;
  indexer->mSkipCrawlQueue = true;
  indexer->mSourceID = 99;
  indexer->mIndexName = u"earlier";
  indexer->mLocalLoginKey = "earlier";
  indexer->ReadParams();

  EXPECT_EQ(indexer->mCrawler.path, u"/c");
  EXPECT_EQ(indexer->mExtractors.path, u"/e");
  EXPECT_EQ(indexer->mExtractors.count, 3);
  EXPECT_EQ(indexer->mIndexPath, mPackage);
  EXPECT_FALSE(indexer->mRebuild);
  EXPECT_FALSE(indexer->mUpdateOnLaunch);
  EXPECT_FALSE(indexer->mSkipCrawlQueue);
  // A missing number reads as 0 and replaces the 99. This differs from a file that cannot be read
  // at all, where the next test expects the 99 to stay.
  EXPECT_EQ(indexer->mSourceID, 0);
  EXPECT_EQ(indexer->mIndexName, u"");
  EXPECT_EQ(indexer->mLocalLoginKey, "");
  EXPECT_FALSE(KsFileExists(mParams));
}

// With no lines to read, ReadParams still clears the update and skip-queue flags and selects the
// default index, but leaves the source ID, extractor count and name as they were.
TEST_F(ParamsTest, WithoutAReadableFileTheConstructorValuesAndTheDefaultIndexStay) {
  enum Kind { kNone, kModeZero, kSocket };
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    Kind unreadable;
  };
  const std::string socketPath = mExchange + "/KestrunIndexerParams-sock";
  const std::vector<Case> cases = {
      {"no file", {mTemp / "missing", mResults}, kNone},
      {"no arguments", {}, kNone},
      {"a socket in the file's place", {socketPath, mResults}, kSocket},
      // Last: as root it hands the folders to another user.
      {"a file of mode 0000", {mParams, mResults}, kModeZero},
  };
  for (const Case& c : cases) {
    if (c.unreadable == kModeZero) {
      KsWriteFileAtomic(mParams, JoinLines({"/c", "/e", "3", mPackage, "0", "0", "5", "N"}), 0000);
    } else if (c.unreadable == kSocket) {
      MakeSocketFile(socketPath);
    }
    // Kept in a lambda so that the same checks can run directly or through RunChecksUnprivileged.
    const auto checks = [&] {
      IndexerPtr indexer = NewIndexer(c.arguments);
      indexer->mUpdateOnLaunch = true;
      indexer->mSkipCrawlQueue = true;
      indexer->mSourceID = 99;
      indexer->mExtractors.count = 5;
      indexer->mIndexName = u"kept";
      indexer->ReadParams();

      EXPECT_FALSE(indexer->mUpdateOnLaunch) << c.label;
      EXPECT_FALSE(indexer->mSkipCrawlQueue) << c.label;
      EXPECT_EQ(indexer->mSourceID, 99) << c.label;
      EXPECT_EQ(indexer->mExtractors.count, 5) << c.label;
      EXPECT_EQ(indexer->mIndexName, u"kept") << c.label;
      EXPECT_EQ(indexer->mCrawler.path, u"") << c.label;
      EXPECT_EQ(indexer->mIndexPath, DefaultIndex()) << c.label;
      // Also guards the index below: the "no arguments" case has an empty list, so arguments[0]
      // must not be read there. For the other kinds the file must be gone although it could not be
      // opened; deleting needs rights on the folder, not on the file.
      if (c.unreadable != kNone) {
        EXPECT_FALSE(KsFileExists(c.arguments[0])) << c.label;
      }
    };
    // Root opens any file whatever its mode: as root the mode-0000 case reads as another user.
    if (c.unreadable == kModeZero) {
      test_support::RunChecksUnprivileged({mTemp.Path()}, checks);
    } else {
      checks();
    }
  }
}

TEST_F(ParamsTest, AnEmptyIndexLineSelectsTheDefaultIndex) {
  // The empty string still takes up the fourth line, so "5" remains the seventh and is read as the
  // source ID.
  KsWriteFileAtomic(mParams, JoinLines({"/c", "/e", "3", "", "0", "0", "5", "N"}));
  IndexerPtr indexer = NewIndexer();
  indexer->ReadParams();
  EXPECT_EQ(indexer->mIndexPath, DefaultIndex());
  EXPECT_EQ(indexer->mSourceID, 5);
  EXPECT_FALSE(KsFileExists(DefaultIndex())) << "choosing the default creates nothing";
}

TEST_F(ParamsTest, StartupVolumeIsTheFileSystemOfTheRootFolder) {
  struct Case {
    std::string indexPath;
    bool onStartupVolume;
  };
  // /proc is always a file system of its own; a missing folder counts by its parent.
  const Case cases[] = {
      {"/kestrun-no-such-folder/a/Main.ksindex", true},
      {"/proc/kestrun-no-such-folder/Main.ksindex", false},
      {"/proc/self/Main.ksindex", false},
  };
  for (const Case& c : cases) {
    // Three empty lines keep the index path in fourth place; nothing else matters here.
    KsWriteFileAtomic(mParams, JoinLines({"", "", "", c.indexPath}));
    IndexerPtr indexer = NewIndexer();
    // Starts at the opposite of the expected value, so a ReadParams that never set the flag would
    // fail in every case.
    indexer->mOnStartupVolume = !c.onStartupVolume;
    indexer->ReadParams();
    EXPECT_EQ(indexer->mOnStartupVolume, c.onStartupVolume) << c.indexPath;
  }
}

TEST(SameVolume, ComparesTheFileSystemsOfTheNearestExistingFolders) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"/", "/", true},
      {"/no/such/path", "/", true},
      {"/proc", "/", false},
      {"/proc/no/such/path", "/proc", true},
      {"/proc/self/status", "/proc/no-such-file", true},
      {"/proc/self", "/no/such/path", false},
  };
  // A path that does not exist is judged by its closest existing parent: "/no/such/path" climbs to
  // "/", which differs from the file system of "/proc/self", so that pair gives false.
  for (const Case& c : cases) EXPECT_EQ(KsSameVolume(c.a, c.b), c.same) << c.a << " " << c.b;
}

// ---- WriteResultFile -----------------------------------------------------------------------

TEST_F(ParamsTest, TheResultsReplaceTheEmptyFileThroughTheTemporaryName) {
  const std::string temporary = mExchange + "/KestrunIndexerResultTemp";
  struct Case {
    const char* label;
    bool withError;
    size_t size;
  };
  // The sizes are exact: 8 bytes without an error, and 18 more for this failure, 26 in all.
  const Case cases[] = {{"start-up went well", false, 8}, {"start-up failed", true, 8 + 18}};
  for (const Case& c : cases) {
    KsWriteFileAtomic(mResults, "");
    // A stale file under the temporary name must neither stop the write nor leak into the results;
    // the size check would notice its text.
    KsWriteFileAtomic(temporary, "left over from an earlier launch");
    IndexerPtr indexer = NewIndexer();
    // The two bytes of each port differ, so a swapped byte order would show: 0x0102 would come
    // back as 0x0201. The query port also has its top bit set, which a signed 16-bit reading would
    // turn negative.
    indexer->mCrawler.port = 0x0102;
    indexer->mQueryPort = 0xfedc;
    const HierarchicalException failure(KsClassCode("Indx"), 5, 3, 0);
    indexer->WriteResultFile(c.withError ? &failure : nullptr);

    EXPECT_EQ(KsFileSize(mResults), c.size) << c.label;
    EXPECT_FALSE(KsFileExists(temporary)) << c.label;
    uint16_t crawler = 0, query = 0;
    HierarchicalException chain;
    ReadIndexerResultFile(mResults, crawler, query, chain);
    EXPECT_EQ(crawler, 0x0102) << c.label;
    EXPECT_EQ(query, 0xfedc) << c.label;
    // Without an error the chain read back must have no levels; with one, its levels must equal
    // those of the failure passed in.
    EXPECT_EQ(chain.Levels(), c.withError ? failure.Levels() : std::vector<HierarchicalLevel>{})
        << c.label;
  }
}

TEST_F(ParamsTest, AResultsFileThatCannotBeWrittenIsNoFailure) {
  const std::string temporary = mExchange + "/KestrunIndexerResultTemp";
  const HierarchicalException failure(KsClassCode("Indx"), 5, 3, 0);

  // The results file's folder is gone: nothing is written and nothing is left behind.
  IndexerPtr indexer = NewIndexer({mParams, mTemp / "gone/KestrunIndexerResult-x"});
  EXPECT_NO_THROW(indexer->WriteResultFile(&failure));
  // The missing folder is not created on the way either.
  EXPECT_FALSE(KsFileExists(mTemp / "gone"));
  EXPECT_FALSE(KsFileExists(temporary));

  // No results path on the command line.
  indexer = NewIndexer({mParams});
  EXPECT_NO_THROW(indexer->WriteResultFile(nullptr));
  EXPECT_FALSE(KsFileExists(temporary));

  // A temporary folder that others could read is not used: the results file stays empty.
  ASSERT_EQ(::chmod(mExchange.c_str(), 0755), 0);
  indexer = NewIndexer();
  EXPECT_NO_THROW(indexer->WriteResultFile(nullptr));
  EXPECT_EQ(KsFileSize(mResults), 0u);
  EXPECT_FALSE(KsFileExists(temporary));
}

}  // namespace
