// The shards of an index: where each document lives, the layout of earlier engines, the
// calls of a crawl that answer from the batch overlay without waiting for the writers, the
// writers' bounded queues and their failures, the recovery of a commit that stopped
// between two shards (in process, and in a child process killed there), and the
// consistency check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/KestrunImpl.h"
#include "platform/engine/KestrunShardsTestSupport.h"
#include "runtime/FileServices.h"

using namespace kestrun_test;
namespace fs = std::filesystem;

namespace {

// Several shards also in the run of one-shard indexes: 3 there, else what the run asks.
int32_t SeveralShards() { return TestShards() > 1 ? TestShards() : 3; }

class KestrunShards : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  PathComparator comparator;
  std::string package = scratch.Path() + "/Main.ksindex";

  std::unique_ptr<Kestrun> Open(int32_t shards, bool writable = true) {
    OpenOptions options;
    options.shards = shards;
    options.writable = writable;
    return OpenEngine(package, comparator, options);
  }

  std::string Source(const std::string& name, const std::string& bytes) {
    std::string path = scratch.Path() + "/" + name;
    KsWriteFileAtomic(path, bytes);
    return path;
  }
};

std::vector<std::string> Problems(const Kestrun& engine) {
  std::vector<std::string> problems;
  engine.VerifyIndex(problems);
  return problems;
}

std::string Raw(Kestrun& engine, int32_t id) {
  std::string bytes;
  return engine.ReadRawFile(id, bytes) ? bytes : "(none)";
}

int32_t CommitWhat(Kestrun& engine) {
  return KestWhat([&] { engine.CommitIndex(0); });
}

// ---------------------------------------------------------------- layout

TEST_F(KestrunShards, DocumentsLiveInTheShardOfTheirIdAndTheShardsNumberThemAsOne) {
  const int32_t n = SeveralShards();
  {
    auto engine = Open(n);
    for (int32_t i = 1; i <= 3 * n + 1; ++i) {
      ASSERT_EQ(AddFile(*engine, "/f" + std::to_string(i)), i);
    }
    engine->Close();
  }
  Xapian::Database all;
  std::string indexId;
  for (int32_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    Xapian::Database shard(package + "/Database/" + std::to_string(k));
    EXPECT_EQ(shard.get_metadata(kestrun::meta::kShards), std::to_string(n));
    EXPECT_EQ(shard.get_metadata(kestrun::meta::kShard), std::to_string(k));
    EXPECT_EQ(shard.get_metadata(kestrun::meta::kBatch), "1");
    EXPECT_EQ(shard.get_metadata(kestrun::meta::kNextId), std::to_string(3 * n + 2));
    if (k == 0) {
      indexId = shard.get_metadata(kestrun::meta::kIndexId);
      EXPECT_FALSE(indexId.empty());
    }
    EXPECT_EQ(shard.get_metadata(kestrun::meta::kIndexId), indexId);
    // Document i is docid (i - 1) div n + 1 of shard (i - 1) mod n.
    for (auto it = shard.postlist_begin(""); it != shard.postlist_end(""); ++it) {
      const int32_t id = int32_t((*it - 1) * Xapian::docid(n) + Xapian::docid(k) + 1);
      EXPECT_TRUE(shard.term_exists("Q/f" + std::to_string(id))) << id;
      auto key = shard.postlist_begin("Q/f" + std::to_string(id));
      ASSERT_NE(key, shard.postlist_end("Q/f" + std::to_string(id)));
      EXPECT_EQ(*key, *it);
    }
    all.add_database(shard);
  }
  // Xapian interleaves the ids of the databases it is given exactly so.
  for (int32_t i = 1; i <= 3 * n + 1; ++i) {
    auto it = all.postlist_begin("Q/f" + std::to_string(i));
    ASSERT_NE(it, all.postlist_end("Q/f" + std::to_string(i)));
    EXPECT_EQ(int32_t(*it), i);
  }
  EXPECT_EQ(int32_t(all.get_lastdocid()), 3 * n + 1);
}

TEST_F(KestrunShards, ANewIndexGetsAShardPerProcessorAndKeepsItsCount) {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  Open(0)->Close();
  const auto count = [&] {
    int32_t shards = 0;
    while (fs::exists(package + "/Database/" + std::to_string(shards))) ++shards;
    return shards;
  };
  EXPECT_EQ(count(), std::clamp<long>(online, 1, kestrun::kDefaultMaxShards));
  // The count is the index's own: another one asked later changes nothing.
  auto engine = Open(2);
  EXPECT_EQ(AddFile(*engine, "/a"), 1);
  engine->Close();
  EXPECT_EQ(count(), std::clamp<long>(online, 1, kestrun::kDefaultMaxShards));
  for (int32_t shards : {-1, kestrun::kMaxShards + 1}) {
    SCOPED_TRACE(shards);
    OpenOptions options;
    options.shards = shards;
    EXPECT_EQ(KestWhat([&] { OpenEngine(scratch.Path() + "/Other.ksindex", comparator, options); }),
              Kestrun::kKestInvalidArgument);
  }
  EXPECT_FALSE(fs::exists(scratch.Path() + "/Other.ksindex"));
}

TEST_F(KestrunShards, AMissingOrForeignShardRefusesTheOpenAsDamaged) {
  const int32_t n = SeveralShards();
  const std::string other = scratch.Path() + "/Other.ksindex";
  {
    OpenOptions options;
    options.shards = n;
    OpenEngine(other, comparator, options)->Close();
  }
  struct Case {
    const char* label;
    std::function<void(const std::string& database)> damage;
  };
  const Case cases[] = {
      {"a shard missing", [](const std::string& db) { fs::remove_all(db + "/1"); }},
      {"a shard of another index",
       [&](const std::string& db) {
         fs::remove_all(db + "/1");
         fs::copy(other + "/Database/1", db + "/1");
       }},
      {"two shards exchanged",
       [](const std::string& db) {
         fs::rename(db + "/0", db + "/swap");
         fs::rename(db + "/1", db + "/0");
         fs::rename(db + "/swap", db + "/1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(package);
    {
      auto engine = Open(n);
      AddFile(*engine, "/a");
      engine->Close();
    }
    c.damage(package + "/Database");
    for (const bool writable : {true, false}) {
      EXPECT_EQ(KestWhat([&] { Open(n, writable); }), Kestrun::kKestDatabaseCorrupt) << writable;
    }
  }
}

// An index written before shards keeps its layout and works as one shard.
TEST_F(KestrunShards, AnIndexOfEarlierEnginesOpensAsOneShardAndStaysSo) {
  {
    auto engine = Open(1);
    for (const char* path : {"/old/a", "/old/b", "/old/c"}) AddFile(*engine, path, "older words");
    ASSERT_TRUE(engine->StoreRawFile(1, Kestrun::kCompressionZstd, Source("a.txt", "copy of a")));
    engine->Close();
  }
  ASSERT_NO_FATAL_FAILURE(ToSingleDatabaseLayout(package));
  const auto layoutKept = [&] {
    EXPECT_TRUE(fs::exists(package + "/Database/iamglass"));
    EXPECT_FALSE(fs::exists(package + "/Database/0"));
  };
  {
    auto engine = Open(SeveralShards());
    EXPECT_EQ(FindOne(*engine, "/old/b"), 2);
    EXPECT_EQ(Raw(*engine, 1), "copy of a");
    std::vector<int32_t> ids;
    engine->DocumentsWithWord(u"older", 1u << Kestrun::kFieldContent, ids);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(AddFile(*engine, "/new/d"), 4);
    EXPECT_TRUE(engine->RemoveDocument(2));
    const std::string changed = Record("/old/c", "changed");
    engine->SetDocData(3, changed.data(), int32_t(changed.size()));
    engine->CommitIndex(0);
    EXPECT_TRUE(Problems(*engine).empty());
    engine->Compact();
    layoutKept();
    engine->Close();
  }
  layoutKept();
  auto engine = Open(SeveralShards(), false);
  EXPECT_EQ(FindOne(*engine, "/new/d"), 4);
  EXPECT_EQ(FindOne(*engine, "/old/b"), -1);
  EXPECT_EQ(DocData(*engine, 3), Record("/old/c", "changed"));
  EXPECT_EQ(Raw(*engine, 1), "copy of a");
  KestrunStatistics statistics;
  engine->GetStatistics(statistics);
  EXPECT_EQ(statistics.documents, 3);  // the compaction took the obsolete one out
  EXPECT_TRUE(Problems(*engine).empty());
}

// ---------------------------------------------------------------- the batch overlay

// What FindDocuments, GetDocData and DocumentExists answer for each path: the ids found,
// each with the record of that path.
struct Expected {
  std::string path;
  std::vector<int32_t> ids;
  std::string rest;  // of the record after the path's NUL
};

void ExpectAnswers(Kestrun& engine, const std::vector<Expected>& table, int64_t documents,
                   int64_t obsolete) {
  for (const Expected& e : table) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(FindAll(engine, e.path), e.ids);
    EXPECT_EQ(FindOne(engine, e.path), e.ids.empty() ? -1 : e.ids.front());
    for (int32_t id : e.ids) {
      EXPECT_TRUE(engine.DocumentExists(id));
      EXPECT_EQ(DocData(engine, id), Record(e.path, e.rest));
    }
  }
  KestrunStatistics statistics;
  engine.GetStatistics(statistics);
  EXPECT_EQ(statistics.documents, documents);
  EXPECT_EQ(statistics.obsoleteDocuments, obsolete);
}

TEST_F(KestrunShards, TheCallsOfACrawlAnswerForTheBatchWithoutWaitingForTheWriters) {
  auto engine = Open(SeveralShards());
  const int32_t a = AddFile(*engine, "/a"), b = AddFile(*engine, "/b"), c = AddFile(*engine, "/c");
  ASSERT_TRUE(engine->StoreRawFile(b, Kestrun::kCompressionNone, Source("b.txt", "copy of b")));
  engine->CommitIndex(0);

  int32_t x = 0, y = 0;
  {
    // While the gate holds the writers, every answer comes from the last commit and the
    // overlay: a call that waited for the writers would only return once the gate gave up.
    WriterGate gate(*engine);
    x = AddFile(*engine, "/x");
    ASSERT_TRUE(gate.WriterHeld());
    const std::string moved = Record("/a2", "moved");
    engine->SetDocData(a, moved.data(), int32_t(moved.size()));
    EXPECT_TRUE(engine->RemoveDocument(b));
    EXPECT_FALSE(engine->RemoveDocument(b));
    EXPECT_EQ(KestWhat([&] { engine->GetDocDataLength(b); }), Kestrun::kKestNoSuchDocument);
    EXPECT_EQ(KestWhat([&] { Raw(*engine, b); }), Kestrun::kKestNoSuchDocument);
    y = AddFile(*engine, "/c");  // a second document under one key, as a replacement is
    ASSERT_TRUE(engine->StoreRawFile(y, Kestrun::kCompressionNone, Source("y.txt", "copy of y")));
    EXPECT_EQ(Raw(*engine, y), "copy of y");
    const int32_t z = AddFile(*engine, "/z");
    EXPECT_TRUE(engine->RemoveDocument(z));
    EXPECT_FALSE(engine->DocumentExists(z));
    ExpectAnswers(*engine,
                  {{"/a", {}, ""},
                   {"/a2", {a}, "moved"},
                   {"/b", {}, ""},
                   {"/c", {c, y}, ""},
                   {"/x", {x}, ""},
                   {"/z", {}, ""}},
                  6, 2);
    EXPECT_FALSE(gate.TimedOut());
  }
  const std::vector<Expected> committed{{"/a", {}, ""},     {"/a2", {a}, "moved"}, {"/b", {}, ""},
                                        {"/c", {c, y}, ""}, {"/x", {x}, ""},       {"/z", {}, ""}};
  engine->CommitIndex(0);
  ExpectAnswers(*engine, committed, 6, 2);
  // The one thing the check finds: the replacement of /c is half done.
  EXPECT_EQ(Problems(*engine),
            std::vector<std::string>{"documents " + std::to_string(c) + ", " + std::to_string(y) +
                                     " are filed under one key"});

  // A cancelled batch leaves no trace in the answers.
  AddFile(*engine, "/w");
  engine->RemoveDocument(x);
  const std::string again = Record("/a3");
  engine->SetDocData(a, again.data(), int32_t(again.size()));
  engine->Internals().beforeCommit = [] { throw Xapian::DatabaseError("Error writing", EIO); };
  EXPECT_EQ(CommitWhat(*engine), Kestrun::kKestDatabaseError);
  engine->Internals().beforeCommit = nullptr;
  std::vector<Expected> cancelled = committed;
  cancelled.push_back({"/w", {}, ""});
  cancelled.push_back({"/a3", {}, ""});
  ExpectAnswers(*engine, cancelled, 6, 2);
  engine->Close();
  ExpectAnswers(*Open(SeveralShards(), false), cancelled, 6, 2);
}

TEST_F(KestrunShards, AFullQueueHoldsTheCallerUntilItsWriterTakesAJob) {
  const int32_t n = SeveralShards();
  auto engine = Open(n);
  // Queues of 1 MiB each; texts of 128 KiB (256 KiB of UTF-16), all for shard 0: its queue
  // is full after a few.
  engine->Internals().queueBytes = size_t(n) << 20;
  const size_t bound = kestrun::kMinQueueBytes;
  const size_t textBytes = size_t(256) * 1024;
  const std::string text(textBytes / 2, 'w');
  const int32_t count = int32_t(2 * bound / textBytes) + 4;
  std::atomic<int32_t> added{0};
  {
    WriterGate gate(*engine);
    std::thread caller([&] {
      for (int32_t i = 0; i < count; ++i) {
        // Ids 1, 1 + n, ... go to shard 0; the others in between are removed at once.
        for (int32_t filler = 1; filler < n && i > 0; ++filler) {
          engine->RemoveDocument(Add(*engine, {"x"}));
        }
        Add(*engine, {text});
        ++added;
      }
    });
    ASSERT_TRUE(gate.WriterHeld());
    // Until shard 0's queue has no room for another text, then a little longer: the caller
    // makes no progress meanwhile.
    kestrun::Shard& shard = *engine->Internals().shards[0];
    const auto queued = [&shard] {
      std::lock_guard<std::mutex> lock(shard.queueMutex);
      return shard.queuedBytes;
    };
    for (int i = 0; i < 2000 && queued() + textBytes <= bound; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int32_t before = added.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(added.load(), before);
    EXPECT_LT(added.load(), count);
    EXPECT_LE(queued(), bound);
    EXPECT_GT(queued() + textBytes, bound);
    gate.Open();
    caller.join();
  }
  EXPECT_EQ(added.load(), count);
  engine->CommitIndex(0);
  EXPECT_TRUE(Problems(*engine).empty());
}

// ---------------------------------------------------------------- writer failures

TEST_F(KestrunShards, AWritersFailureCancelsTheBatchAtTheNextCallThatWaits) {
  struct Case {
    const char* label;
    int error;                           // of the failing write
    std::function<void(Kestrun&)> wait;  // the call that meets the failure
    int32_t what;
  };
  const Case cases[] = {
      {"commit, disk full", ENOSPC, [](Kestrun& e) { e.CommitIndex(0); },
       Kestrun::kKestDiskFullInCommit},
      {"commit, other", EIO, [](Kestrun& e) { e.CommitIndex(0); }, Kestrun::kKestDatabaseError},
      {"a search, disk full", ENOSPC,
       [](Kestrun& e) {
         std::vector<int32_t> ids;
         e.DocumentsWithWord(u"words", 1, ids);
       },
       Kestrun::kKestDiskFullInCommit},
      {"the check, other", EIO,
       [](Kestrun& e) {
         std::vector<std::string> problems;
         e.VerifyIndex(problems);
       },
       Kestrun::kKestDatabaseError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(package);
    auto engine = Open(SeveralShards());
    const int32_t kept = AddFile(*engine, "/kept");
    engine->CommitIndex(0);
    const int32_t failing = kept + 2;
    const int error = c.error;
    engine->Internals().beforeWrite = [failing, error](int32_t id) {
      if (id == failing) throw Xapian::DatabaseError("Error writing block 7", error);
    };
    std::vector<int32_t> batch(4);
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i] = AddFile(*engine, "/new/" + std::to_string(i));
    }
    engine->RemoveDocument(kept);
    EXPECT_EQ(KestWhat([&] { c.wait(*engine); }), c.what);
    engine->Internals().beforeWrite = nullptr;
    // Taken once: the batch is gone, the engine goes on from the last commit.
    EXPECT_NE(engine->Internals().sanityFlags & Kestrun::kSanityCommitFailed, 0u);
    EXPECT_EQ(FindOne(*engine, "/kept"), kept);
    for (int32_t id : batch) EXPECT_FALSE(engine->DocumentExists(id));
    EXPECT_EQ(CommitWhat(*engine), 0);
    EXPECT_GT(AddFile(*engine, "/after"), batch.back());
    EXPECT_EQ(CommitWhat(*engine), 0);
    EXPECT_TRUE(Problems(*engine).empty());
  }
}

// ---------------------------------------------------------------- commits between shards

// The index of the recovery tests: batch 1 commits documents /old/1 .. /old/2n with raw
// copies; batch 2 removes n of them (one in each shard), changes the records and replaces
// the raw copies of the other n, and adds /new/1 .. /new/n+1 with raw copies.
struct TwoBatches {
  int32_t shards = 0;
  std::vector<int32_t> removed, changed, added;
};

TwoBatches CommitFirstBatch(Kestrun& engine, int32_t n, const std::string& scratch) {
  TwoBatches b;
  b.shards = n;
  for (int32_t i = 1; i <= 2 * n; ++i) {
    const std::string source = scratch + "/old" + std::to_string(i);
    KsWriteFileAtomic(source, "old copy " + std::to_string(i));
    const int32_t id = AddFile(engine, "/old/" + std::to_string(i));
    EXPECT_TRUE(engine.StoreRawFile(id, Kestrun::kCompressionZstd, source));
    (i <= n ? b.removed : b.changed).push_back(id);
  }
  engine.CommitIndex(0);
  return b;
}

void StartSecondBatch(Kestrun& engine, TwoBatches& b, const std::string& scratch) {
  for (int32_t id : b.removed) engine.RemoveDocument(id);
  for (int32_t id : b.changed) {
    const std::string record = Record("/old/" + std::to_string(id), "changed");
    engine.SetDocData(id, record.data(), int32_t(record.size()));
    const std::string source = scratch + "/replaced" + std::to_string(id);
    KsWriteFileAtomic(source, "replaced copy " + std::to_string(id));
    EXPECT_TRUE(engine.StoreRawFile(id, Kestrun::kCompressionNone, source));
  }
  for (int32_t i = 1; i <= b.shards + 1; ++i) {
    const std::string source = scratch + "/new" + std::to_string(i);
    KsWriteFileAtomic(source, "new copy " + std::to_string(i));
    const int32_t id = AddFile(engine, "/new/" + std::to_string(i));
    EXPECT_TRUE(engine.StoreRawFile(id, Kestrun::kCompressionNone, source));
    b.added.push_back(id);
  }
}

// Every document as before the second batch or as after it: after it where its shard
// committed (shards 0 to lastCommitted), except that the documents the batch added are
// there only when every shard committed; no raw copy left behind, the index consistent.
void ExpectSettled(Kestrun& engine, const TwoBatches& b, int32_t lastCommitted,
                   const std::string& package) {
  const auto committedIn = [&](int32_t id) { return (id - 1) % b.shards <= lastCommitted; };
  for (int32_t id : b.removed) {
    SCOPED_TRACE("removed " + std::to_string(id));
    EXPECT_EQ(engine.DocumentExists(id), !committedIn(id));
    if (!committedIn(id)) {
      EXPECT_EQ(Raw(engine, id), "old copy " + std::to_string(id));
    }
    EXPECT_EQ(KsFileExists(engine.Internals().RawFilePath(id)), !committedIn(id));
  }
  for (int32_t id : b.changed) {
    SCOPED_TRACE("changed " + std::to_string(id));
    const bool after = committedIn(id);
    EXPECT_EQ(DocData(engine, id), Record("/old/" + std::to_string(id), after ? "changed" : ""));
    EXPECT_EQ(Raw(engine, id), (after ? "replaced copy " : "old copy ") + std::to_string(id));
  }
  const bool whole = lastCommitted == b.shards - 1;
  for (size_t i = 0; i < b.added.size(); ++i) {
    SCOPED_TRACE("added " + std::to_string(b.added[i]));
    EXPECT_EQ(FindOne(engine, "/new/" + std::to_string(i + 1)), whole ? b.added[i] : -1);
    EXPECT_EQ(KsFileExists(engine.Internals().RawFilePath(b.added[i])), whole);
  }
  for (const auto& entry : fs::recursive_directory_iterator(package + "/RawFiles")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(entry.is_directory() || name.size() < 4 ||
                name.compare(name.size() - 4, 4, ".old") != 0)
        << name;
    EXPECT_NE(name, kestrun::kRawBatchFile);
  }
  EXPECT_EQ(Problems(engine), std::vector<std::string>{});
}

// A caller that redoes the batch finds what is missing and adds it once. Once a shard
// committed the batch its ids stay used; a batch that no shard committed left no trace,
// not even a raw copy that a reused id would hand out.
void ExpectBatchRedone(Kestrun& engine, const TwoBatches& b, bool someCommitted) {
  for (size_t i = 0; i < b.added.size(); ++i) {
    const std::string path = "/new/" + std::to_string(i + 1);
    if (FindOne(engine, path) < 0) {
      const int32_t id = AddFile(engine, path);
      if (someCommitted) {
        EXPECT_GT(id, b.added.back()) << "ids of the batch stay used";
      }
      EXPECT_EQ(Raw(engine, id), "(none)");
    }
  }
  engine.CommitIndex(0);
  for (size_t i = 0; i < b.added.size(); ++i) {
    EXPECT_EQ(FindAll(engine, "/new/" + std::to_string(i + 1)).size(), 1u);
  }
  EXPECT_EQ(Problems(engine), std::vector<std::string>{});
}

// The commits of shards 0 to k go through, those of the shards after k fail.
TEST_F(KestrunShards, ACommitThatStopsAfterAShardIsSettledAtOnceAndAfterAReopen) {
  const int32_t n = SeveralShards();
  for (int32_t k = 0; k < n; ++k) {
    SCOPED_TRACE("shards up to " + std::to_string(k) + " committed");
    fs::remove_all(package);
    auto engine = Open(n);
    TwoBatches b = CommitFirstBatch(*engine, n, scratch.Path());
    StartSecondBatch(*engine, b, scratch.Path());
    engine->Internals().beforeShardCommit = [k](int32_t shard) {
      if (shard > k) throw Xapian::DatabaseError("Error writing", EIO);
    };
    EXPECT_EQ(CommitWhat(*engine), k + 1 < n ? Kestrun::kKestDatabaseError : 0);
    engine->Internals().beforeShardCommit = nullptr;
    ExpectSettled(*engine, b, k, package);
    engine->Close();
    auto reopened = Open(n);
    ExpectSettled(*reopened, b, k, package);
    ExpectBatchRedone(*reopened, b, true);
  }
}

// Runs body in a child process and gives how it ended: the signal that killed it, or
// 1000 + its exit status.
int InChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  if (pid < 0) return -1;
  int status = 0;
  for (int i = 0; i < 60 * 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

TEST_F(KestrunShards, AProcessKilledWhileItCommitsOrAddsLeavesAnIndexThatOpensWhole) {
  const int32_t n = SeveralShards();
  // Once shards 0 to k have committed (the others not); -1: while a writer adds the last
  // document of the batch.
  for (int32_t k = -1; k < n; ++k) {
    SCOPED_TRACE(k < 0 ? std::string("killed while adding")
                       : "killed after shard " + std::to_string(k));
    fs::remove_all(package);
    TwoBatches b;
    {
      auto engine = Open(n);
      b = CommitFirstBatch(*engine, n, scratch.Path());
      engine->Close();
    }
    const int32_t lastAdded = 3 * n + 1;
    const int ended = InChild([&] {
      auto engine = Open(n);
      TwoBatches mine = b;
      if (k < 0) {
        engine->Internals().beforeWrite = [lastAdded](int32_t id) {
          if (id == lastAdded) ::raise(SIGKILL);
        };
      }
      StartSecondBatch(*engine, mine, scratch.Path());
      // The shards after k wait; the process dies once shards 0 to k have committed.
      std::atomic<int32_t> committed{0};
      engine->Internals().beforeShardCommit = [k](int32_t shard) {
        if (shard > k) std::this_thread::sleep_for(std::chrono::seconds(30));
      };
      engine->Internals().afterShardCommit = [k, &committed](int32_t) {
        if (++committed == k + 1) ::raise(SIGKILL);
      };
      engine->CommitIndex(0);
    });
    ASSERT_EQ(ended, SIGKILL);
    for (int32_t i = 1; i <= n; ++i) {
      const Xapian::Database shard(package + "/Database/" + std::to_string(i - 1));
      EXPECT_EQ(shard.get_metadata(kestrun::meta::kBatch), i - 1 <= k ? "2" : "1") << i - 1;
    }
    for (int32_t i = 1; i <= n + 1; ++i) b.added.push_back(lastAdded - n - 1 + i);
    auto engine = Open(n);
    ExpectSettled(*engine, b, k, package);
    ExpectBatchRedone(*engine, b, k >= 0);
  }
}

// ---------------------------------------------------------------- the consistency check

TEST_F(KestrunShards, TheCheckNamesWhatDoesNotAgree) {
  const int32_t n = SeveralShards();
  struct Case {
    const char* label;
    std::function<void(Kestrun&)> damage;
    const char* problem;  // part of the one problem expected; null: none
  };
  const Case cases[] = {
      {"a consistent index", [](Kestrun&) {}, nullptr},
      {"a key filed twice", [](Kestrun& e) { AddFile(e, "/a"); }, "filed under one key"},
      {"a raw copy the engine did not write",
       [](Kestrun& e) { KsWriteFileAtomic(e.Internals().RawFilePath(2), "stray"); },
       "the raw copies take"},
      {"a counter off", [](Kestrun& e) { e.Internals().storedContentsSize += 3; },
       "the stored texts take"},
      {"a document at the next id", [](Kestrun& e) { e.Internals().nextId = 3; },
       "is not below the next id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(package);
    auto engine = Open(n);
    AddFile(*engine, "/a");
    AddFile(*engine, "/b");
    AddFile(*engine, "/c");
    ASSERT_TRUE(engine->StoreRawFile(1, Kestrun::kCompressionZstd, Source("a.txt", "copy")));
    engine->RemoveDocument(3);
    engine->CommitIndex(0);
    c.damage(*engine);
    const std::vector<std::string> problems = Problems(*engine);
    if (c.problem == nullptr) {
      EXPECT_EQ(problems, std::vector<std::string>{});
    } else {
      ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
  }
  // Shards apart, as a commit that stopped between them leaves them until a writable open
  // settles them: a read-only open shows it.
  fs::remove_all(package);
  Open(n)->Close();
  {
    Xapian::WritableDatabase shard(package + "/Database/1", Xapian::DB_OPEN);
    shard.set_metadata(kestrun::meta::kBatch, "7");
    shard.commit();
  }
  const std::vector<std::string> problems = Problems(*Open(n, false));
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_NE(problems[0].find("shard 1 is at batch 7"), std::string::npos) << problems[0];
  EXPECT_EQ(Problems(*Open(n)), std::vector<std::string>{});
}

}  // namespace
