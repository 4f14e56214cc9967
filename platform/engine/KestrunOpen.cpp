// The engine core: the engine object, its tuning, opening and closing the package, the
// batch of changes and its commit, and the statistics. Documents are in
// KestrunDocuments.cpp, stored record forms in KestrunStorage.cpp.
#include "engine/Kestrun.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/CCryptoServices.h"
#include "engine/KestrunImpl.h"
#include "runtime/CDateTime.h"
#include "runtime/CRandom.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"

using kestrun::PendingRawFile;
namespace meta = kestrun::meta;
namespace when = kestrun::when;

namespace {

std::string FourCharacters(uint32_t code) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) {
    text[size_t(i)] = char((code >> (24 - 8 * i)) & 0xff);
  }
  return text;
}

const char* NativeByteOrder() { return std::endian::native == std::endian::little ? "LE" : "BE"; }

bool ParseInt64(const std::string& text, int64_t& value) {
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
  if (writable && !writer) {
    // A commit failure left the database closed because it could not be reopened then;
    // try again now, the cause may be gone.
    auto* self = const_cast<Impl*>(this);
    try {
      self->writer =
          std::make_unique<Xapian::WritableDatabase>(databasePath, databaseFlags | Xapian::DB_OPEN);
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
  if (writer) {
    return *writer;
  }
  return *reader;
}

void Kestrun::Impl::BeginChanges() {
  if (!inTransaction) {
    writer->begin_transaction(true);
    inTransaction = true;
    sanityFlags |= kSanityUncommittedChanges;
  }
  if (contentDictionaryId != 0 && !dictionaryStored) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", contentDictionaryId);
    const std::string key = std::string(meta::kDictionaryPrefix) + hex;
    if (writer->get_metadata(key).empty()) {
      writer->set_metadata(key, SealFor(kestrun::kContextDictionary, int32_t(contentDictionaryId),
                                        contentDictionary));
    }
    dictionaryStored = true;
  }
}

void Kestrun::Impl::CommitChanges() {
  if (!inTransaction) {
    return;
  }
  std::string failure;
  bool diskFull = false;
  bool committing = false;
  try {
    writer->set_metadata(meta::kNextId, std::to_string(nextId));
    writer->set_metadata(meta::kStoredContents, std::to_string(storedContentsSize));
    writer->set_metadata(meta::kStoredRaw, std::to_string(storedRawSize));
    if (beforeCommit) {
      beforeCommit();
    }
    committing = true;
    writer->commit_transaction();
    inTransaction = false;
  } catch (const Xapian::Error& e) {
    failure = DescribeXapian(e);
    diskFull = IsDiskFull(e);
    // A failed commit_transaction has ended the transaction; what it could not write may
    // still sit in the database object, and CancelChanges must not let that through.
    if (committing) {
      inTransaction = false;
    }
  }
  // The commit wrote the database's files, or the cancel threw its changes away.
  ForgetDatabaseBytes();
  if (!failure.empty()) {
    CancelChanges();
    Throw(diskFull ? kKestDiskFullInCommit : kKestDatabaseError, when::kCommit,
          diskFull ? ENOSPC : 0,
          "the commit failed and the changes since the previous commit were cancelled: " + failure);
  }
  sanityFlags &= ~uint32_t(kSanityUncommittedChanges | kSanityCommitFailed);
  // The words are counted as of the last commit: this one changes them.
  distinctWordsStale = true;
  distinctWordsTime = 0;
  // The database no longer refers to these copies; a failure to delete one only costs
  // disk space, and the next removal of the same id cannot happen (ids are not reused).
  for (const PendingRawFile& gone : rawToDelete) {
    const std::string path = RawFilePath(gone.id);
    try {
      KsDeleteFile(path);
      KsDeleteFile(path + ".old");
    } catch (const HierarchicalException& e) {
      lastProblem = "a removed raw copy could not be deleted: " + std::string(e.what());
    }
  }
  for (const PendingRawFile& written : rawWritten) {
    try {
      KsDeleteFile(RawFilePath(written.id) + ".old");
    } catch (const HierarchicalException& e) {
      lastProblem = "a replaced raw copy could not be deleted: " + std::string(e.what());
    }
  }
  rawToDelete.clear();
  rawWritten.clear();
}

void Kestrun::Impl::CancelChanges() {
  std::string problems;
  if (writer) {
    try {
      if (inTransaction) {
        writer->cancel_transaction();
      } else {
        // An unflushed transaction makes the destructor discard whatever the failed
        // commit left in memory instead of trying to write it again.
        writer->begin_transaction(false);
      }
    } catch (const Xapian::Error& e) {
      problems = DescribeXapian(e);
    }
    writer.reset();
  }
  inTransaction = false;
  dictionaryStored = false;
  distinctWordsStale = true;
  sanityFlags = (sanityFlags & ~uint32_t(kSanityUncommittedChanges)) | kSanityCommitFailed;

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
  rawWritten.clear();
  rawToDelete.clear();

  try {
    writer =
        std::make_unique<Xapian::WritableDatabase>(databasePath, databaseFlags | Xapian::DB_OPEN);
  } catch (const Xapian::Error& e) {
    // RequireOpen tries again on the next call.
    problems += std::string(problems.empty() ? "" : "; ") + DescribeXapian(e);
    lastProblem = "after a cancelled commit: " + problems;
    return;
  }
  int64_t value = 0;
  if (ParseInt64(writer->get_metadata(meta::kNextId), value)) {
    // Ids handed out in the cancelled batch stay used: the caller may still hold them.
    nextId = std::max(nextId, value);
  }
  storedContentsSize = ParseInt64(writer->get_metadata(meta::kStoredContents), value) ? value : 0;
  storedRawSize = ParseInt64(writer->get_metadata(meta::kStoredRaw), value) ? value : 0;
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
    mImpl->CancelChanges();
  } catch (const HierarchicalException& e) {
    std::fprintf(stderr, "Kestrun: closing without Close: %s\n", e.what());
  }
  mImpl->writer.reset();
  mImpl->reader.reset();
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
  mImpl->garbageMaxNewWords = maxNewWords;
  mImpl->garbageMinNewShare = minNewShare;
}

void Kestrun::SetCompressPDF(bool compress) {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->compressPDF = compress;
}

// ---------------------------------------------------------------- open and close

namespace {

using Impl = Kestrun::Impl;

// Sets the package's paths and opens its database, creating the package folder and the
// database when the options allow a new index.
void OpenDatabase(Impl& d, const std::string& packagePath, const KestrunOpenOptions& options) {
  const bool mayCreate = options.writable && options.createIfMissing;
  d.packagePath = packagePath;
  d.databasePath = KsJoinPath(packagePath, kestrun::kDatabaseFolder);
  d.rawFolder = KsJoinPath(packagePath, kestrun::kRawFilesFolder);
  d.temporaryFolder = KsJoinPath(packagePath, kestrun::kTemporaryFolder);

  const bool databaseExists = KsFileExists(KsJoinPath(d.databasePath, "iamglass"));
  if (!databaseExists && !mayCreate) {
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

  d.writable = options.writable;
  d.databaseFlags = Xapian::DB_BACKEND_GLASS | (options.durableCommits ? 0 : Xapian::DB_NO_SYNC);
  try {
    if (d.writable) {
      d.writer = std::make_unique<Xapian::WritableDatabase>(
          d.databasePath, d.databaseFlags | Xapian::DB_CREATE_OR_OPEN);
    } else {
      d.reader = std::make_unique<Xapian::Database>(d.databasePath, Xapian::DB_BACKEND_GLASS);
    }
  } catch (const Xapian::Error& e) {
    d.writer.reset();
    d.reader.reset();
    Impl::ThrowXapian(e, when::kOpen, "cannot open the database of " + packagePath);
  }
}

// The record of a new index (or of one whose creation stopped before its first commit):
// codes, version, name, byte order, counters and, with a password, the key derivation
// and the key check; the cipher is set up.
void CreateIndexRecord(Impl& d, const KestrunOpenOptions& options, const KestrunVersion& version) {
  if (!(d.writable && options.createIfMissing) || d.Db().get_doccount() != 0) {
    Impl::Throw(Kestrun::kKestNotAnIndex, when::kOpen, 0,
                d.packagePath + " holds no index of ours");
  }
  Xapian::WritableDatabase& writer = *d.writer;
  writer.set_metadata(meta::kCreator, FourCharacters(options.creatorCode));
  writer.set_metadata(meta::kType, FourCharacters(options.typeCode));
  writer.set_metadata(meta::kVersion,
                      std::to_string(version.major) + "." + std::to_string(version.minor));
  writer.set_metadata(meta::kName, options.name);
  writer.set_metadata(meta::kByteOrder, NativeByteOrder());
  writer.set_metadata(meta::kNextId, "1");
  writer.set_metadata(meta::kStoredContents, "0");
  writer.set_metadata(meta::kStoredRaw, "0");
  if (!options.password.empty()) {
    const std::string salt = CRandom::Bytes(CIndexCipher::kSaltBytes);
    d.cipher = std::make_unique<CIndexCipher>(
        CIndexCipher::DeriveKey(options.password, salt, CIndexCipher::kDefaultIterations));
    writer.set_metadata(meta::kKdf, "pbkdf2-sha256");
    writer.set_metadata(meta::kKdfIterations, std::to_string(CIndexCipher::kDefaultIterations));
    writer.set_metadata(meta::kKdfSalt, salt);
    writer.set_metadata(meta::kKeyCheck, d.cipher->Seal(kestrun::kKeyCheckText, "K"));
  }
  // The format marker goes last: an index without it is still being created.
  writer.set_metadata(meta::kFormat, kestrun::kFormatValue);
  writer.commit();
}

// An existing index must have this engine's format, the caller's codes and a version this
// engine reads; version receives the stored one.
void CheckStoredIndex(const Impl& d, const std::string& format, const KestrunOpenOptions& options,
                      KestrunVersion& version) {
  const Xapian::Database& db = d.Db();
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
  const Xapian::Database& db = d.Db();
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
    Impl::Throw(Kestrun::kKestWrongPassword, when::kOpen, 0,
                packagePath + " is encrypted and no password was given");
  }
  auto cipher =
      std::make_unique<CIndexCipher>(CIndexCipher::DeriveKey(password, salt, uint32_t(iterations)));
  std::string check;
  if (!cipher->Unseal(db.get_metadata(meta::kKeyCheck), "K", check) ||
      check != kestrun::kKeyCheckText) {
    Impl::Throw(Kestrun::kKestWrongPassword, when::kOpen, 0,
                "the password does not open " + packagePath);
  }
  d.cipher = std::move(cipher);
}

// The engine's state for the index just opened: the options, the counters as committed,
// and no batch of changes, no problem and no cached figures.
void ResetBatchState(Impl& d, const KestrunOpenOptions& options, const KestrunVersion& version) {
  const Xapian::Database& db = d.Db();
  d.creator = options.creatorCode;
  d.type = options.typeCode;
  d.major = version.major;
  d.minor = version.minor;
  d.name = db.get_metadata(meta::kName);
  d.storeContents = options.storeContents;
  d.storeRawFiles = options.storeRawFiles;
  d.maxWordLength = options.maxWordLength;
  d.comparator = options.comparator;
  d.swapper = options.swapper;
  int64_t value = 0;
  d.nextId = ParseInt64(db.get_metadata(meta::kNextId), value) ? value : 1;
  d.nextId = std::max<int64_t>(d.nextId, int64_t(db.get_lastdocid()) + 1);
  d.storedContentsSize = ParseInt64(db.get_metadata(meta::kStoredContents), value) ? value : 0;
  d.storedRawSize = ParseInt64(db.get_metadata(meta::kStoredRaw), value) ? value : 0;
  d.inTransaction = false;
  d.dictionaryStored = false;
  d.rawWritten.clear();
  d.rawToDelete.clear();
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
  Xapian::Database& db = d.Db();
  if (db.get_metadata(meta::kByteOrder) == NativeByteOrder()) {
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
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it)
    ids.push_back(int32_t(*it));
  d.BeginChanges();
  for (const int32_t id : ids) {
    Xapian::Document document;
    if (!d.GetActiveDocument(id, document) || document.get_value(kestrun::kSlotDocData).empty()) {
      continue;
    }
    std::string record = d.ReadDocData(document, id);
    d.swapper->SwapDocData(d.self, record.data(), int64_t(record.size()));
    document.add_value(kestrun::kSlotDocData,
                       d.cipher ? d.SealFor(kestrun::kContextDocData, id, record) : record);
    d.writer->replace_document(Xapian::docid(id), document);
  }
  d.writer->set_metadata(meta::kByteOrder, NativeByteOrder());
  d.CommitChanges();
}

}  // namespace

void Kestrun::Open(const std::string& packagePath, const KestrunOpenOptions& options,
                   KestrunVersion& version) {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  if (d.open) {
    Impl::Throw(kKestNotOpen, when::kOpen, 0, "an index is already open: " + d.packagePath);
  }
  if (packagePath.empty() || options.comparator == nullptr || options.maxWordLength < 1 ||
      options.maxWordLength > 200) {
    Impl::Throw(kKestInvalidArgument, when::kOpen, 0,
                "open wants a package path, a comparator and a word length of 1 to 200");
  }
  OpenDatabase(d, packagePath, options);
  try {
    const std::string format = d.Db().get_metadata(meta::kFormat);
    if (format.empty()) {
      CreateIndexRecord(d, options, version);
    } else {
      CheckStoredIndex(d, format, options, version);
      UnlockCipher(d, options.password);
    }
    ResetBatchState(d, options, version);
    ConvertByteOrder(d);
  } catch (const Xapian::Error& e) {
    d.open = false;
    d.cipher.reset();
    d.writer.reset();
    d.reader.reset();
    Impl::ThrowXapian(e, when::kOpen, "cannot open the index " + packagePath);
  } catch (const HierarchicalException&) {
    d.open = false;
    d.cipher.reset();
    d.writer.reset();
    d.reader.reset();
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
  try {
    if (d.writer) {
      d.writer->close();
    }
  } catch (const Xapian::Error& e) {
    if (!failure) {
      failure = std::make_exception_ptr(
          HierarchicalException(kKestClass, kKestDatabaseError, when::kClose, 0,
                                "closing the database failed: " + DescribeXapian(e)));
    }
  }
  d.writer.reset();
  d.reader.reset();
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
    Xapian::Database& db = d.Db();
    statistics.documents = int64_t(db.get_doccount());
    statistics.obsoleteDocuments = int64_t(db.get_termfreq(kestrun::kObsoleteTerm));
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
  // A writer's words are those of its last commit, read through a database of their own:
  // walking the writer's own terms would first write its pending changes into its tables,
  // which on a full disk fails and spoils the batch that the next commit is to save.
  int64_t count = 0;
  if (writable) {
    Xapian::Database committed(databasePath);
    count = CountDistinctWords(committed);
  } else {
    count = CountDistinctWords(Db());
  }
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
    mImpl->BeginChanges();
    mImpl->writer->set_metadata(meta::kLastUpdate,
                                std::string(static_cast<const char*>(data), size_t(length)));
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kMetadata, "storing the last update date failed");
  }
}

std::string Kestrun::GetLastUpdateDate() const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kMetadata);
  try {
    return mImpl->Db().get_metadata(meta::kLastUpdate);
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kMetadata, "reading the last update date failed");
  }
}
