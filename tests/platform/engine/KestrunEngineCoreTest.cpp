// The engine core: opening, ids, removal, DocData and keys, commits, stored texts and
// raw copies.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>

#include "engine/KestrunImpl.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "runtime/FileServices.h"

using namespace kestrun_test;

namespace {

// Each test gets a fresh scratch folder and a comparator that outlives the engines it opens.
// Nothing is created at the package path until a test opens an engine on it.
class KestrunCore : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  PathComparator comparator;
  // Built from scratch, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string package = scratch.Path() + "/Main.ksindex";

  // Calling this again in the same test reopens the same package. A previous writer has to be
  // closed or destroyed first, because a second one is refused as locked.
  std::unique_ptr<Kestrun> Open(OpenOptions options = {}) {
    return OpenEngine(package, comparator, options);
  }
};

// The version argument works both ways: it is stored when the index is created (3.0 here) and
// overwritten with the stored one when an existing index is opened.
TEST_F(KestrunCore, NewIndexReportsTheGivenVersionAndAReopenTheStoredOne) {
  {
    OpenOptions options;
    options.major = 3;
    options.minor = 0;
    auto engine = Open(options);
    int32_t major = 0, minor = 0;
    engine->GetIndexVersion(major, minor);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 0);
    engine->Close();
  }
  // Opened directly and not through Open(), so that the version object handed to the engine can be
  // looked at afterwards.
  auto engine = std::make_unique<Kestrun>();
  KestrunVersion version{2, 4};  // what a caller passes in does not matter for an old index
  KestrunOpenOptions durable = EngineOptions(comparator);
  durable.durableCommits = true;
  engine->Open(package, durable, version);
  EXPECT_EQ(version.major, 3);
  EXPECT_EQ(version.minor, 0);
  EXPECT_EQ(engine->GetIndexFilePaths().front(), package);
}

// Each case spoils exactly one thing in otherwise valid options, so the refusal can only come from
// that one. The word lengths 0 and 201 lie just outside the accepted range of 1 to 200.
TEST_F(KestrunCore, OpenRefusesOptionsItCannotWorkWith) {
  struct Case {
    const char* label;
    std::string path;
    std::function<void(KestrunOpenOptions&)> change;
  };
  const Case cases[] = {
      {"no package path", "", [](KestrunOpenOptions&) {}},
      {"no comparator", package, [](KestrunOpenOptions& o) { o.comparator = nullptr; }},
      {"words of 0 bytes", package, [](KestrunOpenOptions& o) { o.maxWordLength = 0; }},
      {"words of 201 bytes", package, [](KestrunOpenOptions& o) { o.maxWordLength = 201; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KestrunOpenOptions options = EngineOptions(comparator);
    c.change(options);
    // A new engine for every case, so that no state of one refused open can influence the next.
    Kestrun engine;
    KestrunVersion version{3, 0};
    EXPECT_EQ(KestWhat([&] { engine.Open(c.path, options, version); }),
              Kestrun::kKestInvalidArgument);
    EXPECT_FALSE(engine.IsOpen());
  }
  // Has to come before the loop below, whose first successful open creates the package.
  EXPECT_FALSE(std::filesystem::exists(package)) << "a refused open creates nothing";
  // The limits themselves are words the engine indexes.
  for (int32_t length : {1, 200}) {
    SCOPED_TRACE(length);
    KestrunOpenOptions options = EngineOptions(comparator);
    options.maxWordLength = length;
    Kestrun engine;
    KestrunVersion version{3, 0};
    // The first round creates the index with a limit of 1 and the second reopens the same package
    // with 200, so the limit may differ from one open to the next.
    engine.Open(package, options, version);
    EXPECT_TRUE(engine.IsOpen());
    engine.Close();
  }
}

// The packages are all prepared first and then opened in one table of cases, which pins down which
// error code belongs to which kind of unusable index.
TEST_F(KestrunCore, OpenRefusesWhatIsNotAUsableIndex) {
  {
    OpenOptions newer;
    newer.major = 4;
    // Major version 4 is accepted when it is given at creation; only the later open, which asks
    // for the default version, finds it too new.
    OpenEngine(scratch.Path() + "/Newer.ksindex", comparator, newer)->Close();
  }
  Open()->Close();
  KsWriteFileAtomic(scratch.Path() + "/File.ksindex", "not a folder");
  // A database whose version file was cut short, as a failing disk leaves it.
  const std::string damaged = scratch.Path() + "/Damaged.ksindex";
  OpenEngine(damaged, comparator)->Close();
  // Only one shard's file is cut to 10 bytes: a single damaged shard is enough for the whole index
  // to be refused.
  std::filesystem::resize_file(FirstShardFolder(damaged) + "/iamglass", 10);
  struct Case {
    const char* label;
    std::string path;
    OpenOptions options;
    int32_t what;
  };
  OpenOptions noCreate;
  noCreate.createIfMissing = 0;
  OpenOptions readOnly;
  readOnly.writable = false;
  OpenOptions otherCreator;
  // Any value other than the one the index was created with would do; the type below is changed in
  // the same way, one option per case.
  otherCreator.creator = 0x41424344;
  OpenOptions otherType;
  otherType.type = 0x41424344;
  const Case cases[] = {
      {"missing, not to be created", scratch.Path() + "/None.ksindex", noCreate,
       Kestrun::kKestNotAnIndex},
      {"missing, read-only", scratch.Path() + "/None.ksindex", readOnly, Kestrun::kKestNotAnIndex},
      {"other creator", package, otherCreator, Kestrun::kKestNotAnIndex},
      {"other type", package, otherType, Kestrun::kKestNotAnIndex},
      {"major version 4", scratch.Path() + "/Newer.ksindex", {}, Kestrun::kKestNewerFormat},
      {"a file in its place", scratch.Path() + "/File.ksindex", {}, Kestrun::kKestFileError},
      {"a damaged database", damaged, {}, Kestrun::kKestDatabaseCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(KestWhat([&] { OpenEngine(c.path, comparator, c.options); }), c.what);
  }
  // Two cases tried this path, one with createIfMissing off and one read-only with createIfMissing
  // at its default. Neither may leave a folder behind.
  EXPECT_FALSE(std::filesystem::exists(scratch.Path() + "/None.ksindex"));
}

// The writer's lock keeps out other writers but not readers. A read-only engine opens beside it
// and is refused only when it tries to change something.
TEST_F(KestrunCore, ASecondWriterIsRefusedAsLocked) {
  // Has to stay alive to the end of the test, since it is what holds the index open for writing.
  auto first = Open();
  EXPECT_EQ(KestWhat([&] { Open(); }), Kestrun::kKestLocked);
  OpenOptions readOnly;
  readOnly.writable = false;
  auto reader = Open(readOnly);
  EXPECT_EQ(KestWhat([&] { AddFile(*reader, "/a"); }), Kestrun::kKestReadOnly);
}

// When the index is closed, only /a and /b are left, so the highest living id is 2 although higher
// ones were given out. The next id therefore cannot be worked out from the living documents; the
// index has to remember it.
TEST_F(KestrunCore, IdsAreNeverReusedAfterRemovalOrReopen) {
  std::vector<int32_t> ids;
  {
    auto engine = Open();
    for (const char* path : {"/a", "/b", "/c"}) {
      ids.push_back(AddFile(*engine, path));
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(engine->RemoveDocument(3));
    ids.push_back(AddFile(*engine, "/c"));
    engine->CommitIndex(0);
    // Removed after the commit, so this change reaches the disk through Close alone.
    engine->RemoveDocument(ids.back());
    engine->Close();
  }
  auto engine = Open();
  const int32_t next = AddFile(*engine, "/d");
  for (int32_t used : ids) {
    EXPECT_GT(next, used);
  }
}

TEST_F(KestrunCore, ChangesSurviveAReopenOnlyOnceCommittedOrClosed) {
  {
    auto engine = Open();
    AddFile(*engine, "/committed");
    engine->CommitIndex(0);
    AddFile(*engine, "/pending");
    // Destroyed without Close, as when the process dies.
  }
  {
    // This open also shows that an engine destroyed without Close does not leave the package
    // locked.
    auto engine = Open();
    EXPECT_GT(FindOne(*engine, "/committed"), 0);
    EXPECT_EQ(FindOne(*engine, "/pending"), -1);
    AddFile(*engine, "/closed");
    // No CommitIndex before it: Close itself has to write the pending document, which the last
    // open then finds.
    engine->Close();
  }
  auto engine = Open();
  EXPECT_GT(FindOne(*engine, "/closed"), 0);
}

// Keeping {99, 3, 2} of the documents 1 to 5 leaves only 3. Naming the removed id 2 does not bring
// it back, and naming 99 creates nothing and raises no error.
TEST_F(KestrunCore, KeepOnlyDocumentsIgnoresIdsThatAreGone) {
  auto engine = Open();
  for (const char* path : {"/1", "/2", "/3", "/4", "/5"}) {
    AddFile(*engine, path);
  }
  engine->RemoveDocument(2);
  // Unsorted, with an obsolete id (2) and one that never existed (99).
  engine->KeepOnlyDocuments({99, 3, 2});
  std::vector<int32_t> deleted;
  engine->GetDeletedDocuments(deleted);
  EXPECT_EQ(deleted, (std::vector<int32_t>{1, 2, 4, 5}));
  EXPECT_TRUE(engine->DocumentExists(3));
  // Removed, never given, zero and negative ids are all answered with false, not with an error, so
  // callers may ask about any number.
  for (int32_t gone : {2, 99, 0, -5}) {
    EXPECT_FALSE(engine->DocumentExists(gone));
    EXPECT_FALSE(engine->RemoveDocument(gone));
  }
  KestrunStatistics statistics;
  engine->GetStatistics(statistics);
  // The document count includes the obsolete ones: 5 is one living document plus the four counted
  // below.
  EXPECT_EQ(statistics.documents, 5);
  EXPECT_EQ(statistics.obsoleteDocuments, 4);
}

// Unlike DocumentExists and RemoveDocument, which answer false, the calls that read or write a
// record raise an error for an obsolete id.
TEST_F(KestrunCore, ObsoleteDocumentsKeepNothingReadable) {
  auto engine = Open();
  const int32_t id = AddFile(*engine, "/gone");
  engine->RemoveDocument(id);
  EXPECT_EQ(FindOne(*engine, "/gone"), -1);
  // A well-formed record, so that the refusal of SetDocData is due to the id and not to the data.
  const std::string record = Record("/x");
  for (auto call : std::vector<std::function<void()>>{
           [&] { engine->GetDocDataLength(id); },
           [&] { engine->SetDocData(id, record.data(), int32_t(record.size())); },
           [&] { engine->Internals().ReadStoredFields(id, false); },
       }) {
    EXPECT_EQ(KestWhat(call), Kestrun::kKestNoSuchDocument);
  }
}

// The key a document is found by comes from its record. Replacing the record must therefore file
// the new path and drop the old one, while the id stays the same.
TEST_F(KestrunCore, SetDocDataOfAnotherLengthReplacesRecordAndKey) {
  auto engine = Open();
  const int32_t id = AddFile(*engine, "/short");
  const std::string longer = Record("/a/much/longer/path", std::string(40, 'x'));
  engine->SetDocData(id, longer.data(), int32_t(longer.size()));
  EXPECT_EQ(engine->GetDocDataLength(id), int32_t(longer.size()));
  EXPECT_EQ(DocData(*engine, id), longer);
  EXPECT_EQ(FindOne(*engine, "/short"), -1);
  EXPECT_EQ(FindOne(*engine, "/a/much/longer/path"), id);

  // One byte less than the record needs, the largest buffer that still has to be refused. The call
  // fails instead of returning a cut record.
  std::string small(longer.size() - 1, '\0');
  EXPECT_EQ(KestWhat([&] { engine->GetDocData(id, small.data(), int32_t(small.size())); }),
            Kestrun::kKestBufferTooSmall);
  const std::string empty;
  // A length of 0 is a valid record and not a mistake: the document stays, with nothing in its
  // DocData.
  engine->SetDocData(id, empty.data(), 0);
  EXPECT_EQ(engine->GetDocDataLength(id), 0);
}

// One find call serves both exact and prefix search; the comparator decides which. The removed
// /Docs/old.txt would match the prefixes used here and must be missing from every result.
TEST_F(KestrunCore, FindDocumentsByExactPathAndByPathPrefix) {
  auto engine = Open();
  const int32_t folder = AddFile(*engine, "/Docs");
  const int32_t inside = AddFile(*engine, "/Docs/a.txt");
  const int32_t deeper = AddFile(*engine, "/Docs/sub/b.txt");
  const int32_t sibling = AddFile(*engine, "/Docs2/c.txt");
  const int32_t removed = AddFile(*engine, "/Docs/old.txt");
  engine->RemoveDocument(removed);
  AddFile(*engine, "/Other/d.txt");

  EXPECT_EQ(FindAll(*engine, "/Docs"), std::vector<int32_t>{folder});
  // The engine uses this same comparator object, so switching its mode takes effect at the next
  // find without a reopen.
  comparator.prefixMode = true;
  EXPECT_EQ(FindAll(*engine, "/Docs/"), (std::vector<int32_t>{inside, deeper}));
  // The prefix is compared as plain text, not by folder: /Docs also matches /Docs2/c.txt. With the
  // trailing slash, as above, only the contents of the folder match and the folder itself does
  // not.
  EXPECT_EQ(FindAll(*engine, "/Docs"), (std::vector<int32_t>{folder, inside, deeper, sibling}));
  EXPECT_TRUE(FindAll(*engine, "/Nothing/").empty());
  comparator.prefixMode = false;

  // FindDocuments appends: what the caller had stays.
  std::vector<int32_t> ids{42};
  const std::string key = Record("/Docs/a.txt");
  engine->FindDocuments(ids, key.data(), int32_t(key.size()), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{42, inside}));
}

// A find by exact key asks only the shards where the key may be filed, from what the last
// commit holds and what was filed since: whatever the order of adds, commits, record changes,
// removals and reopens, every key is found where it is, and only there.
TEST_F(KestrunCore, ExactFindsFollowEveryChangeOfKeysAcrossCommits) {
  std::map<std::string, int32_t> expected;  // path -> id, -1 once gone
  // Goes through the whole map every time, so a step that breaks an earlier key is noticed, and so
  // is an old key that still answers: paths that are gone are expected as -1.
  auto check = [&](Kestrun& engine, const char* when) {
    SCOPED_TRACE(when);
    for (const auto& [path, id] : expected) EXPECT_EQ(FindOne(engine, path), id) << path;
  };
  {
    auto engine = Open();
    for (int i = 0; i < 6; ++i) {
      const std::string path = "/committed/" + std::to_string(i);
      expected[path] = AddFile(*engine, path);
    }
    engine->CommitIndex(0);
    // Filed in the batch before the first find, which reads the last commit.
    expected["/pending"] = AddFile(*engine, "/pending");
    // The first find has to combine two sources, the six committed keys and the one filed since.
    check(*engine, "first find, one key pending");
    engine->CommitIndex(0);
    check(*engine, "the pending key committed");

    const int32_t renamed = expected["/committed/2"];
    const std::string record = Record("/renamed/2");
    // The document keeps its id and only its path changes, so the old key must stop answering at
    // once and the new one must start, before any commit.
    engine->SetDocData(renamed, record.data(), int32_t(record.size()));
    expected["/committed/2"] = -1;
    expected["/renamed/2"] = renamed;
    engine->RemoveDocument(expected["/committed/4"]);
    expected["/committed/4"] = -1;
    // Both changes contradict what the last commit holds. A find that relied on the commit alone
    // would still return the two old keys.
    check(*engine, "a key changed and one removed, not committed");
    engine->CommitIndex(0);
    check(*engine, "both committed");

    // Many keys in one batch, found before and after their commit.
    for (int i = 0; i < 300; ++i) {
      const std::string path = "/batch/" + std::to_string(i);
      expected[path] = AddFile(*engine, path);
    }
    check(*engine, "a batch of keys pending");
    engine->CommitIndex(0);
    check(*engine, "the batch committed");
    // A document filed again under a removed key.
    expected["/committed/4"] = AddFile(*engine, "/committed/4");
    // The path was removed and committed before, so this tests that a removal does not hide a
    // later document with the same key.
    engine->CommitIndex(0);
    check(*engine, "a removed key filed again");
    engine->Close();
  }
  auto engine = Open();
  // A new engine starts with no knowledge of what was filed earlier and must get it from the disk.
  // The map now has 308 paths: six committed, one pending, one renamed and 300 from the batch.
  // Only /committed/2 is still expected as -1, since /committed/4 was filed again.
  check(*engine, "after a reopen");
}

TEST_F(KestrunCore, LongKeysAreFoundAndCollidingHashesResolvedByTheComparator) {
  auto engine = Open();
  // Gives every key the same hash, so only the comparator can tell them apart. It has to be set
  // before the first document is added, because a key must be looked up under the hash it was
  // filed with.
  engine->Internals().keyHash = [](const std::string&) { return std::string("same"); };
  const std::string head = "/" + std::string(300, 'p');  // over 250 bytes, shared head
  const int32_t a = AddFile(*engine, head + "/a.txt");
  const int32_t b = AddFile(*engine, head + "/b.txt");
  EXPECT_EQ(FindOne(*engine, head + "/a.txt"), a);
  EXPECT_EQ(FindOne(*engine, head + "/b.txt"), b);
  // Shares both the long head and the hash with the two stored keys, and is still not found
  // because the comparator rejects each candidate.
  EXPECT_EQ(FindOne(*engine, head + "/c.txt"), -1);

  // Without the confirm option, a key that is only known by its hash is confirmed anyway.
  const std::string key = Record(head + "/b.txt");
  int32_t found = 0;
  ASSERT_TRUE(engine->FindDocument(found, key.data(), int32_t(key.size()), 0));
  EXPECT_EQ(found, b);

  comparator.prefixMode = true;
  // Prefix search must also work for keys too long to be filed whole, and here it returns both
  // documents behind the one hash.
  EXPECT_EQ(FindAll(*engine, head + "/"), (std::vector<int32_t>{a, b}));
}

// AddDocument reports a refusal by returning -1 and leaving a text in GetLastProblem, not by
// raising an error, so a caller has to check the returned id.
TEST_F(KestrunCore, AddDocumentRefusalsSayWhy) {
  auto engine = Open();
  const char16_t text[] = u"word";
  struct Case {
    const char* label;
    int32_t length0;
    bool null0;
    int32_t compression;
    int32_t language;
  };
  const Case cases[] = {
      {"negative length", -1, false, Kestrun::kCompressionZstd, -1},
      {"length without text", 4, true, Kestrun::kCompressionZstd, -1},
      {"unknown compression", 4, false, 3, -1},
      {"a language", 4, false, Kestrun::kCompressionZstd, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the first field is filled in; the remaining entries of both arrays are set to null and
    // 0 by the initialiser. Each case is wrong in one respect only.
    const char16_t* texts[Kestrun::kFieldCount] = {c.null0 ? nullptr : text};
    int32_t lengths[Kestrun::kFieldCount] = {c.length0};
    EXPECT_EQ(engine->AddDocument(texts, lengths, 1, c.compression, 10000, c.language, nullptr,
                                  nullptr, 0),
              -1);
    EXPECT_FALSE(engine->GetLastProblem().empty());
  }
  // The four refusals used up no ids: the first document that is accepted still gets 1. It also
  // clears the problem text left by the last refusal.
  EXPECT_EQ(AddFile(*engine, "/fine"), 1);
  EXPECT_TRUE(engine->GetLastProblem().empty());
}

TEST_F(KestrunCore, AllIdsUsedRefusesFurtherDocuments) {
  auto engine = Open();
  // Moves the counter to 2147483647, so two additions reach the limit. The first takes the last id
  // there is, and the second gets -1 instead of a number that has wrapped round.
  engine->Internals().nextId = int64_t(INT32_MAX);
  EXPECT_EQ(AddFile(*engine, "/last"), INT32_MAX);
  EXPECT_EQ(AddFile(*engine, "/one too many"), -1);
  EXPECT_NE(engine->GetLastProblem().find("every document id"), std::string::npos);
}

// Checks the terms in the database itself: each field has its own prefix, words are stored in
// lower case (Smith is found as XAsmith), and positions allow phrase searches.
TEST_F(KestrunCore, FieldsAreIndexedWithPrefixesAndPositions) {
  auto engine = Open();
  const std::string name = std::string("QuarterlyReport.txt") +
                           KsUTF16ToUTF8(Kestrun::kFieldPartSeparator) + "Quarterly Report";
  const int32_t id =
      Add(*engine, {"the quick brown fox", name, "Finance", "Ann Smith", "", "", "Budget", "", ""},
          Record("/f/QuarterlyReport.txt"));
  // Nothing has been committed yet, so the queries below rely on this database showing the
  // writer's pending document.
  Xapian::Database& db = engine->Internals().Db();
  auto matches = [&db](const Xapian::Query& query) {
    Xapian::Enquire enquire(db);
    enquire.set_query(query);
    return enquire.get_mset(0, 10).size();
  };
  auto phrase = [](const std::string& prefix, std::vector<std::string> words) {
    for (auto& w : words) {
      w = prefix + w;
    }
    // The window of 2 equals the number of words, so they must stand next to each other and in
    // this order. That is why quick brown matches and brown quick does not.
    return Xapian::Query(Xapian::Query::OP_PHRASE, words.begin(), words.end(), 2);
  };
  EXPECT_EQ(matches(phrase("XC", {"quick", "brown"})), 1u);
  EXPECT_EQ(matches(phrase("XC", {"brown", "quick"})), 0u);
  EXPECT_EQ(matches(Xapian::Query("XAsmith")), 1u);
  EXPECT_EQ(matches(Xapian::Query("XTbudget")), 1u);
  EXPECT_EQ(matches(Xapian::Query("XCbudget")), 0u);  // fields stay apart
  EXPECT_EQ(matches(phrase("XN", {"quarterly", "report"})), 1u);
  // The parts of the name are far apart: no phrase spans the separator.
  EXPECT_EQ(matches(phrase("XN", {"txt", "quarterly"})), 0u);

  const auto fields = engine->Internals().ReadStoredFields(id, false);
  EXPECT_EQ(KsUTF16ToUTF8(fields[Kestrun::kFieldContent]), "the quick brown fox");
  EXPECT_EQ(KsUTF16ToUTF8(fields[Kestrun::kFieldFileName]), name);
  EXPECT_EQ(KsUTF16ToUTF8(fields[Kestrun::kFieldTitle]), "Budget");
  // With true as the second argument the content is left out and comes back empty, although it is
  // stored.
  EXPECT_TRUE(engine->Internals().ReadStoredFields(id, true)[0].empty());
}

// Three documents with the same texts are stored in three ways: compressed with a dictionary,
// compressed without one, and uncompressed. Each record must carry or refer to what is needed to
// read it, whatever the engine is set to later.
TEST_F(KestrunCore, StoredTextsReadBackWhateverTheStorageOptions) {
  const std::string dictionaryA(4096, 'a');
  const std::string dictionaryB =
      "a different dictionary of common words " + std::string(2000, 'b');
  int32_t plain = 0, compressed = 0, withDictionary = 0;
  const Fields fields{"content words here", "name.txt", "", "", "kw", "", "", "", "spot"};
  {
    auto engine = std::make_unique<Kestrun>();
    engine->SetContentCompression(3, dictionaryA.data(), int32_t(dictionaryA.size()));
    KestrunVersion version{3, 0};
    engine->Open(package, EngineOptions(comparator), version);
    withDictionary = Add(*engine, fields, Record("/d"));
    // Changed while the index is open: it applies to documents added from here on and leaves the
    // one before as it was written.
    engine->SetContentCompression(3, nullptr, 0);
    compressed = Add(*engine, fields, Record("/c"));
    plain = Add(*engine, fields, Record("/p"), Kestrun::kCompressionNone);
    engine->Close();
  }
  // Reopened with another dictionary and without stored contents: what was stored before
  // still reads, with the dictionary it was written with.
  auto engine = std::make_unique<Kestrun>();
  engine->SetContentCompression(3, dictionaryB.data(), int32_t(dictionaryB.size()));
  KestrunVersion version{3, 0};
  OpenOptions noContents;
  // Affects only documents added by this engine. The three older ones must still return their
  // content in the loop below.
  noContents.storeContents = false;
  engine->Open(package, EngineOptions(comparator, noContents), version);
  for (int32_t id : {withDictionary, compressed, plain}) {
    SCOPED_TRACE(id);
    const auto stored = engine->Internals().ReadStoredFields(id, false);
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(KsUTF16ToUTF8(stored[i]), fields[i]);
    }
  }
  const int32_t noContent = Add(*engine, fields, Record("/n"));
  const auto stored = engine->Internals().ReadStoredFields(noContent, false);
  // Only the content is dropped by the option; the other fields are stored as usual and the
  // document can still be found by its path.
  EXPECT_TRUE(stored[Kestrun::kFieldContent].empty());
  EXPECT_EQ(KsUTF16ToUTF8(stored[Kestrun::kFieldSpotlightAttributes]), "spot");
  EXPECT_GT(FindOne(*engine, "/n"), 0);
}

// Damage done to one stored record through the database itself.
void Damage(Kestrun& engine, int32_t id, const std::function<void(Xapian::Document&)>& change) {
  Kestrun::Impl& d = engine.Internals();
  // Reads the record, lets the caller spoil it and puts it back under the same id. No commit is
  // needed, because the tests read it through the same engine, which sees its own pending changes.
  Xapian::Document document = d.StoredDocument(id);
  change(document);
  d.ReplaceStoredDocument(id, document);
}

// Whatever part of a stored record is spoiled, reading it must give the same error and not a wrong
// text, with and without a password.
TEST_F(KestrunCore, DamagedStoredTextsAreErrorTwentyTwo) {
  for (const char* password : {"", "secret"}) {
    SCOPED_TRACE(*password ? "encrypted" : "plain");
    // A folder of its own for each round, since an index made without a password cannot be opened
    // with one.
    ScratchFolder folder;
    OpenOptions options;
    options.password = password;
    auto engine = OpenEngine(folder.Path() + "/I.ksindex", comparator, options);
    const Fields fields{std::string(2000, 'z') + " content", "name.txt", "", "", "", "", "title"};
    struct Case {
      const char* label;
      std::function<void(std::string&)> damage;
    };
    // The offsets 0, 6 and 14 are tied to the layout of the stored record. If that layout changes,
    // they have to move with it, or a case damages another part than its label says.
    const Case cases[] = {
        {"header", [](std::string& s) { s[0] = char(99); }},
        {"content length", [](std::string& s) { s[6] = char(0x7f); }},
        {"inside the content", [](std::string& s) { s[14] ^= 0x55; }},
        {"cut short", [](std::string& s) { s.resize(s.size() - 3); }},
        {"emptied", [](std::string& s) { s.clear(); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      // Every case spoils a new document, so damage does not add up. They all share the path /x,
      // which does no harm because they are read by id.
      const int32_t id = Add(*engine, fields, Record("/x"));
      Damage(*engine, id, [&](Xapian::Document& doc) {
        std::string data = doc.get_data();
        c.damage(data);
        doc.set_data(data);
      });
      EXPECT_EQ(KestWhat([&] { engine->Internals().ReadStoredFields(id, false); }),
                Kestrun::kKestCorruptRecord);
    }
    // Besides the error given to the caller, the engine remembers in its sanity flags that it met
    // unreadable records.
    EXPECT_NE(engine->Internals().sanityFlags & Kestrun::kSanityRecordsUnreadable, 0u);
  }
}

TEST_F(KestrunCore, DamagedRecordsOfAnEncryptedIndexAreErrorTwentyTwo) {
  OpenOptions options;
  options.password = "secret";
  auto engine = Open(options);
  const int32_t a = AddFile(*engine, "/a");
  const int32_t b = AddFile(*engine, "/b");
  // A record copied from another document does not authenticate in its new place.
  const std::string other = engine->Internals().StoredDocument(b).get_value(kestrun::kSlotDocData);
  // The copied value was taken while the record of b was still intact, so what fails here is its
  // place and not its bytes. The damage to b has to come after this step.
  Damage(*engine, a, [&](Xapian::Document& doc) { doc.add_value(kestrun::kSlotDocData, other); });
  EXPECT_EQ(KestWhat([&] { DocData(*engine, a); }), Kestrun::kKestCorruptRecord);
  Damage(*engine, b, [&](Xapian::Document& doc) {
    std::string value = doc.get_value(kestrun::kSlotDocData);
    // A single changed bit in the middle of the value is enough for it to be rejected.
    value[value.size() / 2] ^= 1;
    doc.add_value(kestrun::kSlotDocData, value);
  });
  // The find has to report the damaged record. Answering -1 would look as if the path had never
  // been indexed.
  EXPECT_EQ(KestWhat([&] { FindOne(*engine, "/b"); }), Kestrun::kKestCorruptRecord);
}

// The two mistakes have different codes. A wrong or absent password on an encrypted index gives
// kKestEncrypted, while a password given for a plain index gives kKestWrongPassword.
TEST_F(KestrunCore, PasswordMustMatchHowTheIndexWasCreated) {
  ScratchFolder plainFolder;
  OpenOptions secret;
  secret.password = "right";
  Open(secret)->Close();
  OpenEngine(plainFolder.Path() + "/P.ksindex", comparator)->Close();

  OpenOptions wrong;
  wrong.password = "wrong";
  EXPECT_EQ(KestWhat([&] { Open(wrong); }), Kestrun::kKestEncrypted);
  EXPECT_EQ(KestWhat([&] { Open(); }), Kestrun::kKestEncrypted);
  EXPECT_EQ(KestWhat([&] { OpenEngine(plainFolder.Path() + "/P.ksindex", comparator, secret); }),
            Kestrun::kKestWrongPassword);
  // 0 means that no error was raised: the refused attempts left the index usable with the right
  // password.
  EXPECT_EQ(KestWhat([&] { Open(secret); }), 0);
}

// Every byte of every file of a folder.
std::string AllBytes(const std::string& folder) {
  std::string all;
  // The order in which files are visited is not fixed, which does not matter as the result is only
  // searched.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      all += KsReadFile(entry.path().string());
    }
  }
  return all;
}

// Stored texts are kept as UTF-16 with the low byte first, so a search for the UTF-8 form would
// miss them. The text ab becomes the bytes 61 00 62 00.
std::string UTF16LE(const std::string& utf8) {
  std::string bytes;
  for (char16_t unit : KsUTF8ToUTF16(utf8)) {
    bytes.push_back(char(unit & 0xff));
    bytes.push_back(char(unit >> 8));
  }
  return bytes;
}

// The records as the database hands them out (its own compression undone): every
// document's data and values and every metadata value.
std::string AllRecords(const std::string& package, PathComparator& comparator,
                       const std::string& password) {
  OpenOptions options;
  options.password = password;
  // Read-only, so that looking at the records cannot change the package being examined.
  options.writable = false;
  auto engine = OpenEngine(package, comparator, options);
  Xapian::Database& db = engine->Internals().Db();
  std::string all;
  // In Xapian an empty term stands for all documents, so this loop visits each one without knowing
  // its id.
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    Xapian::Document document = db.get_document(*it);
    all += document.get_data();
    for (auto v = document.values_begin(); v != document.values_end(); ++v) {
      all += *v;
    }
  }
  for (auto key = db.metadata_keys_begin(); key != db.metadata_keys_end(); ++key) {
    all += db.get_metadata(*key);
  }
  return all;
}

// The words of an index are in its term tables in the clear (the database cannot encrypt
// them); what encryption must hide is the stored text, so the check looks for a sentence
// and for the file's path, which no term holds. The database compresses its own blocks,
// so the stored texts are looked for in the records it reads back, the rest in the files.
TEST_F(KestrunCore, EncryptedPackageHoldsNoStoredTextInTheClear) {
  const std::string sentence = "the falcon departs from the northern harbour at dawn";
  const std::string path = "/Users/ann/Secret Plans/harbour-departure.txt";
  const std::string rawFile = scratch.Path() + "/original.txt";
  {
    std::ofstream out(rawFile);
    out << "raw copy: " << sentence;
  }
  // Fills two packages with the same document, differing only in the password. The plain one
  // proves that the searches can find the texts at all; without it, finding nothing in the
  // encrypted one would mean little.
  auto fill = [&](const std::string& folder, const std::string& password) {
    OpenOptions options;
    options.password = password;
    auto engine = OpenEngine(folder, comparator, options);
    const int32_t id = Add(
        *engine, {sentence, "harbour-departure.txt", "Secret Plans", "", "", "", sentence, "", ""},
        Record(path), Kestrun::kCompressionNone);
    // Stored uncompressed, like the record above, because compression alone could hide the
    // sentence and the search would then say nothing about encryption.
    ASSERT_TRUE(engine->StoreRawFile(id, Kestrun::kCompressionNone, rawFile));
    engine->Close();
  };
  const std::string encrypted = scratch.Path() + "/E.ksindex";
  const std::string plain = scratch.Path() + "/P.ksindex";
  fill(encrypted, "a long index password");
  fill(plain, "");

  // The checks themselves find the texts where they are stored unencrypted.
  const std::string plainBytes = AllBytes(plain);
  EXPECT_NE(plainBytes.find(sentence), std::string::npos);  // the raw copy
  EXPECT_NE(plainBytes.find(path), std::string::npos);      // DocData and key
  const std::string plainRecords = AllRecords(plain, comparator, "");
  EXPECT_NE(plainRecords.find(UTF16LE(sentence)), std::string::npos);
  EXPECT_NE(plainRecords.find(path), std::string::npos);

  const std::string encryptedBytes = AllBytes(encrypted);
  const std::string encryptedRecords = AllRecords(encrypted, comparator, "a long index password");
  // Both texts are looked for in both encodings, so it does not matter in which form a leak would
  // be written.
  for (const std::string& secret : {UTF16LE(sentence), sentence, path, UTF16LE(path)}) {
    EXPECT_EQ(encryptedBytes.find(secret), std::string::npos);
    EXPECT_EQ(encryptedRecords.find(secret), std::string::npos);
  }

  OpenOptions options;
  options.password = "a long index password";
  auto engine = OpenEngine(encrypted, comparator, options);
  // The path is nowhere in the clear, and yet an exact find with the password must return the
  // document. The prefix find at the end checks the same for a part of the path.
  const int32_t id = FindOne(*engine, path);
  ASSERT_EQ(id, 1);
  EXPECT_EQ(KsUTF16ToUTF8(engine->Internals().ReadStoredFields(id, false)[0]), sentence);
  std::string raw;
  ASSERT_TRUE(engine->ReadRawFile(id, raw));
  EXPECT_EQ(raw, "raw copy: " + sentence);
  comparator.prefixMode = true;
  EXPECT_EQ(FindAll(*engine, "/Users/ann/"), std::vector<int32_t>{id});
}

TEST_F(KestrunCore, RawCopiesRoundTripAndGoWithTheirDocumentAtCommit) {
  const std::string source = scratch.Path() + "/file.bin";
  std::string content;
  for (int i = 0; i < 300000; ++i) {
    // Runs through the byte values 0 to 250 and starts again, so the copy has to survive zero
    // bytes and non-text bytes, while the regular pattern still compresses well.
    content.push_back(char(i % 251));
  }
  KsWriteFileAtomic(source, content);
  auto engine = Open();
  const int32_t packed = AddFile(*engine, "/packed");
  const int32_t stored = AddFile(*engine, "/stored");
  ASSERT_TRUE(engine->StoreRawFile(packed, Kestrun::kCompressionZstd, source));
  ASSERT_TRUE(engine->StoreRawFile(stored, Kestrun::kCompressionNone, source));
  engine->CommitIndex(0);
  const std::string packedPath = engine->Internals().RawFilePath(packed);
  // The 300000 bytes must shrink to less than 30000, which shows that the copy on disk really is
  // compressed.
  EXPECT_LT(KsFileSize(packedPath), content.size() / 10);
  for (int32_t id : {packed, stored}) {
    std::string back;
    ASSERT_TRUE(engine->ReadRawFile(id, back));
    EXPECT_EQ(back, content);
  }
  KestrunStatistics statistics;
  // The figure is the space the copies take on disk, compressed or not, and not the size of the
  // original files.
  engine->GetStatistics(statistics);
  EXPECT_EQ(statistics.storedDocumentsSize,
            int64_t(KsFileSize(packedPath) + KsFileSize(engine->Internals().RawFilePath(stored))));

  engine->RemoveDocument(packed);
  EXPECT_TRUE(KsFileExists(packedPath));  // until the removal is committed
  // The copy goes only now. Deleting it together with the removal would lose it if the batch were
  // cancelled and the document came back.
  engine->CommitIndex(0);
  EXPECT_FALSE(KsFileExists(packedPath));

  // The source does not exist, so the store fails for a document that already has a copy.
  EXPECT_EQ(KestWhat([&] { engine->StoreRawFile(stored, 4, scratch.Path() + "/missing"); }),
            Kestrun::kKestFileError);
  std::string back;
  ASSERT_TRUE(engine->ReadRawFile(stored, back));  // the failed store left the copy alone
  EXPECT_EQ(back, content);

  OpenOptions noRaw;
  noRaw.storeRawFiles = false;
  // Needed before the next line, which opens the new engine before the old one is destroyed.
  // Without it the package would still be open for writing and the open would be refused as
  // locked.
  engine->Close();
  engine = Open(noRaw);
  // With raw copies switched off, a store with a valid document and source is declined with false
  // and raises no error.
  EXPECT_FALSE(engine->StoreRawFile(stored, Kestrun::kCompressionZstd, source));
}

TEST_F(KestrunCore, DamagedRawCopyIsErrorTwentyTwo) {
  const std::string source = scratch.Path() + "/file.txt";
  KsWriteFileAtomic(source, std::string(5000, 'r'));
  for (const char* password : {"", "pw"}) {
    SCOPED_TRACE(*password ? "encrypted" : "plain");
    ScratchFolder folder;
    OpenOptions options;
    options.password = password;
    auto engine = OpenEngine(folder.Path() + "/I.ksindex", comparator, options);
    const int32_t id = AddFile(*engine, "/f");
    ASSERT_TRUE(engine->StoreRawFile(id, Kestrun::kCompressionZstd, source));
    const std::string path = engine->Internals().RawFilePath(id);
    std::string bytes = KsReadFile(path);
    // Flips one bit near the end and keeps the file's length, so the damage can be noticed only by
    // checking the contents.
    bytes[bytes.size() - 8] ^= 0x20;
    KsWriteFileAtomic(path, bytes);
    std::string back;
    EXPECT_EQ(KestWhat([&] { engine->ReadRawFile(id, back); }), Kestrun::kKestCorruptRecord);
  }
}

TEST_F(KestrunCore, StatisticsCountDocumentsWordsAndStoredBytes) {
  auto engine = Open();
  AddFile(*engine, "/one", "alpha beta gamma");
  const int32_t two = Add(*engine, {"beta delta", "alpha.txt"}, Record("/two"));
  // The words are counted as of the last commit (counting a writer's pending words would
  // write them into its tables first).
  KestrunStatistics pending;
  // Documents are counted as soon as they are added, words only once they are committed: 2
  // documents but 0 words at this point.
  engine->GetStatistics(pending);
  EXPECT_EQ(pending.documents, 2);
  EXPECT_EQ(pending.distinctWords, 0);
  engine->CommitIndex(0);
  KestrunStatistics before;
  engine->GetStatistics(before);
  EXPECT_EQ(before.documents, 2);
  EXPECT_EQ(before.obsoleteDocuments, 0);
  // alpha beta gamma delta some... : "one" (file name), "alpha", "txt" and the content words,
  // each counted once however many fields hold it.
  EXPECT_EQ(before.distinctWords, 6);
  EXPECT_GT(before.storedContentsSize, 0);
  EXPECT_GT(before.indexSize, 0);

  engine->RemoveDocument(two);
  engine->EndIndexing();
  engine->CommitIndex(0);
  KestrunStatistics after;
  engine->GetStatistics(after);
  // The removed document still counts here and appears as obsolete below, but its stored texts and
  // the words only it held, delta and txt, are gone from the figures.
  EXPECT_EQ(after.documents, 2);
  EXPECT_EQ(after.obsoleteDocuments, 1);
  EXPECT_LT(after.storedContentsSize, before.storedContentsSize);
  EXPECT_EQ(after.distinctWords, 4);  // one, alpha, beta, gamma
}

TEST_F(KestrunCore, GarbageFilterLimitsNewContentWords) {
  auto engine = Open();
  // The test exercises both numbers: 3 is how many new words are kept from a document judged to be
  // garbage, and 0.5 is the share of new words that separates such a document from a normal one.
  engine->SetGarbageFilter(3, 0.5f);
  // Lets the filter start working after a single document, so that the test does not have to build
  // up a large vocabulary first.
  engine->Internals().garbageFilterMinDocuments = 1;
  // The first document finds no vocabulary to be measured against: nothing is dropped.
  // Committed, its words are known to every shard's writer.
  AddFile(*engine, "/known", "common words alpha beta gamma delta");
  EXPECT_EQ(engine->GetLastProblem(), "");
  engine->CommitIndex(0);
  // One known word and eight new ones: a share of 8 in 9, about 0.89 and well above 0.5, so only
  // three of the eight are indexed.
  const std::string junk = "common qx1 qx2 qx3 qx4 qx5 qx6 qx7 qx8";
  const int32_t id = AddFile(*engine, "/junk", junk);
  // The document is still added and has an id; the problem text is the only notice that words were
  // dropped.
  EXPECT_NE(engine->GetLastProblem().find("garbage filter"), std::string::npos);
  Xapian::Database& db = engine->Internals().Db();
  int newIndexed = 0;
  // Counts the terms in the content field that begin with qx, which only the junk document
  // contains.
  for (auto it = db.allterms_begin("XCqx"); it != db.allterms_end("XCqx"); ++it) {
    ++newIndexed;
  }
  EXPECT_EQ(newIndexed, 3);
  EXPECT_TRUE(db.term_exists("XCwords"));
  // The filter limits what can be searched and not what is kept: the stored text comes back whole.
  EXPECT_EQ(KsUTF16ToUTF8(engine->Internals().ReadStoredFields(id, false)[0]), junk);

  // Mostly known words pass whole.
  AddFile(*engine, "/fine", "common words alpha beta gamma delta zz1 zz2 zz3 zz4");
  // Four of the ten words are new, a share of 0.4 and below 0.5, so all four are accepted although
  // that is more than 3.
  EXPECT_EQ(engine->GetLastProblem(), "");
  // Closed, the engine has no writer to ask about the last document.
  engine->Close();
  EXPECT_EQ(engine->GetLastProblem(), "");
}

// Converting twice would turn the record back to its first state, so the test needs both the
// contents and the number of swapper calls to show that it happened once.
TEST_F(KestrunCore, OtherByteOrderIsConvertedOnceWithTheSwapper) {
  {
    auto engine = Open();
    AddFile(*engine, "/a");
    const std::string record = Record("/a", "1234");
    engine->SetDocData(1, record.data(), int32_t(record.size()));
    Kestrun::Impl& d = engine->Internals();
    // Marks the index as written on a machine of the opposite byte order, whichever order this one
    // has. The records themselves are not touched, and Close saves the mark.
    d.BeginChanges();
    d.SetSharedMetadata(kestrun::meta::kByteOrder,
                        std::endian::native == std::endian::little ? "BE" : "LE");
    engine->Close();
  }
  // Without a swapper the engine cannot convert the records, so it refuses the index instead of
  // handing them out in the wrong order.
  EXPECT_EQ(KestWhat([&] { Open(); }), Kestrun::kKestInvalidArgument);
  // Declared outside the blocks, so that it outlives both engines and counts the calls of both
  // opens.
  TailSwapper swapper;
  OpenOptions options;
  options.swapper = &swapper;
  {
    auto engine = Open(options);
    EXPECT_EQ(DocData(*engine, 1), Record("/a", "4321"));
    engine->Close();
  }
  // Opened with the swapper again: the first conversion must have been recorded in the index, or
  // this open would turn 4321 back into 1234 and raise the count to 2.
  auto engine = Open(options);
  EXPECT_EQ(DocData(*engine, 1), Record("/a", "4321"));
  EXPECT_EQ(swapper.calls, 1);
}

}  // namespace
