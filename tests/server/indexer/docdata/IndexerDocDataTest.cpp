// The Indexer's document-data members and engine callbacks: records in the layout of the
// open index's version, lookups by path (exact, and by folder in the path-prefix mode)
// through a real engine, the byte-order conversion of an index written on a machine of
// the other order, and indexes shared with the tools (ks-engine) both ways.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "EngineToolRecord.h"
#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "foundation/DocDataRecord.h"
#include "indexer/Indexer.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "server/indexer/IndexerTestSupport.h"

namespace {

// What ExtractDocData gives, gathered.
struct Extracted {
  // EXPECT_STREQ tells a null pointer from an empty string, so a text that ExtractDocData leaves
  // unset fails even where "" is expected. The texts are not copied: they point into the record
  // that was read, which has to outlive this struct.
  const char* path = nullptr;
  const char* title = nullptr;
  const char* author = nullptr;
  // A number still at -7, or a label still at 99, shows an output that was never written, where a
  // start value of 0 could pass for a real result.
  int64_t modification = -7, creation = -7, attribute = -7, fourth = -7, size = -7;
  int32_t itemType = -7;
  bool content = true, visible = false;
  const char* language = nullptr;
  const char* tags = nullptr;
  uint32_t label = 99;
  const char* displayName = nullptr;
};

// For bytes as the engine hands them back; length is in bytes. The layout is not marked by the
// caller: it follows from the version members of the indexer, so they must fit the record before
// the call.
Extracted Extract(const Indexer& indexer, const void* bytes, int32_t length) {
  Extracted e;
  indexer.ExtractDocData(bytes, length, e.path, e.title, e.author, e.modification, e.creation,
                         e.attribute, e.fourth, e.size, e.itemType, e.content, e.visible,
                         e.language, e.tags, e.label, e.displayName);
  return e;
}

// The same reading for a record that AllocDocData made. The layout test runs both overloads over
// one record and expects equal results.
Extracted Extract(const Indexer& indexer, const Indexer::DocData& record) {
  Extracted e;
  indexer.ExtractDocData(record, e.path, e.title, e.author, e.modification, e.creation, e.attribute,
                         e.fourth, e.size, e.itemType, e.content, e.visible, e.language, e.tags,
                         e.label, e.displayName);
  return e;
}

// The tests set the version members and the comparison mode on the Indexer directly. Several never
// open an index, since records are built and read from those members alone.
class IndexerDocDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the constructor, so the Indexer is built with the private folders already in
    // place.
    indexer_test::UsePrivateFolders(mTemp, mEnvironment);
    mIndexer = std::make_unique<Indexer>("/x/KSServerFileIndexer", std::vector<std::string>{});
  }
  // A test that opened no index has a null mEngine here, and deleting null does nothing.
  void TearDown() override {
    // The Indexer never frees its engine; an open one would keep its package locked.
    delete mIndexer->mEngine;
    mIndexer->mEngine = nullptr;
  }

  // Builds a record that differs from others in path and size alone. It takes the layout of the
  // version set at the time of the call, so the version has to be set, or an index opened,
  // beforehand.
  Indexer::DocData Record(const std::string& path, int64_t size = 0) {
    Indexer::DocData record;
    mIndexer->AllocDocData(path.c_str(), "", "", 0, 0, 0, 0, size, 0, false, true, "", "", 0, "",
                           record);
    return record;
  }

  // The lookup key is a whole record, and the Indexer's own callbacks pick the path out of it.
  // Whether paths match exactly or by prefix depends on mComparisonMode, which the caller sets
  // first. An index must be open.
  std::vector<int32_t> FindAll(const std::string& path) {
    const Indexer::DocData key = Record(path);
    std::vector<int32_t> ids;
    mIndexer->mEngine->FindDocuments(ids, key.Data(), key.Length(), 0);
    return ids;
  }

  // Members are destroyed in reverse order, so the Indexer goes before the environment and the
  // folder it uses.
  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  std::unique_ptr<Indexer> mIndexer;
};

TEST_F(IndexerDocDataTest, RecordsTakeTheLayoutOfTheOpenIndexVersion) {
  // What comes back for each version: 2.2 adds title and author to 1.0, 2.3 adds language, display
  // name and the visible flag, and 3.0 adds a creation date of its own. A text the layout lacks is
  // read as "".
  struct Case {
    uint32_t major, minor;
    bool hasTitle, hasLanguage, hasCreation, visibleCounts;
  } cases[] = {
      {1, 0, false, false, false, false},
      {2, 2, true, false, false, false},
      {2, 3, true, true, false, true},
      {3, 0, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    // No index is open here; these two members are enough to choose the layout.
    mIndexer->mIndexVersionMajor = c.major;
    mIndexer->mIndexVersionMinor = c.minor;
    Indexer::DocData record;
    mIndexer->AllocDocData("/docs/a.txt", "Title", "Author", 1000, 2000, 3000, 4000,
                           (int64_t(1) << 31) + 5, 7, true, false, "fr", "work", 6, "Title",
                           record);
    DocDataRecord::Fields f;
    f.path = "/docs/a.txt";
    f.title = "Title";
    f.author = "Author";
    f.modificationDate = 1000;
    f.creationDate = 2000;
    f.attributeDate = 3000;
    f.fourthDate = 4000;
    f.size = (int64_t(1) << 31) + 5;
    f.itemType = 7;
    f.contentFlag = true;
    f.visible = false;
    f.language = "fr";
    f.tags = "work";
    f.label = 6;
    f.displayName = "Title";
    // Compares whole records, so the order of the fields and the bytes between them must agree
    // too, not just the values that can be read back.
    EXPECT_EQ(record.bytes, DocDataRecord::Encode({int32_t(c.major), int32_t(c.minor)}, f));

    for (const Extracted& e :
         {Extract(*mIndexer, record), Extract(*mIndexer, record.Data(), record.Length())}) {
      EXPECT_STREQ(e.path, "/docs/a.txt");
      EXPECT_STREQ(e.title, c.hasTitle ? "Title" : "");
      EXPECT_STREQ(e.author, c.hasTitle ? "Author" : "");
      EXPECT_EQ(e.modification, 1000);
      // Before 3.0 the modification date stands in for the creation date: 1000 is read where 2000
      // was given.
      EXPECT_EQ(e.creation, c.hasCreation ? 2000 : 1000);
      // 2147483653 was given and 2147483648 comes back, so a size beyond the signed 32-bit range
      // loses its low part. The small size 42 in the last test is kept exactly.
      EXPECT_EQ(e.size, int64_t(1) << 31);
      // The record was made with visible false. Versions 1.0 and 2.2 cannot say so and are read as
      // visible.
      EXPECT_EQ(e.visible, !c.visibleCounts);
      EXPECT_STREQ(e.language, c.hasLanguage ? "fr" : "");
      EXPECT_STREQ(e.displayName, c.hasLanguage ? "Title" : "");
      // The texts point into the record.
      EXPECT_GE(e.path, static_cast<const char*>(record.Data()));
      EXPECT_LT(e.path, static_cast<const char*>(record.Data()) + record.Length());
    }
  }
}

TEST_F(IndexerDocDataTest, NullTextsAreEmptyAndDeallocEmptiesTheRecord) {
  mIndexer->mIndexVersionMajor = 3;
  Indexer::DocData record;
  mIndexer->AllocDocData("/p", nullptr, nullptr, 1, 2, 3, 4, 5, 6, false, true, nullptr, nullptr, 1,
                         nullptr, record);
  const Extracted e = Extract(*mIndexer, record);
  EXPECT_STREQ(e.path, "/p");
  EXPECT_STREQ(e.title, "");
  EXPECT_STREQ(e.tags, "");
  EXPECT_STREQ(e.displayName, "");
  // The numbers are checked along with the texts, because a null text that took the wrong room
  // would shift what is read after it.
  EXPECT_EQ(e.itemType, 6);
  EXPECT_EQ(e.label, 1u);
  Indexer::DeallocDocData(record);
  EXPECT_EQ(record.Length(), 0);
  // An emptied record is still readable and gives "" as its path, not a null pointer.
  const Extracted none = Extract(*mIndexer, record);
  EXPECT_STREQ(none.path, "");
}

TEST_F(IndexerDocDataTest, KeyIsThePathAndMatchesByPrefixInComparisonMode) {
  mIndexer->mIndexVersionMajor = 3;
  const Indexer::DocData record = Record("/docs/a", 10);
  std::string key;
  // The engine argument may be null: the key comes from the record and the Indexer's members.
  EXPECT_EQ(mIndexer->GetDocDataKey(nullptr, record.Data(), record.Length(), key),
            KestrunDocDataComparator::KeyMatch::kExact);
  EXPECT_EQ(key, "/docs/a");
  mIndexer->mComparisonMode = true;
  // The mode changes how the key is to be matched, not the key itself.
  EXPECT_EQ(mIndexer->GetDocDataKey(nullptr, record.Data(), record.Length(), key),
            KestrunDocDataComparator::KeyMatch::kPrefix);
  EXPECT_EQ(key, "/docs/a");
  // The sizes differ, 10 against 99, so a result of 0 shows that the comparison looks at the path
  // alone.
  const Indexer::DocData inside = Record("/docs/a/b", 99);
  // The key is the first argument: "/docs/a" begins "/docs/a/b", which counts as equal in this
  // mode. Without the mode the same pair is unequal.
  EXPECT_EQ(mIndexer->CompareDocData(nullptr, record.Data(), record.Length(), inside.Data(),
                                     inside.Length()),
            0);
  mIndexer->mComparisonMode = false;
  EXPECT_EQ(mIndexer->CompareDocData(nullptr, record.Data(), record.Length(), inside.Data(),
                                     inside.Length()),
            -1);
}

TEST_F(IndexerDocDataTest, EngineFindsDocumentsByPathAndByFolderInComparisonMode) {
  mIndexer->OpenIndex(mTemp / "Lookup.ksindex");
  Kestrun& engine = *mIndexer->mEngine;
  // "/d/ab" shares its first characters with "/d/a" without lying in that folder, which separates
  // a plain text prefix from a folder.
  const std::vector<std::string> paths = {"/d/a", "/d/a/x", "/d/ab", "/d", "/e", "/d/a/y/z"};
  std::vector<int32_t> ids;
  for (const std::string& path : paths) {
    const int32_t id = kestrun_test::Add(engine, {"words", path}, "");
    ASSERT_GT(id, 0) << engine.GetLastProblem();
    // The sizes run from 0 to 5 while FindAll's key has size 0, so a lookup that compared more
    // than the path would miss all but the first document.
    const Indexer::DocData record = Record(path, int64_t(ids.size()));
    engine.SetDocData(id, record.Data(), record.Length());
    ids.push_back(id);
  }
  engine.CommitIndex(0);

  // A prefix is compared as plain text: "/d/a" also finds "/d/ab" at position 2. With the closing
  // slash it finds just what lies inside the folder, positions 1 and 5, and not the folder itself.
  struct Case {
    const char* key;
    bool prefix;
    std::vector<int32_t> found;  // positions in paths
  } cases[] = {
      {"/d/a", false, {0}},    {"/d", false, {3}},
      {"/d/a/", false, {}},    {"/d/a", true, {0, 1, 2, 5}},
      {"/d/a/", true, {1, 5}}, {"/d", true, {0, 1, 2, 3, 5}},
      {"/f", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.prefix ? " prefix" : " exact"));
    mIndexer->mComparisonMode = c.prefix;
    std::vector<int32_t> expected;
    // The ids are listed in the order in which the documents were added, so the order of the
    // engine's answer is checked as well.
    for (int32_t at : c.found) expected.push_back(ids[size_t(at)]);
    EXPECT_EQ(FindAll(c.key), expected);
  }
  mIndexer->mComparisonMode = false;
  int32_t id = -1;
  const Indexer::DocData key = Record("/d/ab");
  ASSERT_TRUE(engine.FindDocument(id, key.Data(), key.Length(), Kestrun::kFindConfirmAlways));
  EXPECT_EQ(id, ids[2]);
}

TEST_F(IndexerDocDataTest, IndexOfTheOtherByteOrderIsConvertedInItsOwnLayout) {
  const std::string package = mTemp / "Other.ksindex";
  DocDataRecord::Fields f;
  f.path = "/docs/old.txt";
  f.title = "Old";
  // The bytes of such values differ when reversed: 0x01020304 would read as 0x04030201, so a field
  // that the conversion skips shows up.
  f.modificationDate = 0x01020304;
  f.size = 0x00100000;
  f.itemType = 0x0102;
  f.attributeDate = 0x0A0B0C0D;
  f.fourthDate = 0x11223344;
  f.creationDate = 0x55667788;
  const DocDataRecord::Version version{2, 4};
  std::string written = DocDataRecord::Encode(version, f);
  // Works in place and keeps the length, giving the bytes that a machine of the other order would
  // have stored.
  DocDataRecord::Swap(version, written.data(), int64_t(written.size()));
  {
    // Written by an indexer of the other order: the record is filed under its path,
    // which no byte-order conversion changes.
    mIndexer->mIndexVersionMajor = 2;
    mIndexer->mIndexVersionMinor = 4;
    kestrun_test::OpenOptions options;
    options.major = 2;
    options.minor = 4;
    // This engine belongs to the block and not to the Indexer, which serves only as its
    // comparator. It has to be closed before OpenIndex takes the same package.
    auto engine = kestrun_test::OpenEngine(package, *mIndexer, options);
    const int32_t id = kestrun_test::Add(*engine, {"words", "old.txt"}, "");
    ASSERT_EQ(id, 1);
    engine->SetDocData(id, written.data(), int32_t(written.size()));
    Kestrun::Impl& d = engine->Internals();
    // This mark makes the next open convert: "BE" on a little-endian machine and "LE" on a
    // big-endian one, each time the order this machine does not have.
    d.BeginChanges();
    d.SetSharedMetadata(kestrun::meta::kByteOrder,
                        std::endian::native == std::endian::little ? "BE" : "LE");
    engine->Close();
  }

  // The engine converts while it opens, before the Indexer knows the version.
  mIndexer->mIndexVersionMajor = 0;
  mIndexer->mIndexVersionMinor = 0;
  mIndexer->OpenIndex(package);
  ASSERT_EQ(mIndexer->mIndexVersionMajor, 2u);
  ASSERT_EQ(mIndexer->mIndexVersionMinor, 4u);
  const std::string stored = kestrun_test::DocData(*mIndexer->mEngine, 1);
  // The conversion must undo the swap byte for byte, which it can do only in the 2.4 layout the
  // record was written in.
  EXPECT_EQ(stored, DocDataRecord::Encode(version, f));
  const Extracted e = Extract(*mIndexer, stored.data(), int32_t(stored.size()));
  EXPECT_STREQ(e.path, "/docs/old.txt");
  EXPECT_EQ(e.itemType, 0x0102);
  EXPECT_EQ(e.fourth, 0x11223344);
  EXPECT_EQ(e.creation, 0x55667788);
  // And it is found by its path again.
  EXPECT_EQ(FindAll("/docs/old.txt"), std::vector<int32_t>{1});
}

TEST_F(IndexerDocDataTest, SwapCallbackUsesTheOpenIndexVersionWithoutAnEngine) {
  mIndexer->mIndexVersionMajor = 2;
  mIndexer->mIndexVersionMinor = 2;
  DocDataRecord::Fields f;
  f.path = "/x";
  f.modificationDate = 0x01000000;
  f.itemType = 1;
  f.attributeDate = 2;
  std::string record = DocDataRecord::Encode({2, 2}, f);
  std::string expected = record;
  DocDataRecord::Swap({2, 2}, expected.data(), int64_t(expected.size()));
  // With a null engine the callback falls back on the Indexer's version members, here 2.2. The
  // expected bytes come from a swap that was told 2.2 outright.
  mIndexer->SwapDocData(nullptr, record.data(), int64_t(record.size()));
  EXPECT_EQ(record, expected);
  // The 2.2 layout has the attribute date behind the texts; a 1.0 swap would miss it.
  std::string asOld = DocDataRecord::Encode({2, 2}, f);
  DocDataRecord::Swap({1, 0}, asOld.data(), int64_t(asOld.size()));
  EXPECT_NE(asOld, expected);
}

TEST_F(IndexerDocDataTest, IndexMadeByTheToolsIsFoundByPathInTheIndexerAndBack) {
  const std::string package = mTemp / "Tool.ksindex";
  {
    EngineToolRecordComparator comparator;
    kestrun_test::OpenOptions options;
    auto engine = kestrun_test::OpenEngine(package, comparator, options);
    for (const char* path : {"/t/a.txt", "/t/b.txt"}) {
      // The Indexer will read this record in the layout of the version it finds in the package, so
      // {3, 0} has to fit the index that the default options create.
      const std::string record = EngineToolRecord({3, 0}, path, 1234567890, 42);
      ASSERT_GT(kestrun_test::Add(*engine, {"words", path}, record), 0);
    }
    engine->Close();
  }
  mIndexer->OpenIndex(package);
  const std::vector<int32_t> found = FindAll("/t/b.txt");
  ASSERT_EQ(found.size(), 1u);
  const std::string stored = kestrun_test::DocData(*mIndexer->mEngine, found[0]);
  const Extracted e = Extract(*mIndexer, stored.data(), int32_t(stored.size()));
  EXPECT_STREQ(e.path, "/t/b.txt");
  EXPECT_EQ(e.modification, 1234567890);
  // The tool's record is made from a single date, which is read back as both modification and
  // creation date.
  EXPECT_EQ(e.creation, 1234567890);
  EXPECT_EQ(e.size, 42);
  EXPECT_TRUE(e.visible);

  // The indexer's record, as key, is what the tools' comparator finds.
  EngineToolRecordComparator tool;
  // Size 7 against the stored 42, and no dates: the tools' comparator must match on the path alone
  // too.
  const Indexer::DocData key = Record("/t/b.txt", 7);
  EXPECT_EQ(
      tool.CompareDocData(nullptr, key.Data(), key.Length(), stored.data(), int32_t(stored.size())),
      0);
  std::string toolKey;
  tool.GetDocDataKey(nullptr, key.Data(), key.Length(), toolKey);
  EXPECT_EQ(toolKey, "/t/b.txt");
}

}  // namespace
