// The engine core: the engine object, its tuning, opening, creating and closing the
// package, the batch of changes and its commit across the shards, and the statistics.
// Documents are in KestrunDocuments.cpp, stored record forms in KestrunStorage.cpp, the
// shards' writers and recovery in KestrunShards.cpp.
#include "engine/Kestrun.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/CCryptoServices.h"
#include "engine/KestrunImpl.h"
#include "runtime/CDateTime.h"
#include "runtime/CRandom.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"

using kestrun::PendingRawFile;
namespace meta = kestrun::meta;
namespace when = kestrun::when;
using Impl = Kestrun::Impl;

namespace {

std::string FourCharacters(uint32_t code) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) {
    text[size_t(i)] = char((code >> (24 - 8 * i)) & 0xff);
  }
  return text;
}

const char* NativeByteOrder() { return std::endian::native == std::endian::little ? "LE" : "BE"; }

}  // namespace

bool kestrun::ParseInt64(const std::string& text, int64_t& value) {
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') {
    return false;
  }
  value = parsed;
  return true;
}

namespace {

using kestrun::ParseInt64;

bool IsDiskFull(const Xapian::Error& error) {
  const char* reason = error.get_error_string();
  if (reason != nullptr && (std::strcmp(reason, std::strerror(ENOSPC)) == 0 ||
                            std::strcmp(reason, std::strerror(EDQUOT)) == 0)) {
    return true;
  }
  const std::string& message = error.get_msg();
  return message.find(std::strerror(ENOSPC)) != std::string::npos ||
         message.find(std::strerror(EDQUOT)) != std::string::npos;
}

std::string DescribeXapian(const Xapian::Error& error) {
  std::string text = std::string(error.get_type()) + ": " + error.get_msg();
  const char* reason = error.get_error_string();
  if (reason != nullptr && *reason != '\0') {
    text += " (" + std::string(reason) + ")";
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------- Impl helpers

void Kestrun::Impl::Throw(int32_t what, int32_t whenCode, int32_t error, const std::string& name) {
  throw HierarchicalException(kKestClass, what, whenCode, error, name);
}

void Kestrun::Impl::ThrowXapian(const Xapian::Error& error, int32_t whenCode,
                                const std::string& doing) {
  const std::string text = doing + ": " + DescribeXapian(error);
  if (std::strcmp(error.get_type(), "DatabaseLockError") == 0) {
    Throw(kKestLocked, whenCode, 0, text);
  }
  if (std::strcmp(error.get_type(), "DatabaseCorruptError") == 0) {
    Throw(kKestDatabaseCorrupt, whenCode, 0, text);
  }
  if (IsDiskFull(error)) {
    Throw(kKestDiskFull, whenCode, ENOSPC, text);
  }
  Throw(kKestDatabaseError, whenCode, 0, text);
}

void Kestrun::Impl::RequireOpen(int32_t whenCode) const {
  if (!open) {
    Throw(kKestNotOpen, whenCode, 0, "no index is open");
  }
  if (writable && !shardsOpen) {
    // A commit failure left the shards closed because they could not be reopened then;
    // try again now, the cause may be gone.
    try {
      const_cast<Impl*>(this)->ReopenShards();
    } catch (const Xapian::Error& e) {
      ThrowXapian(e, whenCode, "the database of " + packagePath + " cannot be reopened");
    }
  }
}

void Kestrun::Impl::RequireWritable(int32_t whenCode) const {
  RequireOpen(whenCode);
  if (!writable) {
    Throw(kKestReadOnly, whenCode, 0, "the index is open read-only");
  }
}

Xapian::Database& Kestrun::Impl::Db() const {
  if (writable) {
    const_cast<Impl*>(this)->WaitForWriters();
  }
  return *combined;
}

Xapian::Database& Kestrun::Impl::Committed() const { return writable ? *committed : *combined; }

void Kestrun::Impl::BeginChanges() {
  const bool storeDictionary = contentDictionaryId != 0 && !dictionaryStored;
  if (!inTransaction || storeDictionary) {
    // Nothing is queued when a batch begins (every change begins here), nor since the
    // dictionary changed (that waited): this returns at once.
    WaitForWriters(true);
  }
  if (!inTransaction) {
    for (auto& shard : shards) {
      shard->db->begin_transaction(true);
      shard->inTransaction = true;
    }
    inTransaction = true;
    partlyCommitted = false;
    sanityFlags |= kSanityUncommittedChanges;
  }
  if (storeDictionary) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", contentDictionaryId);
    const std::string key = std::string(meta::kDictionaryPrefix) + hex;
    // In every shard: a record finds the dictionary it was written with in its own shard.
    if (Committed().get_metadata(key).empty()) {
      SetSharedMetadata(key, SealFor(kestrun::kContextDictionary, int32_t(contentDictionaryId),
                                     contentDictionary));
    }
    dictionaryStored = true;
  }
}

namespace {

// Writes the batch's figures into every shard, then has every writer commit its shard, all
// at the same time (each shard's commit is atomic; SettleShards mends any mix of shards
// committed and not). Throws what made it fail.
void CommitShards(Impl& d) {
  d.WaitForWriters(true);
  if (const std::exception_ptr failure = d.TakeWriterFailure()) {
    std::rethrow_exception(failure);
  }
  d.SetSharedMetadata(meta::kNextId, std::to_string(d.nextId));
  d.SetSharedMetadata(meta::kBatch, std::to_string(d.batchNumber + 1));
  d.SetSharedMetadata(meta::kStoredContents, std::to_string(d.storedContentsSize.load()));
  d.SetSharedMetadata(meta::kStoredRaw, std::to_string(d.storedRawSize));
  if (d.pendingLastUpdate) {
    d.SetSharedMetadata(meta::kLastUpdate, *d.pendingLastUpdate);
  }
  if (d.beforeCommit) {
    d.beforeCommit();
  }
  for (auto& shard : d.shards) {
    shard->committed = false;
    kestrun::WriteJob job;
    job.kind = kestrun::WriteJob::Kind::kCommit;
    d.Enqueue(*shard, std::move(job));
  }
  d.WaitForWriters(true);
  for (auto& shard : d.shards) {
    std::lock_guard<std::mutex> lock(shard->queueMutex);
    d.partlyCommitted = d.partlyCommitted || shard->committed;
  }
  if (const std::exception_ptr failure = d.TakeWriterFailure()) {
    std::rethrow_exception(failure);
  }
}

// What the batch left behind once it is committed: the raw copies the database no longer
// refers to, the overlay, the views of the last commit.
void ForgetCommittedBatch(Impl& d) {
  d.inTransaction = false;
  d.partlyCommitted = false;
  ++d.batchNumber;
  // The words are counted as of the last commit: one that added or emptied documents
  // changes them (a count made during the batch saw the commit before), one that did
  // neither leaves them as they were, so an update that finds nothing new counts nothing.
  if (d.batchAdded > 0 || d.batchObsoleted > 0) {
    d.distinctWordsStale = true;
    d.distinctWordsTime = 0;
  }
  d.overlay.clear();
  d.overlayKeys.clear();
  d.keyShards.Merge();
  d.batchAdded = 0;
  d.batchObsoleted = 0;
  d.pendingLastUpdate.reset();
  d.sanityFlags &= ~uint32_t(Kestrun::kSanityUncommittedChanges | Kestrun::kSanityCommitFailed);
  try {
    d.committed->reopen();
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kCommit, "the index cannot be read after its commit");
  }
  {
    std::lock_guard<std::mutex> lock(d.garbageMutex);
    d.garbageView.reset();
  }
  // A failure to delete a copy only costs disk space, and the next removal of the same id
  // cannot happen (ids are not reused).
  for (const PendingRawFile& gone : d.rawToDelete) {
    const std::string path = d.RawFilePath(gone.id);
    try {
      KsDeleteFile(path);
      KsDeleteFile(path + ".old");
    } catch (const HierarchicalException& e) {
      d.lastProblem = "a removed raw copy could not be deleted: " + std::string(e.what());
    }
  }
  for (const PendingRawFile& written : d.rawWritten) {
    try {
      KsDeleteFile(d.RawFilePath(written.id) + ".old");
    } catch (const HierarchicalException& e) {
      d.lastProblem = "a replaced raw copy could not be deleted: " + std::string(e.what());
    }
  }
  d.rawToDelete.clear();
  d.rawWritten.clear();
  if (d.rawBatchNoted) {
    try {
      KsDeleteFile(KsJoinPath(d.rawFolder, kestrun::kRawBatchFile));
    } catch (const HierarchicalException& e) {
      // The next writable open sweeps the raw copies once more, which changes nothing.
      d.lastProblem =
          "the note of the batch's raw copies could not be deleted: " + std::string(e.what());
    }
    d.rawBatchNoted = false;
  }
}

}  // namespace

void Kestrun::Impl::CommitChanges() {
  if (!inTransaction) {
    return;
  }
  std::string failure;
  bool diskFull = false;
  try {
    CommitShards(*this);
  } catch (const Xapian::Error& e) {
    failure = DescribeXapian(e);
    diskFull = IsDiskFull(e);
  } catch (const HierarchicalException& e) {
    // A writer's failure, before or in its commit.
    failure = e.what();
    diskFull = e.FirstIs(kKestClass, kKestDiskFull);
  }
  // The commit wrote the database's files, or the cancel threw its changes away.
  ForgetDatabaseBytes();
  if (!failure.empty()) {
    CancelChanges();
    Throw(diskFull ? kKestDiskFullInCommit : kKestDatabaseError, when::kCommit,
          diskFull ? ENOSPC : 0,
          "the commit failed and the changes since the previous commit were cancelled: " + failure);
  }
  ForgetCommittedBatch(*this);
}

void Kestrun::Impl::CancelChanges(bool reopen) {
  std::string problems;
  DiscardJobs();
  (void)TakeWriterFailure();
  for (auto& shard : shards) {
    if (!shard->db) {
      continue;
    }
    try {
      if (shard->inTransaction) {
        shard->db->cancel_transaction();
      } else {
        // An unflushed transaction makes the destructor discard whatever the failed
        // commit left in memory instead of trying to write it again.
        shard->db->begin_transaction(false);
      }
    } catch (const Xapian::Error& e) {
      problems += std::string(problems.empty() ? "" : "; ") + DescribeXapian(e);
    }
    shard->inTransaction = false;
  }
  DropViews();
  for (auto& shard : shards) {
    shard->db.reset();
  }
  shardsOpen = false;
  inTransaction = false;
  dictionaryStored = false;
  distinctWordsStale = true;
  sanityFlags = (sanityFlags & ~uint32_t(kSanityUncommittedChanges)) | kSanityCommitFailed;
  overlay.clear();
  overlayKeys.clear();
  batchAdded = 0;
  batchObsoleted = 0;
  pendingLastUpdate.reset();

  // When some shards committed, the raw copies are settled per document with the shards
  // (SettleShards, from the note); otherwise the batch's copies go and the replaced ones
  // come back.
  if (!partlyCommitted) {
    for (const PendingRawFile& written : rawWritten) {
      const std::string path = RawFilePath(written.id);
      try {
        KsDeleteFile(path);
        if (KsFileExists(path + ".old")) {
          KsMoveFile(path + ".old", path);
        }
      } catch (const HierarchicalException& e) {
        problems += std::string(problems.empty() ? "" : "; ") + e.what();
      }
    }
    if (rawBatchNoted && problems.empty()) {
      try {
        KsDeleteFile(KsJoinPath(rawFolder, kestrun::kRawBatchFile));
      } catch (const HierarchicalException& e) {
        problems += std::string(problems.empty() ? "" : "; ") + e.what();
      }
    }
  }
  rawWritten.clear();
  rawToDelete.clear();
  rawBatchNoted = false;
  partlyCommitted = false;

  if (reopen) {
    try {
      ReopenShards();
    } catch (const Xapian::Error& e) {
      // RequireOpen tries again on the next call.
      problems += std::string(problems.empty() ? "" : "; ") + DescribeXapian(e);
    } catch (const HierarchicalException& e) {
      problems += std::string(problems.empty() ? "" : "; ") + e.what();
    }
  }
  if (!problems.empty()) {
    lastProblem = "after a cancelled commit: " + problems;
  }
}

// ---------------------------------------------------------------- Kestrun

Kestrun::Kestrun() : mImpl(std::make_unique<Impl>(this)) {}

Kestrun::~Kestrun() {
  if (mImpl->stopWorkers) {
    mImpl->stopWorkers();
  }
  StMutexLocker lock(&mImpl->mutex);
  if (!mImpl->open) {
    return;
  }
  // Not closed: what was not committed is given up, as a crash would.
  try {
    if (mImpl->writable) {
      mImpl->CancelChanges(false);
    }
  } catch (const HierarchicalException& e) {
    std::fprintf(stderr, "Kestrun: closing without Close: %s\n", e.what());
  }
  mImpl->StopWriters();
  mImpl->DropViews();
  mImpl->shards.clear();
  mImpl->open = false;
}

Kestrun* Kestrun::New() { return new Kestrun(); }

void Kestrun::SetContentCompression(int32_t level, const void* dictionary,
                                    int32_t dictionaryLength) {
  StMutexLocker lock(&mImpl->mutex);
  if (level == 0) {
    level = 5;
  }
  if (level < 1 || level > ZSTD_maxCLevel() || dictionaryLength < 0 ||
      (dictionary == nullptr && dictionaryLength > 0)) {
    Impl::Throw(kKestInvalidArgument, when::kTuning, level,
                "content compression wants a level of 1 to 22 and a dictionary with its length");
  }
  std::string bytes;
  if (dictionary != nullptr && dictionaryLength > 0) {
    bytes.assign(static_cast<const char*>(dictionary), size_t(dictionaryLength));
  }
  std::unique_ptr<ZSTD_CDict, kestrun::ZstdCDictFree> cdict;
  uint32_t id = 0;
  if (!bytes.empty()) {
    cdict.reset(ZSTD_createCDict(bytes.data(), bytes.size(), level));
    if (!cdict) {
      Impl::Throw(kKestInvalidArgument, when::kTuning, 0,
                  "the content dictionary cannot be used for compression");
    }
    std::string digest;
    CCryptoServices::SHA256(bytes, false, digest);
    id = (uint32_t(uint8_t(digest[0])) << 24) | (uint32_t(uint8_t(digest[1])) << 16) |
         (uint32_t(uint8_t(digest[2])) << 8) | uint32_t(uint8_t(digest[3]));
    if (id == 0) {
      id = 1;  // 0 means "no dictionary" in records
    }
  }
  // The writers compress with these.
  mImpl->WaitForWriters(true);
  mImpl->contentLevel = level;
  mImpl->contentDictionary = std::move(bytes);
  mImpl->contentDictionaryId = id;
  mImpl->contentCDict = std::move(cdict);
  mImpl->dictionaryStored = false;
}

void Kestrun::SetDocumentCompression(int32_t level) {
  StMutexLocker lock(&mImpl->mutex);
  if (level == 0) {
    level = 5;
  }
  if (level < 1 || level > ZSTD_maxCLevel()) {
    Impl::Throw(kKestInvalidArgument, when::kTuning, level,
                "document compression wants a level of 1 to 22");
  }
  mImpl->WaitForWriters(true);
  mImpl->documentLevel = level;
}

void Kestrun::SetArchiveNotificationListener(KestrunArchiveNotificationListener* listener) {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->archiveListener = listener;
}

void Kestrun::SetOlderFormatOptions(int32_t options) {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->olderFormatOptions = options;
}

void Kestrun::SetCacheSize(int64_t bytes) {
  StMutexLocker lock(&mImpl->mutex);
  if (bytes < 0) {
    Impl::Throw(kKestInvalidArgument, when::kTuning, 0, "a cache size cannot be negative");
  }
  mImpl->cacheSize = bytes;
}

void Kestrun::SetTermCacheTuning(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
  StMutexLocker lock(&mImpl->mutex);
  std::vector<int32_t> values{a, b, c, d, e};
  if (std::any_of(values.begin(), values.end(), [](int32_t v) { return v < 0; })) {
    Impl::Throw(kKestInvalidArgument, when::kTuning, 0, "cache tuning values cannot be negative");
  }
  mImpl->termCacheTuning = std::move(values);
}

void Kestrun::SetDocumentCacheTuning(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                                     int32_t f) {
  StMutexLocker lock(&mImpl->mutex);
  std::vector<int32_t> values{a, b, c, d, e, f};
  if (std::any_of(values.begin(), values.end(), [](int32_t v) { return v < 0; })) {
    Impl::Throw(kKestInvalidArgument, when::kTuning, 0, "cache tuning values cannot be negative");
  }
  mImpl->documentCacheTuning = std::move(values);
}

void Kestrun::SetGarbageFilter(int32_t maxNewWords, float minNewShare) {
  StMutexLocker lock(&mImpl->mutex);
  if (maxNewWords < 0 || !(minNewShare >= 0.0f && minNewShare <= 1.0f)) {
    Impl::Throw(kKestInvalidArgument, when::kTuning, maxNewWords,
                "the garbage filter wants a word count of 0 or more and a share of 0 to 1");
  }
  mImpl->WaitForWriters(true);
  mImpl->garbageMaxNewWords = maxNewWords;
  mImpl->garbageMinNewShare = minNewShare;
}

void Kestrun::SetCompressPDF(bool compress) {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->compressPDF = compress;
}

// ---------------------------------------------------------------- open and close

namespace {

// The shards a new index gets when the open options leave it to the engine.
int32_t DefaultShardCount() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return int32_t(std::clamp<long>(online, 1, kestrun::kDefaultMaxShards));
}

// The record of a new index in each of its databases (or in the one database of an older
// index whose creation stopped before its first commit): codes, version, name, byte order,
// counters, the shard keys and, with a password, the key derivation and the key check,
// each committed; the cipher is set up.
void WriteIndexRecord(Impl& d, const std::vector<Xapian::WritableDatabase*>& databases,
                      const KestrunOpenOptions& options, const KestrunVersion& version,
                      bool shardKeys) {
  const std::string indexId = CRandom::AlphanumericString(16);
  std::string salt;
  if (!options.password.empty()) {
    salt = CRandom::Bytes(CIndexCipher::kSaltBytes);
    d.cipher = std::make_unique<CIndexCipher>(
        CIndexCipher::DeriveKey(options.password, salt, CIndexCipher::kDefaultIterations));
  }
  for (size_t k = 0; k < databases.size(); ++k) {
    Xapian::WritableDatabase& db = *databases[k];
    db.set_metadata(meta::kCreator, FourCharacters(options.creatorCode));
    db.set_metadata(meta::kType, FourCharacters(options.typeCode));
    db.set_metadata(meta::kVersion,
                    std::to_string(version.major) + "." + std::to_string(version.minor));
    db.set_metadata(meta::kName, options.name);
    db.set_metadata(meta::kByteOrder, NativeByteOrder());
    db.set_metadata(meta::kNextId, "1");
    db.set_metadata(meta::kStoredContents, "0");
    db.set_metadata(meta::kStoredRaw, "0");
    db.set_metadata(meta::kBatch, "0");
    if (shardKeys) {
      db.set_metadata(meta::kShards, std::to_string(databases.size()));
      db.set_metadata(meta::kShard, std::to_string(k));
      db.set_metadata(meta::kIndexId, indexId);
    }
    if (d.cipher) {
      db.set_metadata(meta::kKdf, "pbkdf2-sha256");
      db.set_metadata(meta::kKdfIterations, std::to_string(CIndexCipher::kDefaultIterations));
      db.set_metadata(meta::kKdfSalt, salt);
      db.set_metadata(meta::kKeyCheck, d.cipher->Seal(kestrun::kKeyCheckText, "K"));
    }
    // The format marker goes last: a database without it is still being created.
    db.set_metadata(meta::kFormat, kestrun::kFormatValue);
    db.commit();
  }
}

// A new index: its shards are made in a work folder and moved into place whole, so that
// Database/ never holds half an index. False when another open put one there first.
bool CreateShards(Impl& d, const KestrunOpenOptions& options, const KestrunVersion& version) {
  const int32_t count = options.shards > 0 ? options.shards : DefaultShardCount();
  std::string work;
  try {
    KsCreateFolder(d.temporaryFolder);
    work = KsUniqueFileName(d.temporaryFolder, "create", "");
    KsCreateFolder(work);
  } catch (const HierarchicalException& e) {
    Impl::Throw(Kestrun::kKestFileError, when::kOpen, e.First().error,
                "cannot make a new index in " + d.packagePath + ": " + e.what());
  }
  try {
    {
      std::vector<std::unique_ptr<Xapian::WritableDatabase>> made;
      std::vector<Xapian::WritableDatabase*> databases;
      for (int32_t k = 0; k < count; ++k) {
        made.push_back(std::make_unique<Xapian::WritableDatabase>(
            KsJoinPath(work, std::to_string(k)), d.databaseFlags | Xapian::DB_CREATE));
        databases.push_back(made.back().get());
      }
      WriteIndexRecord(d, databases, options, version, true);
      for (auto& db : made) {
        db->close();
      }
    }
    // An empty Database/ is replaced; one that holds something is another open's index.
    if (::rename(work.c_str(), d.databasePath.c_str()) != 0) {
      const int error = errno;
      if (error != ENOTEMPTY && error != EEXIST) {
        Impl::Throw(
            Kestrun::kKestFileError, when::kOpen, error,
            "cannot put the new index in place in " + d.packagePath + ": " + std::strerror(error));
      }
      d.cipher.reset();
      KsDeleteTree(work);
      return false;
    }
  } catch (...) {
    d.cipher.reset();
    try {
      KsDeleteTree(work);
    } catch (const HierarchicalException&) {
      // A leftover work folder is swept by the next compaction.
    }
    throw;
  }
  return true;
}

// Sets the package's paths, creating the package folder when the options allow a new
// index.
void PreparePackage(Impl& d, const std::string& packagePath, const KestrunOpenOptions& options) {
  d.packagePath = packagePath;
  d.databasePath = KsJoinPath(packagePath, kestrun::kDatabaseFolder);
  d.rawFolder = KsJoinPath(packagePath, kestrun::kRawFilesFolder);
  d.temporaryFolder = KsJoinPath(packagePath, kestrun::kTemporaryFolder);
  d.writable = options.writable;
  d.databaseFlags = Xapian::DB_BACKEND_GLASS | (options.durableCommits ? 0 : Xapian::DB_NO_SYNC);
  const bool exists = KsFileExists(KsJoinPath(d.databasePath, "iamglass")) ||
                      KsFileExists(KsJoinPath(KsJoinPath(d.databasePath, "0"), "iamglass"));
  if (!exists && !(options.writable && options.createIfMissing)) {
    Impl::Throw(Kestrun::kKestNotAnIndex, when::kOpen, 0, "no index in " + packagePath);
  }
  if (!KsIsFolder(packagePath)) {
    try {
      KsCreateFolder(packagePath);
    } catch (const HierarchicalException& e) {
      Impl::Throw(Kestrun::kKestFileError, when::kOpen, e.First().error,
                  "cannot create the package " + packagePath + ": " + e.what());
    }
  }
}

// Opens the shards (creating a new index when allowed): Database/0 ... Database/N-1, or
// Database/ itself for an index of older engines. True when this open created the index.
bool OpenShardDatabases(Impl& d, const KestrunOpenOptions& options, const KestrunVersion& version) {
  d.singleDatabaseLayout = KsFileExists(KsJoinPath(d.databasePath, "iamglass"));
  bool created = false;
  int64_t count = 1;
  if (!d.singleDatabaseLayout) {
    const std::string first = KsJoinPath(d.databasePath, "0");
    if (!KsFileExists(KsJoinPath(first, "iamglass"))) {
      if (KsIsFolder(d.databasePath) && !KsListFolder(d.databasePath).empty()) {
        Impl::Throw(Kestrun::kKestDatabaseCorrupt, when::kOpen, 0,
                    d.databasePath + " holds neither a database nor its first shard");
      }
      created = CreateShards(d, options, version);
    }
    const Xapian::Database zero(first, Xapian::DB_BACKEND_GLASS);
    if (!ParseInt64(zero.get_metadata(meta::kShards), count) || count < 1 ||
        count > kestrun::kMaxShards) {
      Impl::Throw(Kestrun::kKestDatabaseCorrupt, when::kOpen, 0,
                  first + " does not say how many shards the index has");
    }
  }
  for (int32_t k = 0; k < int32_t(count); ++k) {
    auto shard = std::make_unique<kestrun::Shard>();
    shard->number = k;
    shard->path =
        d.singleDatabaseLayout ? d.databasePath : KsJoinPath(d.databasePath, std::to_string(k));
    if (!KsFileExists(KsJoinPath(shard->path, "iamglass"))) {
      Impl::Throw(Kestrun::kKestDatabaseCorrupt, when::kOpen, k,
                  "shard " + std::to_string(k) + " of " + std::to_string(count) + " of " +
                      d.packagePath + " is missing");
    }
    d.shards.push_back(std::move(shard));
  }
  for (auto& shard : d.shards) {
    if (d.writable) {
      shard->db =
          kestrun::OpenShardWriter(shard->path, d.databaseFlags | Xapian::DB_OPEN, size_t(count));
    } else {
      shard->reader = std::make_unique<Xapian::Database>(shard->path, Xapian::DB_BACKEND_GLASS);
    }
  }
  d.shardsOpen = d.writable;
  return created;
}

// An index of older engines whose creation stopped before its first commit is created
// again in its place (only a read-write open that may create does so).
void CompleteSingleDatabase(Impl& d, const KestrunOpenOptions& options,
                            const KestrunVersion& version) {
  if (!(d.writable && options.createIfMissing) || !d.singleDatabaseLayout ||
      d.ShardDatabase(0).get_doccount() != 0) {
    Impl::Throw(Kestrun::kKestNotAnIndex, when::kOpen, 0,
                d.packagePath + " holds no index of ours");
  }
  WriteIndexRecord(d, {d.shards.front()->db.get()}, options, version, false);
}

// An existing index must have this engine's format, the caller's codes and a version this
// engine reads; version receives the stored one.
void CheckStoredIndex(const Impl& d, const std::string& format, const KestrunOpenOptions& options,
                      KestrunVersion& version) {
  const Xapian::Database& db = d.ShardDatabase(0);
  const std::string& packagePath = d.packagePath;
  if (format != kestrun::kFormatValue) {
    Impl::Throw(Kestrun::kKestNotAnIndex, when::kOpen, 0,
                packagePath + " has an index layout this engine does not know (" + format + ")");
  }
  if (db.get_metadata(meta::kCreator) != FourCharacters(options.creatorCode) ||
      db.get_metadata(meta::kType) != FourCharacters(options.typeCode)) {
    Impl::Throw(Kestrun::kKestNotAnIndex, when::kOpen, 0,
                packagePath + " is an index of another kind (" + db.get_metadata(meta::kCreator) +
                    "/" + db.get_metadata(meta::kType) + ")");
  }
  int storedMajor = 0, storedMinor = 0;
  if (std::sscanf(db.get_metadata(meta::kVersion).c_str(), "%d.%d", &storedMajor, &storedMinor) !=
      2) {
    Impl::Throw(Kestrun::kKestNotAnIndex, when::kOpen, 0, packagePath + " has no readable version");
  }
  if (storedMajor >= 4) {
    Impl::Throw(Kestrun::kKestNewerFormat, when::kOpen, storedMajor,
                packagePath + " has the newer format " + db.get_metadata(meta::kVersion));
  }
  version.major = storedMajor;
  version.minor = storedMinor;
}

// The cipher of an existing encrypted index, from the password; refuses a missing or
// wrong password, and any password for an index without encryption.
void UnlockCipher(Impl& d, const std::string& password) {
  const Xapian::Database& db = d.ShardDatabase(0);
  const std::string& packagePath = d.packagePath;
  const std::string salt = db.get_metadata(meta::kKdfSalt);
  if (salt.empty()) {
    if (!password.empty()) {
      // Encrypting only what is written from now on would leave the rest readable;
      // an index becomes encrypted by being rebuilt with the password.
      Impl::Throw(Kestrun::kKestWrongPassword, when::kOpen, 0,
                  packagePath + " is not encrypted; rebuild it to encrypt it");
    }
    return;
  }
  int64_t iterations = 0;
  if (db.get_metadata(meta::kKdf) != "pbkdf2-sha256" ||
      !ParseInt64(db.get_metadata(meta::kKdfIterations), iterations) ||
      iterations < CIndexCipher::kMinimumIterations || iterations > INT32_MAX) {
    Impl::Throw(Kestrun::kKestNotAnIndex, when::kOpen, 0,
                packagePath + " has an unusable key derivation record");
  }
  if (password.empty()) {
    Impl::Throw(Kestrun::kKestEncrypted, when::kOpen, 0,
                packagePath + " is encrypted and no password was given");
  }
  auto cipher =
      std::make_unique<CIndexCipher>(CIndexCipher::DeriveKey(password, salt, uint32_t(iterations)));
  std::string check;
  if (!cipher->Unseal(db.get_metadata(meta::kKeyCheck), "K", check) ||
      check != kestrun::kKeyCheckText) {
    Impl::Throw(Kestrun::kKestEncrypted, when::kOpen, 0,
                "the password does not open " + packagePath);
  }
  d.cipher = std::move(cipher);
}

// The engine's state for the index just opened: the options, the counters as committed,
// and no batch of changes, no problem and no cached figures.
void ResetBatchState(Impl& d, const KestrunOpenOptions& options, const KestrunVersion& version) {
  const Xapian::Database& db = d.ShardDatabase(0);
  d.creator = options.creatorCode;
  d.type = options.typeCode;
  d.major = version.major;
  d.minor = version.minor;
  d.name = db.get_metadata(meta::kName);
  d.indexId = db.get_metadata(meta::kIndexId);
  d.storeContents = options.storeContents;
  d.storeRawFiles = options.storeRawFiles;
  d.maxWordLength = options.maxWordLength;
  d.comparator = options.comparator;
  d.swapper = options.swapper;
  int64_t value = 0;
  d.nextId = 1;
  d.batchNumber = ParseInt64(db.get_metadata(meta::kBatch), value) ? value : 0;
  for (size_t k = 0; k < d.shards.size(); ++k) {
    const Xapian::Database& shard = d.ShardDatabase(k);
    if (ParseInt64(shard.get_metadata(meta::kNextId), value)) {
      d.nextId = std::max(d.nextId, value);
    }
    if (shard.get_lastdocid() != 0) {
      d.nextId = std::max(d.nextId, int64_t(d.IdOf(int32_t(k), shard.get_lastdocid())) + 1);
    }
  }
  d.storedContentsSize = ParseInt64(db.get_metadata(meta::kStoredContents), value) ? value : 0;
  d.storedRawSize = ParseInt64(db.get_metadata(meta::kStoredRaw), value) ? value : 0;
  d.inTransaction = false;
  d.partlyCommitted = false;
  d.dictionaryStored = false;
  d.overlay.clear();
  d.overlayKeys.clear();
  d.batchAdded = 0;
  d.batchObsoleted = 0;
  d.pendingLastUpdate.reset();
  d.lastAddedId = 0;
  d.rawWritten.clear();
  d.rawToDelete.clear();
  d.rawBatchNoted = false;
  d.lastProblem.clear();
  d.sanityFlags = 0;
  d.ddicts.clear();
  d.distinctWordsStale = true;
  d.cachedDistinctWords = -1;
  d.swapDocData = false;
  d.open = true;
}

// An index written in the other byte order needs the swapper: a read-only open swaps
// each DocData as it is read; a writable one converts them all here, once and in one
// commit, so that the index never holds both orders.
void ConvertByteOrder(Impl& d) {
  if (d.ShardDatabase(0).get_metadata(meta::kByteOrder) == NativeByteOrder()) {
    return;
  }
  if (d.swapper == nullptr) {
    Impl::Throw(Kestrun::kKestInvalidArgument, when::kOpen, 0,
                d.packagePath + " was written in the other byte order and needs a swapper");
  }
  if (!d.writable) {
    d.swapDocData = true;
    return;
  }
  // The ids first: the loop replaces documents, and a posting list read while its
  // database changes may skip or repeat entries.
  std::vector<int32_t> ids;
  Xapian::Database& db = d.Db();
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    ids.push_back(int32_t(*it));
  }
  for (const int32_t id : ids) {
    Xapian::Document document;
    if (!d.GetActiveDocument(id, document) || document.get_value(kestrun::kSlotDocData).empty()) {
      continue;
    }
    std::string record = d.ReadDocData(document, id);
    d.swapper->SwapDocData(d.self, record.data(), int64_t(record.size()));
    document.add_value(kestrun::kSlotDocData,
                       d.cipher ? d.SealFor(kestrun::kContextDocData, id, record) : record);
    d.ReplaceStoredDocument(id, document);
  }
  d.BeginChanges();
  d.SetSharedMetadata(meta::kByteOrder, NativeByteOrder());
  d.CommitChanges();
}

// Whatever a failed open made of the engine's state is let go.
void AbandonOpen(Impl& d) {
  d.StopWriters();
  d.DropViews();
  d.shards.clear();
  d.shardsOpen = false;
  d.open = false;
  d.cipher.reset();
}

}  // namespace

void Kestrun::Impl::CheckShards() {
  if (singleDatabaseLayout) {
    return;
  }
  const std::string count = std::to_string(shards.size());
  for (size_t k = 0; k < shards.size(); ++k) {
    const Xapian::Database& db = ShardDatabase(k);
    if (db.get_metadata(meta::kFormat) != kestrun::kFormatValue ||
        db.get_metadata(meta::kShards) != count ||
        db.get_metadata(meta::kShard) != std::to_string(k) || indexId.empty() ||
        db.get_metadata(meta::kIndexId) != indexId) {
      Throw(kKestDatabaseCorrupt, when::kOpen, int32_t(k),
            "shard " + std::to_string(k) + " of " + packagePath + " is not shard " +
                std::to_string(k) + " of " + count + " of this index");
    }
  }
}

void Kestrun::Open(const std::string& packagePath, const KestrunOpenOptions& options,
                   KestrunVersion& version) {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  if (d.open) {
    Impl::Throw(kKestNotOpen, when::kOpen, 0, "an index is already open: " + d.packagePath);
  }
  if (packagePath.empty() || options.comparator == nullptr || options.maxWordLength < 1 ||
      options.maxWordLength > 200 || options.shards < 0 || options.shards > kestrun::kMaxShards) {
    Impl::Throw(kKestInvalidArgument, when::kOpen, 0,
                "open wants a package path, a comparator, a word length of 1 to 200 and 0 to " +
                    std::to_string(kestrun::kMaxShards) + " shards");
  }
  PreparePackage(d, packagePath, options);
  try {
    const bool created = OpenShardDatabases(d, options, version);
    const std::string format = d.ShardDatabase(0).get_metadata(meta::kFormat);
    if (format.empty()) {
      CompleteSingleDatabase(d, options, version);
    } else if (!created) {
      CheckStoredIndex(d, format, options, version);
      UnlockCipher(d, options.password);
    }
    ResetBatchState(d, options, version);
    d.CheckShards();
    if (d.writable) {
      d.SettleShards();
      d.StartWriters();
    } else {
      d.MakeViews();
    }
    ConvertByteOrder(d);
  } catch (const Xapian::Error& e) {
    AbandonOpen(d);
    Impl::ThrowXapian(e, when::kOpen, "cannot open the index " + packagePath);
  } catch (const HierarchicalException&) {
    AbandonOpen(d);
    throw;
  }
}

void Kestrun::Close() {
  if (mImpl->stopWorkers) {
    mImpl->stopWorkers();
  }
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  if (!d.open) {
    Impl::Throw(kKestNotOpen, when::kClose, 0, "no index is open");
  }
  std::exception_ptr failure;
  try {
    if (d.writable) {
      d.RequireOpen(when::kClose);
      d.CommitChanges();
    }
  } catch (const HierarchicalException&) {
    failure = std::current_exception();
  }
  d.DiscardJobs();
  d.StopWriters();
  d.DropViews();
  for (auto& shard : d.shards) {
    try {
      if (shard->db) {
        shard->db->close();
      }
    } catch (const Xapian::Error& e) {
      if (!failure) {
        failure = std::make_exception_ptr(
            HierarchicalException(kKestClass, kKestDatabaseError, when::kClose, 0,
                                  "closing the database failed: " + DescribeXapian(e)));
      }
    }
  }
  d.shards.clear();
  d.shardsOpen = false;
  d.cipher.reset();
  d.ddicts.clear();
  d.open = false;
  if (failure) {
    std::rethrow_exception(failure);
  }
}

bool Kestrun::IsOpen() const {
  StMutexLocker lock(&mImpl->mutex);
  return mImpl->open;
}

void Kestrun::GetIndexVersion(int32_t& major, int32_t& minor) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kOpen);
  major = mImpl->major;
  minor = mImpl->minor;
}

std::vector<std::string> Kestrun::GetIndexFilePaths() const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kStatistics);
  return {mImpl->packagePath, mImpl->databasePath, mImpl->rawFolder};
}

void Kestrun::BeginIndexing() {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kAdd);
}

void Kestrun::EndIndexing() {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kAdd);
  mImpl->distinctWordsTime = 0;  // the next GetStatistics counts again
}

// ---------------------------------------------------------------- commit and figures

namespace {

// One pass over the terms of all fields of db, merged so that a word indexed in several
// fields counts once, without holding the vocabulary in memory.
int64_t CountDistinctWords(Xapian::Database& db) {
  struct Stream {
    Xapian::TermIterator it, end;
    size_t prefixLength;
    std::string word() const { return (*it).substr(prefixLength); }
  };
  std::vector<Stream> streams;
  for (const char* prefix : kestrun::kFieldPrefixes) {
    Stream s{db.allterms_begin(prefix), db.allterms_end(prefix), std::strlen(prefix)};
    if (s.it != s.end) {
      streams.push_back(std::move(s));
    }
  }
  int64_t count = 0;
  while (!streams.empty()) {
    std::string least = streams.front().word();
    for (const Stream& s : streams) {
      least = std::min(least, s.word());
    }
    ++count;
    for (auto s = streams.begin(); s != streams.end();) {
      if (s->word() == least) {
        ++s->it;
        if (s->it == s->end) {
          s = streams.erase(s);
          continue;
        }
      }
      ++s;
    }
  }
  return count;
}

}  // namespace

void Kestrun::CommitIndex(int32_t flags) {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kCommit);
  if (flags != 0) {
    Impl::Throw(kKestInvalidArgument, when::kCommit, flags, "CommitIndex takes the flags 0");
  }
  if (!mImpl->writable) {
    return;  // nothing can be pending
  }
  mImpl->CommitChanges();
}

void Kestrun::GetStatistics(KestrunStatistics& statistics) const {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireOpen(when::kStatistics);
  try {
    // The last commit and what the batch changed: the figures are read after every action
    // of a crawl and must not wait for the writers.
    Xapian::Database& db = d.Committed();
    statistics.documents = int64_t(db.get_doccount()) + d.batchAdded;
    statistics.obsoleteDocuments =
        int64_t(db.get_termfreq(kestrun::kObsoleteTerm)) + d.batchObsoleted;
    statistics.distinctWords = d.DistinctWords();
    statistics.indexSize = d.DatabaseBytes() + d.storedRawSize;
    statistics.temporarySize = d.TemporaryBytes();
    statistics.storedContentsSize = d.storedContentsSize;
    statistics.storedDocumentsSize = d.storedRawSize;
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kStatistics, "reading the index figures failed");
  }
}

int64_t Kestrun::Impl::DistinctWords() const {
  constexpr int64_t kRecountSeconds = 300;
  const int64_t now = CDateTime::CurrentSeconds();
  if (cachedDistinctWords >= 0 &&
      (!distinctWordsStale || now - distinctWordsTime < kRecountSeconds)) {
    return cachedDistinctWords;
  }
  // A writer's words are those of its last commit, read through databases of their own:
  // walking the writers' own terms would first write their pending changes into their
  // tables, which on a full disk fails and spoils the batch that the next commit is to save.
  const int64_t count = CountDistinctWords(Committed());
  cachedDistinctWords = count;
  distinctWordsTime = now;
  distinctWordsStale = false;
  return count;
}

void Kestrun::SetLastUpdateDate(int32_t length, const void* data) {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireWritable(when::kMetadata);
  if (length < 0 || (data == nullptr && length != 0)) {
    Impl::Throw(kKestInvalidArgument, when::kMetadata, length,
                "the last update date wants its bytes and a length of 0 or more");
  }
  try {
    // Into every shard with the next commit.
    mImpl->BeginChanges();
    mImpl->pendingLastUpdate = std::string(static_cast<const char*>(data), size_t(length));
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kMetadata, "storing the last update date failed");
  }
}

std::string Kestrun::GetLastUpdateDate() const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kMetadata);
  if (mImpl->pendingLastUpdate) {
    return *mImpl->pendingLastUpdate;
  }
  try {
    return mImpl->Committed().get_metadata(meta::kLastUpdate);
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kMetadata, "reading the last update date failed");
  }
}
