// Archives: written on the worker from the committed state, encrypted with the index,
// aborted without leaving anything, and restored by ExtractArchive.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/KestrunMaintenance.h"
#include "platform/engine/KestrunCoreTestSupport.h"
#include "platform/engine/KestrunShardsTestSupport.h"
#include "runtime/CDateTime.h"
#include "threads/CSemaphore.h"
#include "threads/CThread.h"

using namespace kestrun_test;
namespace fs = std::filesystem;

namespace {

// Collects the engine's notifications for the tests. The archive is written on a worker while the
// test thread reads the lists, so both vectors are guarded by mLock and the getters hand out
// copies, which a test can compare without holding the lock.
class ArchiveListener : public KestrunArchiveNotificationListener {
 public:
  void ArchiveCreated(Kestrun* engine, const std::string& archivePath) override {
    std::lock_guard<std::mutex> lock(mLock);
    mEngines.push_back(engine);
    mPaths.push_back(archivePath);
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mLock);
    return mPaths;
  }
  std::vector<Kestrun*> Engines() {
    std::lock_guard<std::mutex> lock(mLock);
    return mEngines;
  }

 private:
  std::mutex mLock;
  std::vector<std::string> mPaths;
  std::vector<Kestrun*> mEngines;
};

// The archive's end status, once it is no longer running (generous for slow sanitizer runs).
int32_t WaitForArchive(Kestrun& engine) {
  KestrunInformation information;
  // 12000 polls with a pause of 10 ms between them give the worker about 120 seconds. If that runs
  // out, the function returns kArchiveRunning, so a caller expecting an end status fails instead
  // of hanging.
  for (int i = 0; i < 120 * 100; ++i) {
    engine.GetInformation(information);
    if (information.archiveStatus != Kestrun::kArchiveRunning) {
      return information.archiveStatus;
    }
    CThread::Sleep(0.01);
  }
  return information.archiveStatus;
}

// A file that can't be opened reads as an empty string rather than an error, so a caller for whom
// that matters has to check for emptiness itself.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The bytes are flushed when the stream closes at the end of the
// function, so the file is complete for whoever opens it next.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Widens text by putting a zero byte after each character: "ab" becomes 61 00 62 00. This is right
// for ASCII only, as the bytes of a longer UTF-8 sequence would be widened one by one.
std::string UTF16LE(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Sorted because directory iteration has no defined order. Subfolders are named but not entered,
// and a folder that does not exist throws.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class KestrunArchiveTest : public ::testing::Test {
 protected:
  std::string Package() const { return mScratch.Path() + "/Main Index.ksindex"; }
  // A folder apart from the package, so that listing it shows exactly what archiving left behind,
  // partial files included.
  std::string ArchiveFolder() const { return mScratch.Path() + "/archives"; }
  std::string ArchivePath() const { return ArchiveFolder() + "/Main Index.ksarchive"; }
  std::string Restored() const { return mScratch.Path() + "/Restored.ksindex"; }

  // Archive refuses a path whose folder does not exist, so the folder has to be there before a
  // test body runs.
  void SetUp() override { fs::create_directories(ArchiveFolder()); }

  // Opens the package under test, creating it on first use. The listener is attached here only:
  // indexes opened through OpenEngine, such as the restored ones, do not report to mListener.
  std::unique_ptr<Kestrun> Open(OpenOptions options = {}) {
    auto engine = std::make_unique<Kestrun>();
    engine->SetArchiveNotificationListener(&mListener);
    KestrunVersion version{options.major, options.minor};
    engine->Open(Package(), EngineOptions(mComparator, options), version);
    return engine;
  }

  // The worker calls this at each of its abort checks; set before Archive.
  static void SetStepHook(Kestrun& engine, std::function<void()> hook) {
    // The hook belongs to the engine's internal state, so it is replaced under the engine's mutex.
    // Hooks mostly capture locals of the test by reference, which means the archive has to end
    // before those locals go out of scope. Passing nullptr removes the hook.
    StMutexLocker lock(&engine.Internals().mutex);
    kestrun::StateOf(engine.Internals()).archiveStepHook = std::move(hook);
  }

  // Writes a file into the scratch folder, both for raw copies to store and for archives to
  // extract. Reusing a name overwrites the earlier file.
  std::string SourceFile(const std::string& name, const std::string& bytes) {
    const std::string path = mScratch.Path() + "/" + name;
    WriteAll(path, bytes);
    return path;
  }

  // The engines are locals of the test bodies and are destroyed before these members, so the
  // comparator and listener they point to outlive them. The folder is declared first and therefore
  // removed last.
  ScratchFolder mScratch;
  PathComparator mComparator;
  ArchiveListener mListener;
};

// ---------------------------------------------------------------- the committed state

TEST_F(KestrunArchiveTest, ArchiveTakenWhileAddingHoldsTheCommittedDocuments) {
  constexpr int32_t kCommitted = 25, kLater = 15;
  auto engine = Open();
  std::map<int32_t, std::string> records;
  for (int32_t i = 1; i <= kCommitted; ++i) {
    const std::string path = "/docs/committed" + std::to_string(i);
    // Documents are numbered from 1 in the order they are added, and the checks after the restore
    // look records up by these numbers.
    ASSERT_EQ(AddFile(*engine, path, "committed text " + std::to_string(i)), i);
    records[i] = Record(path);
  }
  ASSERT_TRUE(engine->StoreRawFile(1, Kestrun::kCompressionZstd,
                                   SourceFile("one.txt", "the committed raw copy")));
  engine->CommitIndex(0);

  // The worker waits after its copy of the database until the test has changed the index
  // (documents added, the raw copy replaced), none of it committed.
  CSemaphore changed;
  // The hook runs at several checks but changed is posted once, so only the first call may wait.
  // Without the flag a second call would block the worker for good.
  std::atomic<bool> first{true};
  SetStepHook(*engine, [&] {
    if (first.exchange(false)) {
      changed.Wait();
    }
  });
  // Taken before Archive starts, so the archive's date can equal it within the same second but not
  // precede it.
  const int64_t started = CDateTime::CurrentSeconds();
  engine->Archive(ArchivePath());
  for (int32_t i = 1; i <= kLater; ++i) {
    // Adding has to work while an archive is running. The new documents get 26 to 40, following on
    // from the 25 committed ones.
    ASSERT_EQ(AddFile(*engine, "/docs/later" + std::to_string(i)), kCommitted + i);
  }
  ASSERT_TRUE(engine->StoreRawFile(1, Kestrun::kCompressionZstd,
                                   SourceFile("one-new.txt", "an uncommitted replacement")));
  changed.Post();
  ASSERT_EQ(WaitForArchive(*engine), Kestrun::kArchiveDone);

  // The listener must have been told by the time the status stops being "running", since nothing
  // here waits for the call separately.
  EXPECT_EQ(mListener.Paths(), std::vector<std::string>{ArchivePath()});
  EXPECT_EQ(mListener.Engines(), std::vector<Kestrun*>{engine.get()});
  // The finished archive is the only file in the folder: no partial file may remain beside it.
  EXPECT_EQ(FolderNames(ArchiveFolder()), std::vector<std::string>{"Main Index.ksarchive"});
  EXPECT_TRUE(!fs::exists(Package() + "/Temporary") || fs::is_empty(Package() + "/Temporary"));
  KestrunInformation information;
  engine->GetInformation(information);
  EXPECT_EQ(information.currentArchiveSize, int64_t(fs::file_size(ArchivePath())));
  EXPECT_GE(information.lastArchiveDate, started);
  EXPECT_LE(information.lastArchiveDate, CDateTime::CurrentSeconds());
  engine->Close();  // commits the later documents; the archive must not have them

  kestrun::ExtractArchive(ArchivePath(), Restored(), "");
  OpenOptions readOnly;
  readOnly.writable = false;
  auto restored = OpenEngine(Restored(), mComparator, readOnly);
  KestrunStatistics statistics;
  restored->GetStatistics(statistics);
  // 25, not 40: the later documents were in the index before the worker went on, but were not
  // committed when the archive was started.
  EXPECT_EQ(statistics.documents, kCommitted);
  for (const auto& [id, record] : records) {
    EXPECT_EQ(DocData(*restored, id), record) << id;
  }
  EXPECT_FALSE(restored->DocumentExists(kCommitted + 1));
  std::string raw;
  ASSERT_TRUE(restored->ReadRawFile(1, raw));
  EXPECT_EQ(raw, "the committed raw copy");

  // The date of the archive outlives the engine that wrote it, in 8 bytes: a 4-byte date
  // would end in 2106.
  EXPECT_EQ(fs::file_size(Package() + "/LastArchiveDate"), 8u);
  auto reopened = Open();
  // The date comes back from the package, while the status belongs to the engine object and starts
  // again at "none".
  reopened->GetInformation(information);
  EXPECT_GE(information.lastArchiveDate, started);
  EXPECT_EQ(information.archiveStatus, Kestrun::kArchiveNone);
}

// An archive holds the database folder as the index has it: the shards, or the one
// database of an index written before shards, which restores in that layout.
TEST_F(KestrunArchiveTest, AnArchiveRestoresTheLayoutOfItsIndex) {
  for (const bool single : {false, true}) {
    SCOPED_TRACE(single ? "one database" : "shards");
    fs::remove_all(Package());
    // ExtractArchive refuses a target that exists, so the result of the first pass has to go.
    fs::remove_all(Restored());
    OpenOptions options;
    // At least two shards, so that the layout differs from the single database even when the tests
    // run with one shard.
    options.shards = single ? 1 : std::max(TestShards(), 2);
    {
      auto engine = Open(options);
      for (int32_t i = 1; i <= 5; ++i) AddFile(*engine, "/docs/" + std::to_string(i));
      ASSERT_TRUE(engine->StoreRawFile(2, Kestrun::kCompressionZstd, SourceFile("two", "raw 2")));
      engine->Close();
    }
    if (single) {
      // The conversion works on the package's files, which is why the engine above is closed in
      // its own scope first. The macro stops this test if an assertion inside the helper fails.
      ASSERT_NO_FATAL_FAILURE(ToSingleDatabaseLayout(Package()));
    }
    auto engine = Open();
    engine->Archive(ArchivePath());
    ASSERT_EQ(WaitForArchive(*engine), Kestrun::kArchiveDone);
    engine->Close();

    kestrun::ExtractArchive(ArchivePath(), Restored(), "");
    EXPECT_EQ(fs::exists(Restored() + "/Database/iamglass"), single);
    // Looks for the last shard's folder. With two shards that is Database/1, which must exist; in
    // the single layout shards is 1, so it is Database/0, which must not.
    EXPECT_EQ(fs::exists(Restored() + "/Database/" + std::to_string(options.shards - 1)), !single);
    auto restored = OpenEngine(Restored(), mComparator);
    for (int32_t i = 1; i <= 5; ++i) {
      EXPECT_EQ(FindOne(*restored, "/docs/" + std::to_string(i)), i);
    }
    std::string raw;
    ASSERT_TRUE(restored->ReadRawFile(2, raw));
    EXPECT_EQ(raw, "raw 2");
    // The restored index accepts new documents and continues the numbering after the five it came
    // with.
    EXPECT_EQ(AddFile(*restored, "/docs/6"), 6);
    std::vector<std::string> problems;
    restored->VerifyIndex(problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------- encryption

TEST_F(KestrunArchiveTest, ArchiveOfAnEncryptedIndexHoldsNoTextInTheClear) {
  const std::string phrase = "zebra quantum marmalade";
  struct Case {
    const char* password;
    bool clearTextExpected;
  };
  // The clear index comes first as a control: it shows that the byte search can find the text,
  // which gives the empty results for the encrypted index their meaning.
  for (const Case& c : {Case{"", true}, Case{"correct horse", false}}) {
    SCOPED_TRACE(c.password);
    fs::remove_all(Package());
    fs::remove_all(Restored());
    OpenOptions options;
    options.password = c.password;
    auto engine = Open(options);
    const int32_t id = Add(*engine, {"notes: " + phrase, "notes.txt"}, Record("/docs/notes.txt"));
    engine->CommitIndex(0);
    engine->Archive(ArchivePath());
    ASSERT_EQ(WaitForArchive(*engine), Kestrun::kArchiveDone);
    engine->Close();

    const std::string bytes = ReadAll(ArchivePath());
    ASSERT_FALSE(bytes.empty());
    if (c.clearTextExpected) {
      // The words are terms of the database, so an archive in the clear shows them: the
      // search below would find a leak.
      EXPECT_NE(bytes.find("marmalade"), std::string::npos);
    } else {
      // Covers the forms the text could take in the file: the whole phrase, a single term, the
      // phrase as UTF-16 and the path from the document's record.
      for (const std::string& needle :
           {phrase, std::string("marmalade"), UTF16LE(phrase), std::string("/docs/notes.txt")}) {
        EXPECT_EQ(bytes.find(needle), std::string::npos) << needle;
      }
    }

    kestrun::ExtractArchive(ArchivePath(), Restored(), c.password);
    OpenOptions restoredOptions;
    restoredOptions.password = c.password;
    auto restored = OpenEngine(Restored(), mComparator, restoredOptions);
    EXPECT_EQ(DocData(*restored, id), Record("/docs/notes.txt"));
    // ReadStoredFields is an internal call, made here with the engine's mutex held. The lock is
    // declared after the engine, so it is released before the engine is destroyed.
    StMutexLocker lock(&restored->Internals().mutex);
    EXPECT_EQ(restored->Internals().ReadStoredFields(id, false)[0],
              KsUTF8ToUTF16("notes: " + phrase));
  }
}

TEST_F(KestrunArchiveTest, ExtractionWantsTheRightPassword) {
  OpenOptions options;
  options.password = "secret";
  auto engine = Open(options);
  AddFile(*engine, "/docs/a");
  engine->CommitIndex(0);
  engine->Archive(ArchivePath());
  ASSERT_EQ(WaitForArchive(*engine), Kestrun::kArchiveDone);
  // Giving no password for an encrypted archive is reported as a wrong password too, not as a
  // damaged archive.
  for (const char* password : {"", "wrong"}) {
    EXPECT_EQ(KestWhat([&] { kestrun::ExtractArchive(ArchivePath(), Restored(), password); }),
              Kestrun::kKestWrongPassword)
        << password;
    // Also needed by the next round: a folder left behind would turn its error into
    // kKestFileError.
    EXPECT_FALSE(fs::exists(Restored()));
  }
}

// ---------------------------------------------------------------- abort and refusals

TEST_F(KestrunArchiveTest, AbortLeavesNoArchiveAndKeepsAnOlderOne) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older archive" : "no older archive");
    fs::remove_all(ArchiveFolder());
    fs::create_directories(ArchiveFolder());
    if (older) {
      WriteAll(ArchivePath(), "the older archive");
    }
    auto engine = Open();
    // A fresh listener for each pass lets the counts start at zero. It is destroyed before the
    // engine, so the pass closes the engine while the listener still exists.
    ArchiveListener listener;
    engine->SetArchiveNotificationListener(&listener);
    AddFile(*engine, "/docs/a", std::string(200000, 'a') + " end");
    engine->CommitIndex(0);
    Kestrun::Impl& d = engine->Internals();
    // Holds the worker until the abort is asked for, so the abort always lands mid-way.
    SetStepHook(*engine, [&d] {
      while (!d.archiveAbort.load()) {
        CThread::Sleep(0.001);
      }
    });
    engine->Archive(ArchivePath());
    // The checks below read the status and the folders without polling, so this call may return
    // only once the worker has ended.
    engine->AbortArchive();

    KestrunInformation information;
    engine->GetInformation(information);
    EXPECT_EQ(information.archiveStatus, Kestrun::kArchiveAborted);
    EXPECT_EQ(FolderNames(ArchiveFolder()), older ? std::vector<std::string>{"Main Index.ksarchive"}
                                                  : std::vector<std::string>{});
    if (older) {
      // The old bytes must be untouched, so the worker can't write into the destination before the
      // new archive is complete.
      EXPECT_EQ(ReadAll(ArchivePath()), "the older archive");
    }
    // is_empty throws for a folder that does not exist, so this also requires Temporary to be
    // there, merely emptied.
    EXPECT_TRUE(fs::is_empty(Package() + "/Temporary"));
    EXPECT_TRUE(listener.Paths().empty());

    // The engine archives again afterwards.
    SetStepHook(*engine, nullptr);
    // The hook had to be removed first: left in place, it could hold this run until another abort
    // was requested.
    engine->Archive(ArchivePath());
    EXPECT_EQ(WaitForArchive(*engine), Kestrun::kArchiveDone);
    EXPECT_EQ(listener.Paths().size(), 1u);
    engine->Close();
  }
}

// The hook holds the worker until the abort flag is set, so Close has to request the abort itself
// before waiting for the worker; otherwise the test would hang.
TEST_F(KestrunArchiveTest, CloseDuringAnArchiveAbortsIt) {
  auto engine = Open();
  AddFile(*engine, "/docs/a");
  engine->CommitIndex(0);
  Kestrun::Impl& d = engine->Internals();
  SetStepHook(*engine, [&d] {
    while (!d.archiveAbort.load()) {
      CThread::Sleep(0.001);
    }
  });
  engine->Archive(ArchivePath());
  engine->Close();
  EXPECT_TRUE(FolderNames(ArchiveFolder()).empty());
  EXPECT_TRUE(mListener.Paths().empty());
}

TEST_F(KestrunArchiveTest, RefusalsWhileRunningAndBadPaths) {
  auto engine = Open();
  AddFile(*engine, "/docs/a");
  engine->CommitIndex(0);
  // An empty path and a path in a folder that does not exist give different errors. Neither call
  // may leave the engine busy, as the Archive call below has to start.
  EXPECT_EQ(KestWhat([&] { engine->Archive(""); }), Kestrun::kKestInvalidArgument);
  EXPECT_EQ(KestWhat([&] { engine->Archive(mScratch.Path() + "/missing/x.ksarchive"); }),
            Kestrun::kKestFileError);

  CSemaphore release;
  std::atomic<bool> first{true};
  SetStepHook(*engine, [&] {
    if (first.exchange(false)) {
      release.Wait();
    }
  });
  engine->Archive(ArchivePath());
  // The worker is held in the hook, so both calls are certain to meet a running archive. Compact
  // is accepted again once the archive is done.
  EXPECT_EQ(KestWhat([&] { engine->Archive(ArchivePath()); }), Kestrun::kKestBusy);
  EXPECT_EQ(KestWhat([&] { engine->Compact(); }), Kestrun::kKestBusy);
  KestrunInformation information;
  engine->GetInformation(information);  // answers while the worker runs
  EXPECT_EQ(information.archiveStatus, Kestrun::kArchiveRunning);
  release.Post();
  EXPECT_EQ(WaitForArchive(*engine), Kestrun::kArchiveDone);
  engine->Compact();
  engine->Close();
  EXPECT_EQ(KestWhat([&] { engine->Archive(ArchivePath()); }), Kestrun::kKestNotOpen);
}

TEST_F(KestrunArchiveTest, FailedArchiveLeavesNothingAndSaysWhy) {
  auto engine = Open();
  AddFile(*engine, "/docs/a");
  engine->CommitIndex(0);
  // The archive folder goes away while the worker holds after its copy.
  CSemaphore removed;
  std::atomic<bool> first{true};
  SetStepHook(*engine, [&] {
    if (first.exchange(false)) {
      removed.Wait();
    }
  });
  engine->Archive(ArchivePath());
  // Archive has already accepted the path, so the loss of the folder shows up in the worker, as a
  // status and a problem text rather than an exception.
  fs::remove_all(ArchiveFolder());
  removed.Post();
  EXPECT_EQ(WaitForArchive(*engine), Kestrun::kArchiveFailed);
  EXPECT_NE(engine->GetLastProblem().find(ArchivePath()), std::string::npos)
      << engine->GetLastProblem();
  EXPECT_TRUE(mListener.Paths().empty());
  EXPECT_TRUE(fs::is_empty(Package() + "/Temporary"));
  // The worker must not recreate the folder in order to write its file.
  EXPECT_FALSE(fs::exists(ArchiveFolder()));
}

// ---------------------------------------------------------------- reading archives

std::string Sha256(const std::string& bytes) {
  // The digest is returned as its 32 raw bytes, not as hexadecimal text, because it is appended to
  // the archive in this form.
  std::string digest(32, '\0');
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
             EVP_sha256(), nullptr);
  return digest;
}

// Appends the lowest bytes of value, highest first: 1 in 4 bytes is 00 00 00 01, and 1 << 20 is 00
// 10 00 00. Higher bits that do not fit are dropped.
void PutBE(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(char((value >> (8 * i)) & 0xff));
  }
}

// An archive in the clear, made by hand as docs/engine.md describes it.
std::string HandMadeArchive(const std::string& entryName, const std::string& entryBytes) {
  // The fixed start takes 36 bytes: 8 letters, three 4-byte numbers and 16 filler bytes. The entry
  // follows as a 1 byte, a 2-byte name length, the name, an 8-byte content length and the content.
  // Name "x" with content "y" makes 13 bytes.
  std::string archive = "KSARCHIV";
  PutBE(archive, 1, 4);
  PutBE(archive, 0, 4);
  PutBE(archive, 1u << 20, 4);
  archive += std::string(16, '\x5a');
  archive.push_back('\1');
  PutBE(archive, entryName.size(), 2);
  archive += entryName;
  PutBE(archive, entryBytes.size(), 8);
  archive += entryBytes;
  // A zero byte where another entry would begin ends the list. The digest covers everything up to
  // and including it, so an archive with an odd entry name is still intact and can be refused only
  // for the name.
  archive.push_back('\0');
  return archive + Sha256(archive);
}

TEST_F(KestrunArchiveTest, ExtractionRefusesDamagedAndUnsafeArchives) {
  // Shows first that a hand-made archive with an ordinary name is accepted, so the refusals
  // further down can't be blamed on the way it is built.
  EXPECT_NO_THROW(kestrun::ExtractArchive(
      SourceFile("good.ksarchive", HandMadeArchive("Contents/PkgInfo", "KSIxKSPo")), Restored(),
      ""));
  EXPECT_EQ(ReadAll(Restored() + "/Contents/PkgInfo"), "KSIxKSPo");
  fs::remove_all(Restored());

  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    fs::remove_all(Package());
    OpenOptions options;
    options.password = encrypted ? "pw" : "";
    auto engine = Open(options);
    AddFile(*engine, "/docs/a", "some words to archive");
    engine->CommitIndex(0);
    engine->Archive(ArchivePath());
    ASSERT_EQ(WaitForArchive(*engine), Kestrun::kArchiveDone);
    engine->Close();
    const std::string good = ReadAll(ArchivePath());
    std::string flipped = good;
    // Changes a single bit of the middle byte and leaves the length as it was, so only a check of
    // the contents can notice it.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x40);
    // The other cases lose the last 7 bytes, gain one byte at the end, or stop after 6 letters,
    // before the 8-letter signature is complete.
    for (const std::string& bad :
         {flipped, good.substr(0, good.size() - 7), good + "x", std::string("KSARCH")}) {
      // The right password is given in the encrypted pass, so damage has to be reported as "not an
      // index" and not as a wrong password.
      EXPECT_EQ(KestWhat([&] {
                  kestrun::ExtractArchive(SourceFile("bad.ksarchive", bad), Restored(),
                                          options.password);
                }),
                Kestrun::kKestNotAnIndex)
          << bad.size();
      EXPECT_FALSE(fs::exists(Restored()));
    }
  }

  // Parent steps and an absolute path would lead out of the target folder. "a//b" and "./x" would
  // stay inside it, but are refused as well: a name has to be made of plain components.
  for (const std::string name : {"../evil", "/etc/evil", "a/../../evil", "a//b", "./x"}) {
    EXPECT_EQ(KestWhat([&] {
                kestrun::ExtractArchive(SourceFile("unsafe.ksarchive", HandMadeArchive(name, "x")),
                                        Restored(), "");
              }),
              Kestrun::kKestNotAnIndex)
        << name;
    EXPECT_FALSE(fs::exists(Restored()));
    // Both "../evil" and "a/../../evil", taken from the target folder, would end up at this path.
    EXPECT_FALSE(fs::exists(mScratch.Path() + "/evil"));
  }

  // Even an empty folder counts as existing, and it has to be still empty after the refusal.
  fs::create_directories(Restored());
  EXPECT_EQ(KestWhat([&] {
              kestrun::ExtractArchive(SourceFile("good2.ksarchive", HandMadeArchive("x", "y")),
                                      Restored(), "");
            }),
            Kestrun::kKestFileError)
      << "an existing folder is never written into";
  EXPECT_TRUE(fs::is_empty(Restored()));
}

}  // namespace
