// Kestrun::Impl: the private state of an engine object, shared by the engine's source
// files (Kestrun.h says which file holds which part). Includes Xapian, so only
// platform/engine/*.cpp and the engine's tests include it.
//
// Threads: every public Kestrun call takes `mutex` for its whole run: that thread is "the
// caller". Each shard has a writer thread (KestrunShards.cpp) that takes its jobs from the
// shard's queue; the archive worker takes `mutex` only to read the committed state it copies.
// Who owns what:
// - A shard's WritableDatabase belongs to its writer while the shard's queue holds jobs or
//   the writer is busy with one; once both are done (WaitForWriters), to the caller, who
//   holds `mutex`, so no job can be queued meanwhile. Db() waits so, and so does every
//   caller-side write into a shard. The writer's TermGenerator and compression context are
//   its own.
// - The writers never take `mutex`. What they share with the caller: the atomic
//   storedContentsSize, the garbage view under garbageMutex, and the tuning they read
//   (compression, stored contents, the garbage filter, the cipher), which changes only
//   while every writer is idle.
// - The committed view, the batch overlay and everything else below the mutex are the
//   caller's.
#pragma once

#include <xapian.h>
#include <zstd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/HierarchicalException.h"
#include "crypto/CIndexCipher.h"
#include "engine/Kestrun.h"
#include "engine/KestrunKeyShards.h"
#include "threads/CJoinableThread.h"
#include "threads/CMutex.h"

namespace kestrun {

// The "when" of the engine's errors: the operation that failed. The maintenance files
// use 20 and above.
namespace when {
inline constexpr int32_t kOpen = 1;
inline constexpr int32_t kClose = 2;
inline constexpr int32_t kAdd = 3;
inline constexpr int32_t kRemove = 4;
inline constexpr int32_t kDocData = 5;
inline constexpr int32_t kFind = 6;
inline constexpr int32_t kRawFile = 7;
inline constexpr int32_t kCommit = 8;
inline constexpr int32_t kStatistics = 9;
inline constexpr int32_t kTuning = 10;
inline constexpr int32_t kStoredFields = 11;
inline constexpr int32_t kMetadata = 12;
inline constexpr int32_t kSearch = 30;      // the search and the ignore-mask tables
inline constexpr int32_t kSearchPass = 31;  // the passes over a result list
}  // namespace when

// Package layout, relative to the ".ksindex" folder.
inline constexpr const char* kDatabaseFolder = "Database";    // the shards, <k>/ each
inline constexpr const char* kRawFilesFolder = "RawFiles";    // <id >> 10>/<id>.ksraw
inline constexpr const char* kTemporaryFolder = "Temporary";  // work files, never needed later

// User metadata keys of the database. Texts unless said otherwise.
namespace meta {
inline constexpr const char* kFormat = "ks.format";    // "1": this engine's layout
inline constexpr const char* kCreator = "ks.creator";  // four characters
inline constexpr const char* kType = "ks.type";        // four characters
inline constexpr const char* kVersion = "ks.version";  // "major.minor"
inline constexpr const char* kName = "ks.name";
inline constexpr const char* kByteOrder = "ks.byteorder";           // "LE" or "BE" of the DocData
inline constexpr const char* kNextId = "ks.nextid";                 // decimal, never decreases
inline constexpr const char* kLastUpdate = "ks.lastupdate";         // the caller's bytes
inline constexpr const char* kStoredContents = "ks.size.contents";  // decimal bytes
inline constexpr const char* kStoredRaw = "ks.size.raw";            // decimal bytes
inline constexpr const char* kKdf = "ks.kdf";                       // "pbkdf2-sha256"
inline constexpr const char* kKdfIterations = "ks.kdf.iterations";
inline constexpr const char* kKdfSalt = "ks.kdf.salt";        // raw bytes
inline constexpr const char* kKeyCheck = "ks.keycheck";       // sealed kKeyCheckText
inline constexpr const char* kDictionaryPrefix = "ks.dict.";  // + 8 hex digits: dictionary
inline constexpr const char* kShards = "ks.shards";           // N, the shards of the index
inline constexpr const char* kShard = "ks.shard";             // this shard's number, 0 to N-1
inline constexpr const char* kIndexId = "ks.indexid";         // random, the same in every shard
inline constexpr const char* kBatch = "ks.batch";             // the number of the last commit
}  // namespace meta

// Shards: the default count of a new index is the processors online, at most this many.
inline constexpr int32_t kDefaultMaxShards = 16;
inline constexpr int32_t kMaxShards = 64;  // what KestrunOpenOptions::shards may ask for
// The writers' queues hold at most this many bytes of texts and records in all (shared out
// among the shards, at least kMinQueueBytes each) and kMaxQueueJobs jobs each; a caller
// that finds its shard's queue full waits for room.
inline constexpr size_t kQueueBytes = size_t(32) << 20;
inline constexpr size_t kMinQueueBytes = size_t(1) << 20;
inline constexpr size_t kMaxQueueJobs = 512;
// Package file beside the raw copies while a batch has changed some (holds the number the
// batch's commit will have): the next writable open then knows which copies to put back.
inline constexpr const char* kRawBatchFile = "batch";
inline constexpr std::string_view kKeyCheckText = "Kestrun index key check";
inline constexpr const char* kFormatValue = "1";

// Term prefixes. Every prefix is two characters, so none is the beginning of another.
inline constexpr const char* kFieldPrefixes[Kestrun::kFieldCount] = {"XC", "XN", "XP", "XA", "XK",
                                                                     "XO", "XT", "XG", "XS"};
inline constexpr const char* kKeyPrefix = "Q";              // + key, or + key head + hash
inline constexpr const char* kObsoleteTerm = "XZobsolete";  // marks an obsolete document

// Keys longer than this are filed as their first kKeyHeadBytes bytes, kKeyHashMark and
// the hash of the whole key (glass allows terms of at most 245 bytes).
inline constexpr size_t kMaxRawKeyBytes = 200;
inline constexpr size_t kKeyHeadBytes = 160;
inline constexpr char kKeyHashMark = '\xff';

// Value slots of a document.
inline constexpr Xapian::valueno kSlotDocData = 0;  // DocData, sealed when encrypted

// Record contexts of the cipher (with the document id): a sealed record opens only in
// the place it was written for.
inline constexpr char kContextDocData = 'D';
inline constexpr char kContextContent = 'C';
inline constexpr char kContextFields = 'F';
inline constexpr char kContextRawFile = 'R';
inline constexpr char kContextDictionary = 'Z';

// The stored texts of a document (Xapian document data), before any sealing:
//   byte 0 kStoredFormat, byte 1 flags (kStoredHasContent, kStoredContentDictionary,
//   kStoredCompressed), 4 bytes dictionary id (big-endian; 0 when none), 4 bytes length
//   of the content part, the content part, then the fields part to the end.
// Content part: field 0 as UTF-16LE, zstd-compressed (dictionary when flagged), sealed
// with context 'C'. Fields part: fields 1-8 each as 4-byte big-endian code-unit count and
// UTF-16LE units, zstd-compressed, sealed with context 'F'.
inline constexpr uint8_t kStoredFormat = 1;
inline constexpr uint8_t kStoredHasContent = 1;
inline constexpr uint8_t kStoredContentDictionary = 2;
inline constexpr uint8_t kStoredCompressed = 4;

// Raw file copy: "KSRW", byte format 1, byte flags (kStoredCompressed, kRawEncrypted),
// then the bytes (zstd frame when compressed), sealed with context 'R' when encrypted.
inline constexpr uint8_t kRawEncrypted = 8;

struct ZstdCDictFree {
  void operator()(ZSTD_CDict* d) const { ZSTD_freeCDict(d); }
};
struct ZstdDDictFree {
  void operator()(ZSTD_DDict* d) const { ZSTD_freeDDict(d); }
};
struct ZstdCCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ZstdDCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// A decimal number of metadata; false when text is not one.
bool ParseInt64(const std::string& text, int64_t& value);

// The terms, without prefix, that indexing makes of text (KestrunWords.cpp): the one cut
// that queries share with AddDocument.
std::vector<std::string> TermsOf(const std::u16string& text, int32_t maxWordLength);

// Whether text holds exact (an exact string's text as written) under ignoreMask (the
// Kestrun::kIgnore* bits); anchored: the match begins and ends on word boundaries
// (KestrunExactStrings.cpp). Texts are compared in NFC, so canonically equal texts match.
bool ExactStringHolds(const std::u16string& text, const std::u16string& exact, uint32_t ignoreMask,
                      bool anchored);

// The index terms (prefix included) under prefix that may stand for word (one word of the
// indexing cut of an exact string's text, as the parser gives it) in a text that holds it under
// ignoreMask: the term itself when the index has it and, when the mask has d, p, m or k,
// the terms whose normalised form (under the mask and c) equals the word's, found by a
// bounded scan of the term list (docs/engine.md, "Ignore masks and exact strings"). A
// document is a candidate for the word when its field holds one of them. At most cap
// terms (0: no bound).
std::vector<std::string> CandidateTerms(Xapian::Database& db, const std::string& prefix,
                                        const std::u16string& word, uint32_t ignoreMask,
                                        size_t cap);

// Calls visit(docid) for each active document of db in ascending order: every document
// but those an obsolete marker holds the place of. visit must not change db.
template <class Visit>
void ForEachActiveDocument(Xapian::Database& db, Visit&& visit) {
  Xapian::PostingIterator obsolete = db.postlist_begin(kObsoleteTerm);
  const Xapian::PostingIterator obsoleteEnd = db.postlist_end(kObsoleteTerm);
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    const Xapian::docid docid = *it;
    if (obsolete != obsoleteEnd) {
      obsolete.skip_to(docid);
      if (obsolete != obsoleteEnd && *obsolete == docid) {
        continue;
      }
    }
    visit(docid);
  }
}

// A raw copy written or deleted since the last commit.
struct PendingRawFile {
  int32_t id = 0;
  int64_t size = 0;  // bytes of the file written
};

// A change for one shard, made ready on the caller's thread (the id, the key term and the
// record as stored) and carried out by the shard's writer. Moved into the queue; the
// writer frees it once done.
struct WriteJob {
  enum class Kind : uint8_t {
    kAdd,         // the document: fields, options, record
    kSetDocData,  // the record and its key term replace the document's
    kObsolete,    // the document becomes an obsolete marker
    kCommit,      // the shard's transaction is committed
  };
  Kind kind = Kind::kAdd;
  int32_t id = 0;
  std::vector<std::u16string> fields;  // kAdd: the nine texts
  bool withPositions = true;
  bool compress = true;
  int32_t partGap = 0;
  bool garbageFilter = false;  // kAdd: the index holds enough documents for the filter
  std::string keyTerm;         // kAdd, kSetDocData: empty for no record
  std::string recordValue;     // slot 0 as stored (sealed when encrypted)

  // What the job holds, for the queues' bound.
  size_t Bytes() const;
};

// One glass database of the index, its queue and its writer.
struct Shard {
  int32_t number = 0;
  std::string path;
  // Read-write opens; owned as the file's header says.
  std::unique_ptr<Xapian::WritableDatabase> db;
  std::unique_ptr<Xapian::Database> reader;  // read-only opens
  bool inTransaction = false;                // the caller's; the writer's commit job ends it

  // The queue, under queueMutex: the caller puts, the writer takes.
  std::mutex queueMutex;
  std::condition_variable jobsWaiting;  // the writer sleeps on it
  std::condition_variable roomOrIdle;   // a job was taken or done: callers waiting for room
                                        // or for the writer's idleness
  std::deque<WriteJob> jobs;
  size_t queuedBytes = 0;
  bool busy = false;  // the writer carries out a job
  bool stop = false;  // the writer ends once the queue is empty
  // The first failure of the batch; the jobs after it are dropped. Taken by the caller.
  std::exception_ptr failure;
  bool committed = false;  // the last kCommit went through
  // A note of the garbage filter about document noteId (empty: none).
  int32_t noteId = 0;
  std::string note;

  std::unique_ptr<CJoinableThread> writer;  // runs from the open to the close
};

// What a writer keeps from job to job: its own, never shared.
struct WriterTools {
  Xapian::TermGenerator generator;
  std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree> cctx;
};

// Opens shard path for writing (flags: the engine's, DB_OPEN or DB_CREATE). A writable
// database keeps the postings of its changes in memory until it has a number of them,
// which Xapian takes from XAPIAN_FLUSH_THRESHOLD when the database is opened (10,000
// without it): shards share that budget, so that the memory of a batch does not grow with
// the shard count.
std::unique_ptr<Xapian::WritableDatabase> OpenShardWriter(const std::string& path, int flags,
                                                          size_t shards);

// What the running batch changed about a document, as the calls that do not wait for the
// writers see it: it replaces what the last commit holds for the id.
struct OverlayEntry {
  bool active = false;
  std::string keyTerm;      // empty: no record yet
  std::string recordValue;  // slot 0 as stored
};

}  // namespace kestrun

struct Kestrun::Impl {
  explicit Impl(Kestrun* owner) : self(owner) {}

  Kestrun* self;
  mutable CMutex mutex;

  // ---- Tuning (kept across opens)
  int32_t contentLevel = 5;
  int32_t documentLevel = 5;
  std::string contentDictionary;     // raw bytes as handed in; empty: none
  uint32_t contentDictionaryId = 0;  // its id in records and metadata
  std::unique_ptr<ZSTD_CDict, kestrun::ZstdCDictFree> contentCDict;
  bool dictionaryStored = false;  // its metadata entry is in the database or batch
  KestrunArchiveNotificationListener* archiveListener = nullptr;
  int32_t olderFormatOptions = 0;
  int64_t cacheSize = 0;
  std::vector<int32_t> termCacheTuning, documentCacheTuning;
  int32_t garbageMaxNewWords = 0;
  float garbageMinNewShare = 0.0f;
  // Every word is new to a young index: the filter waits until it holds this many documents.
  int64_t garbageFilterMinDocuments = 1000;
  bool compressPDF = true;
  bool autoCompact = true;

  // ---- The open index
  bool open = false;
  bool writable = false;
  std::string packagePath, databasePath, rawFolder, temporaryFolder;
  // Shard k holds the documents of ids i with (i - 1) mod N = k, as Xapian docid
  // (i - 1) div N + 1, so that a database made of the shards in order numbers every
  // document with its id. An index of older engines is one shard, Database/ itself.
  std::vector<std::unique_ptr<kestrun::Shard>> shards;
  bool singleDatabaseLayout = false;  // the glass files directly in Database/
  bool shardsOpen = false;            // read-write: every shard's db is open
  std::string indexId;                // ks.indexid of every shard
  int64_t batchNumber = 0;            // of the last commit (ks.batch)
  // Over the shards: read-write opens, their writable databases (what Db() gives, after
  // waiting for the writers); read-only opens, the databases themselves.
  std::unique_ptr<Xapian::Database> combined;
  // Read-write opens: the shards as of the last commit, reopened after each commit and
  // cancel. The calls of a crawl that must not wait for the writers read it with the overlay.
  std::unique_ptr<Xapian::Database> committed;
  // Shard k alone as of the last commit (read-write: sharing committed's tables, so that
  // its reopen reaches them; read-only: the shard's reader): what a call about one id
  // reads, instead of asking every shard.
  mutable std::vector<Xapian::Database> committedShards;
  // Read-write opens of several shards: where each key may be filed, built at the first
  // find by exact key after the views were made.
  mutable kestrun::KeyShards keyShards;
  bool inTransaction = false;    // changes wait for CommitIndex
  bool partlyCommitted = false;  // the running commit went through for some shards
  int databaseFlags = 0;         // reopen with the same flags
  uint32_t creator = 0, type = 0;
  int32_t major = 0, minor = 0;
  std::string name;
  bool storeContents = true, storeRawFiles = false;
  int32_t maxWordLength = 64;
  KestrunDocDataComparator* comparator = nullptr;
  KestrunDocDataSwapper* swapper = nullptr;
  bool swapDocData = false;              // read-only open of the other byte order: swap on read
  std::unique_ptr<CIndexCipher> cipher;  // null: not encrypted

  // Counters; the committed values live in metadata, these include pending changes.
  int64_t nextId = 1;
  std::atomic<int64_t> storedContentsSize{0};  // the writers add their changes
  int64_t storedRawSize = 0;

  // ---- The running batch, as the calls that do not wait see it
  std::map<int32_t, kestrun::OverlayEntry> overlay;
  std::map<std::string, std::set<int32_t>> overlayKeys;  // key term: active overlay ids
  int64_t batchAdded = 0;                                // documents added
  int64_t batchObsoleted = 0;                            // active documents made obsolete
  std::optional<std::string> pendingLastUpdate;
  int32_t lastAddedId = 0;  // for the garbage filter's note

  // Raw copies of the running batch: written ones are deleted if the batch is cancelled,
  // deleted ones only go once it is committed.
  std::vector<kestrun::PendingRawFile> rawWritten, rawToDelete;
  bool rawBatchNoted = false;  // kRawBatchFile is written for this batch

  // The writers' view of the last commit for the garbage filter (opened by the first
  // writer that needs it, dropped by the caller after each commit), under garbageMutex.
  std::mutex garbageMutex;
  std::unique_ptr<Xapian::Database> garbageView;

  std::string lastProblem;
  uint32_t sanityFlags = 0;

  // Statistics cache.
  mutable int64_t cachedDistinctWords = -1;
  mutable int64_t distinctWordsTime = 0;  // seconds
  mutable bool distinctWordsStale = true;

  // Dictionaries of stored contents, by id (ids found in records).
  mutable std::map<uint32_t, std::unique_ptr<ZSTD_DDict, kestrun::ZstdDDictFree>> ddicts;
  mutable std::unique_ptr<ZSTD_DCtx, kestrun::ZstdDCtxFree> dctx;

  // ---- State of the maintenance files (KestrunMaintenance.cpp, KestrunArchiveWrite.cpp)
  std::atomic<int32_t> archiveStatus{Kestrun::kArchiveNone};
  std::atomic<bool> archiveAbort{false};
  std::atomic<int64_t> currentArchiveSize{0};
  int64_t lastArchiveDate = 0;
  std::atomic<int32_t> compactStatus{Kestrun::kCompactNone};
  int64_t missingDiskSpaceForCompact = 0;
  bool sortNeeded = false;
  // Stops the maintenance worker threads (abort and wait); set by whoever starts one.
  // Close and the destructor call it before they take the mutex.
  std::function<void()> stopWorkers;

  // ---- Test hooks (set them while no batch runs)
  // The hash under which a long key is filed (default SHA-256, raw bytes).
  std::function<std::string(const std::string&)> keyHash;
  // Called right before the shards' commits; may throw to simulate a failing disk.
  std::function<void()> beforeCommit;
  // Called on shard k's writer before and after its commit (the shards commit at the same
  // time). A throw before fails that shard's commit, after counts as failed although the
  // shard committed; the others go on. Either may hold the writer or end the process.
  std::function<void(int32_t k)> beforeShardCommit, afterShardCommit;
  // Called on a writer thread before it carries out a job for document id; may throw.
  std::function<void(int32_t id)> beforeWrite;
  // The bytes the writers' queues hold at most, in all.
  size_t queueBytes = kestrun::kQueueBytes;

  // ---- Errors, the open database and the batch of changes (KestrunOpen.cpp)
  [[noreturn]] static void Throw(int32_t what, int32_t when, int32_t error,
                                 const std::string& name);
  // Converts a Xapian error into the engine's error (when: the operation).
  [[noreturn]] static void ThrowXapian(const Xapian::Error& error, int32_t when,
                                       const std::string& doing);
  void RequireOpen(int32_t when) const;
  void RequireWritable(int32_t when) const;
  // The whole index: read-write opens, after every writer has done its jobs (a writer's
  // failure cancels the batch and is thrown here), the shards with the running batch;
  // read-only opens, the shards.
  Xapian::Database& Db() const;
  // The index as of the last commit (read-only opens: the shards).
  Xapian::Database& Committed() const;
  // The shard of id as of the last commit, and id's docid there.
  Xapian::Database& CommittedShardOf(int32_t id) const {
    return committedShards[size_t(id - 1) % committedShards.size()];
  }
  // Starts the batch of changes that CommitIndex will make durable.
  void BeginChanges();
  // Commits the running batch (CommitIndex without the lock); kKestDiskFullInCommit on a
  // full disk.
  void CommitChanges();
  // Gives up the running batch: the shards return to their last commit (reopened, and
  // recovered when the commit stopped between shards), the counters to their committed
  // values, and raw copies written since are deleted. Without reopen the shards stay
  // closed (the engine is going away).
  void CancelChanges(bool reopen = true);

  // Distinct words over all fields for GetStatistics; cached, recounted once changes made
  // it stale and the count is 5 minutes old (EndIndexing ages it at once).
  int64_t DistinctWords() const;

  // ---- Shards and their writers (KestrunShards.cpp)
  int32_t ShardCount() const { return int32_t(shards.size()); }
  kestrun::Shard& ShardOf(int32_t id) const { return *shards[size_t(id - 1) % shards.size()]; }
  Xapian::docid LocalDocid(int32_t id) const {
    return Xapian::docid(size_t(id - 1) / shards.size() + 1);
  }
  int32_t IdOf(int32_t shard, Xapian::docid local) const {
    return int32_t((int64_t(local) - 1) * int64_t(shards.size()) + shard + 1);
  }
  // Shard k's database, read-write or read-only.
  Xapian::Database& ShardDatabase(size_t k) const {
    return writable ? *shards[k]->db : *shards[k]->reader;
  }
  // The shards' record is checked (KestrunOpen.cpp): each of this index, numbered in order.
  void CheckShards();
  // Read-write: brings the shards to one batch when a commit stopped between shards (or
  // raw copies of a batch are left), then reads the counters and makes the views.
  void SettleShards();
  // (Re)makes `combined` and `committed` from the open shards.
  void MakeViews();
  // Drops the views (before the shards' databases are closed or replaced).
  void DropViews();
  // Reopens the shards' databases after a cancel or a failure left them closed.
  void ReopenShards();
  void StartWriters();
  void StopWriters();
  // Puts a job in the queue of shard, waiting for room.
  void Enqueue(kestrun::Shard& shard, kestrun::WriteJob job);
  // Waits until every queue is empty and every writer idle. A writer's failure cancels the
  // batch and is thrown (kKestDiskFullInCommit for a full disk), unless quietly.
  void WaitForWriters(bool quietly = false);
  // The first failure a writer kept since the last wait, or null; the rest are dropped.
  std::exception_ptr TakeWriterFailure();
  // Drops every job not yet begun and waits for the writers to be idle.
  void DiscardJobs();
  // Sets key = value in every shard in the running batch (the writers are idle).
  void SetSharedMetadata(const std::string& key, const std::string& value);
  // Writer side (KestrunDocuments.cpp): one job on the shard's database.
  void CarryOut(kestrun::Shard& shard, kestrun::WriteJob& job, kestrun::WriterTools& tools);
  // Test and conversion side: the stored document of an active id, and its replacement
  // in the running batch (the writers are waited for; the overlay follows).
  Xapian::Document StoredDocument(int32_t id);
  void ReplaceStoredDocument(int32_t id, const Xapian::Document& document);
  // The consistency check of VerifyIndex: the problems found, one sentence each.
  std::vector<std::string> Problems();

  // ---- Documents and their keys (KestrunDocuments.cpp)
  // The document of an active id, or false (through Db()).
  bool GetActiveDocument(int32_t id, Xapian::Document& document) const;
  // Without waiting for the writers: whether id is active, from the overlay or the last
  // commit; value, when given, receives its slot 0 as stored.
  bool ActiveRecordValue(int32_t id, std::string* value) const;
  // The term under which a record is filed, and what its key matches.
  std::string KeyTermOf(const std::string& key) const;
  KestrunDocDataComparator::KeyMatch KeyOf(const void* data, int32_t length,
                                           std::string& key) const;
  // The batch's view of a document.
  void NoteInOverlay(int32_t id, bool active, std::string keyTerm, std::string recordValue);

  // ---- Stored forms (KestrunStorage.cpp)
  // The DocData of a document as the caller wrote it; kKestCorruptRecord when it cannot be read.
  std::string ReadDocData(const Xapian::Document& document, int32_t id) const;
  std::string DocDataOf(const std::string& stored, int32_t id) const;
  std::string SealFor(char context, int32_t id, std::string_view plain) const;
  // kKestCorruptRecord when the record does not open.
  std::string UnsealFor(char context, int32_t id, std::string_view sealed) const;

  // The stored texts of a document: nine fields (field 0 empty when not stored or when
  // skipContent). kKestCorruptRecord when the record cannot be read.
  std::vector<std::u16string> ReadStoredFields(int32_t id, bool skipContent) const;
  // Any thread with its own compression context (the tuning does not change meanwhile).
  std::string EncodeStoredFields(int32_t id, const std::u16string* fields, bool compress,
                                 ZSTD_CCtx* cctx) const;

  // The decompression dictionary of an id; kKestCorruptRecord (for document id) when missing.
  const ZSTD_DDict* DictionaryFor(uint32_t dictionaryId, int32_t id) const;

  std::string RawFilePath(int32_t id) const;
  // Notes in the package that the running batch changes raw copies (kRawBatchFile).
  void NoteRawBatch();
  // Writes the copy of source to target (through a temporary file); returns its size.
  // kKestDiskFull on a full disk, kKestFileError on other file errors; target is then
  // unchanged.
  int64_t WriteRawFile(int32_t id, bool compress, const std::string& source,
                       const std::string& target) const;
  // The original bytes of a stored copy; kKestCorruptRecord when it cannot be read.
  std::string ReadRawFileBytes(int32_t id, const std::string& path) const;
  // Bytes of the database, raw copies, temporary files. The database's bytes are a walk of
  // its folder: they are kept for kDatabaseBytesMicroseconds (the status is read after
  // every action of a crawl), and read again after a commit or a compaction.
  int64_t DatabaseBytes() const;
  int64_t TemporaryBytes() const;
  void ForgetDatabaseBytes() const { cachedDatabaseBytes = -1; }
  static constexpr int64_t kDatabaseBytesMicroseconds = 1000000;
  mutable int64_t cachedDatabaseBytes = -1;
  mutable int64_t databaseBytesTime = 0;  // monotonic microseconds
};
