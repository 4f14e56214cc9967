// Maintenance of an open index: the sort (which in this storage is the automatic
// compaction), compaction, the information record, garbage documents and the content
// dictionary. Archives are in KestrunArchiveWrite.cpp and KestrunArchiveRead.cpp.
#include "engine/KestrunMaintenance.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zdict.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/UniqueFd.h"
#include "runtime/FileServices.h"

namespace when = kestrun::when;
namespace meta = kestrun::meta;
using Impl = Kestrun::Impl;

namespace kestrun {

AutoCompactRule& AutoCompactRuleForAll() {
  static AutoCompactRule rule;
  return rule;
}

int64_t FreeBytesAt(const std::string& path) {
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) != 0) {
    return -1;
  }
  return int64_t(volume.f_bavail) * int64_t(volume.f_frsize);
}

int64_t CompactionNeed(const Kestrun::Impl& d) {
  constexpr int64_t kMargin = 16ll << 20;
  const int64_t database = d.DatabaseBytes();
  return database + std::max(kMargin, database / 20);
}

bool RemoveFolderTree(const std::string& path) {
  std::error_code error;
  const auto removed = std::filesystem::remove_all(path, error);
  if (error) {
    Impl::Throw(Kestrun::kKestFileError, when::kCompact, error.value(),
                "cannot remove " + path + ": " + error.message());
  }
  return removed > 0;
}

namespace {

// Thrown through Xapian's compaction from its progress hook; never leaves this file.
struct CopyAborted {};

class AbortableCompactor : public Xapian::Compactor {
 public:
  explicit AbortableCompactor(const std::atomic<bool>* abort) : mAbort(abort) {}
  void set_status(const std::string&, const std::string&) override {
    if (mAbort != nullptr && mAbort->load()) {
      throw CopyAborted{};
    }
  }

 private:
  const std::atomic<bool>* mAbort;
};

}  // namespace

bool WriteCompactedCopy(Xapian::Database& db, const std::string& target,
                        const std::atomic<bool>* abort, int32_t whenCode) {
  AbortableCompactor compactor(abort);
  try {
    db.compact(target, Xapian::DBCOMPACT_NO_RENUMBER, 0, compactor);
  } catch (const CopyAborted&) {
    RemoveFolderTree(target);
    return false;
  } catch (const Xapian::Error& e) {
    try {
      RemoveFolderTree(target);
    } catch (const HierarchicalException& cleanup) {
      Impl::ThrowXapian(e, whenCode,
                        "writing a compacted copy of the database failed (and its remains " +
                            std::string(cleanup.what()) + ")");
    }
    Impl::ThrowXapian(e, whenCode, "writing a compacted copy of the database failed");
  }
  return true;
}

}  // namespace kestrun

namespace {

int64_t ObsoleteCount(const Impl& d) {
  return int64_t(d.Db().get_termfreq(kestrun::kObsoleteTerm));
}

// Obsolete documents are markers that keep an id listed by GetDeletedDocuments; a
// compaction is where they go for good. Their ids stay used (the next id is in metadata).
void PurgeObsolete(Impl& d) {
  std::vector<int32_t> ids;
  Xapian::Database& db = d.Db();
  for (auto it = db.postlist_begin(kestrun::kObsoleteTerm);
       it != db.postlist_end(kestrun::kObsoleteTerm); ++it) {
    ids.push_back(int32_t(*it));
  }
  if (ids.empty()) {
    return;
  }
  d.BeginChanges();
  d.WaitForWriters();
  for (const int32_t id : ids) {
    d.ShardOf(id).db->delete_document(d.LocalDocid(id));
  }
  d.CommitChanges();
}

void SyncFolder(const std::string& path) {
  if (const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd.Get() >= 0) {
    // The renames are already visible; this only hurries them to the disk, and the
    // folder stays consistent either way.
    (void)::fsync(fd.Get());
  }
}

// Exchanges the two folders in one step, so that the database path always names a whole
// database. Where the file system cannot exchange, two renames do it (false with errno
// when neither works; nothing moved then).
bool ExchangeFolders(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return false;
  }
  const std::string parked = a + "-exchange";
  if (::rename(b.c_str(), parked.c_str()) != 0) {
    return false;
  }
  if (::rename(a.c_str(), b.c_str()) != 0) {
    const int error = errno;
    (void)::rename(parked.c_str(), b.c_str());
    errno = error;
    return false;
  }
  if (::rename(parked.c_str(), a.c_str()) != 0) {
    const int error = errno;
    (void)::rename(b.c_str(), a.c_str());
    (void)::rename(parked.c_str(), b.c_str());
    errno = error;
    return false;
  }
  return true;
}

void ReopenShard(Impl& d, kestrun::Shard& shard) {
  shard.db =
      kestrun::OpenShardWriter(shard.path, d.databaseFlags | Xapian::DB_OPEN, d.shards.size());
}

// One shard compacted into copy, checked and put in place of the shard; the former shard
// is removed. The views are dropped and the writer idle; on failure the shard is as it
// was and open.
void CompactShard(Impl& d, kestrun::Shard& shard, const std::string& copy) {
  kestrun::WriteCompactedCopy(*shard.db, copy, nullptr, when::kCompact);
  try {
    Xapian::Database check(copy, Xapian::DB_BACKEND_GLASS);
    if (check.get_doccount() != shard.db->get_doccount() ||
        check.get_lastdocid() != shard.db->get_lastdocid() ||
        check.get_metadata(meta::kNextId) != shard.db->get_metadata(meta::kNextId)) {
      kestrun::RemoveFolderTree(copy);
      Impl::Throw(Kestrun::kKestDatabaseError, when::kCompact, shard.number,
                  "the compacted copy of shard " + std::to_string(shard.number) +
                      " does not hold the same documents; the database was left as it was");
    }
  } catch (const Xapian::Error& e) {
    kestrun::RemoveFolderTree(copy);
    Impl::ThrowXapian(e, when::kCompact, "the compacted copy cannot be read");
  }

  try {
    shard.db->close();
  } catch (const Xapian::Error& e) {
    kestrun::RemoveFolderTree(copy);
    shard.db.reset();
    Impl::ThrowXapian(e, when::kCompact, "closing the database before the exchange failed");
  }
  shard.db.reset();
  if (!ExchangeFolders(copy, shard.path)) {
    const int error = errno;
    std::string problem;
    try {
      ReopenShard(d, shard);
    } catch (const Xapian::Error& e) {
      // RequireOpen tries again on the next call.
      problem = "; reopening the database failed as well: " + e.get_description();
    }
    kestrun::RemoveFolderTree(copy);
    Impl::Throw(Kestrun::kKestFileError, when::kCompact, error,
                "cannot put the compacted database in place: " + std::string(std::strerror(error)) +
                    problem);
  }
  SyncFolder(KsParentFolder(shard.path));
  // From here on the shard's path holds the copy and `copy` the former shard.
  try {
    ReopenShard(d, shard);
  } catch (const Xapian::Error& e) {
    const std::string why = e.get_description();
    if (!ExchangeFolders(copy, shard.path)) {
      const int error = errno;
      Impl::Throw(Kestrun::kKestFileError, when::kCompact, error,
                  "the compacted database does not open (" + why +
                      ") and the former one, kept at " + copy +
                      ", cannot be put back: " + std::strerror(error));
    }
    std::string problem;
    try {
      ReopenShard(d, shard);
    } catch (const Xapian::Error& again) {
      // RequireOpen tries again on the next call.
      problem = "; reopening it failed as well: " + again.get_description();
    }
    kestrun::RemoveFolderTree(copy);
    Impl::Throw(Kestrun::kKestDatabaseError, when::kCompact, 0,
                "the compacted database does not open (" + why +
                    "); the database was put back as it was" + problem);
  }
  try {
    kestrun::RemoveFolderTree(copy);
  } catch (const HierarchicalException& e) {
    // Only disk space is lost: the folder is in the temporary area, counted there and
    // swept by the next compaction.
    d.lastProblem =
        "the former database could not be removed after compaction: " + std::string(e.what());
  }
}

// The compaction proper, with the mutex held. Pending changes are committed first: the
// copy is made from the committed revision, and the batch would otherwise be lost with
// the database it was made in. Shard by shard: a shard compacted holds the same documents,
// so the index is whole whichever shards a stop leaves compacted.
void CompactNow(Impl& d) {
  // Whatever becomes of the compaction, the database's files are measured afresh.
  struct Remeasure {
    const Impl& d;
    ~Remeasure() { d.ForgetDatabaseBytes(); }
  } remeasure{d};
  if (d.archiveStatus.load() == Kestrun::kArchiveRunning) {
    Impl::Throw(Kestrun::kKestBusy, when::kCompact, 0,
                "an archive is being written; compact when it is done or aborted");
  }
  d.compactStatus = Kestrun::kCompactRunning;
  try {
    try {
      d.CommitChanges();
      PurgeObsolete(d);
    } catch (const Xapian::Error& e) {
      Impl::ThrowXapian(e, when::kCompact, "removing the obsolete documents failed");
    }

    const int64_t need = kestrun::CompactionNeed(d);
    const int64_t free = kestrun::FreeBytesAt(d.packagePath);
    if (free >= 0 && free < need) {
      d.missingDiskSpaceForCompact = need - free;
      d.compactStatus = Kestrun::kCompactNoSpace;
      Impl::Throw(Kestrun::kKestDiskFull, when::kCompact, ENOSPC,
                  "compacting " + d.packagePath + " needs " +
                      std::to_string(d.missingDiskSpaceForCompact) + " more bytes free");
    }
    d.missingDiskSpaceForCompact = 0;

    KsCreateFolder(d.temporaryFolder);
    const std::string work = KsUniqueFileName(d.temporaryFolder, "compact", "");
    KsCreateFolder(work);
    d.WaitForWriters(true);
    d.DropViews();
    try {
      for (auto& shard : d.shards) {
        CompactShard(d, *shard, KsJoinPath(work, std::to_string(shard->number)));
      }
    } catch (const HierarchicalException&) {
      // The shards done so far stay compacted; a shard left closed is reopened by the
      // next call (RequireOpen).
      d.shardsOpen = std::all_of(d.shards.begin(), d.shards.end(),
                                 [](const auto& shard) { return bool(shard->db); });
      try {
        if (d.shardsOpen) {
          d.MakeViews();
        }
        kestrun::RemoveFolderTree(work);
      } catch (const std::exception& e) {
        d.shardsOpen = false;
        d.lastProblem = "after a failed compaction: " + std::string(e.what());
      }
      throw;
    }
    d.MakeViews();
    kestrun::RemoveFolderTree(work);
  } catch (const HierarchicalException& e) {
    if (d.compactStatus.load() == Kestrun::kCompactRunning) {
      d.compactStatus = e.FirstIs(Kestrun::kKestClass, Kestrun::kKestDiskFull) ||
                                e.FirstIs(Kestrun::kKestClass, Kestrun::kKestDiskFullInCommit)
                            ? Kestrun::kCompactNoSpace
                            : Kestrun::kCompactFailed;
    }
    throw;
  } catch (const Xapian::Error& e) {
    d.compactStatus = Kestrun::kCompactFailed;
    Impl::ThrowXapian(e, when::kCompact, "the compacted index cannot be read");
  }
  d.compactStatus = Kestrun::kCompactDone;
  d.distinctWordsStale = true;
}

// Leftovers of work that stopped half-way (a crash during a compaction or an archive).
// Only called when nothing of ours runs in the temporary folder.
void SweepTemporaryFolder(Impl& d) {
  std::error_code error;
  if (!std::filesystem::is_directory(d.temporaryFolder, error)) {
    return;
  }
  for (const auto& entry : std::filesystem::directory_iterator(d.temporaryFolder, error)) {
    try {
      kestrun::RemoveFolderTree(entry.path().string());
    } catch (const HierarchicalException& e) {
      d.lastProblem = "a leftover temporary file could not be removed: " + std::string(e.what());
    }
  }
}

bool AutoCompactDue(Impl& d) {
  if (!d.open || !d.writable || !d.shardsOpen || !d.autoCompact || d.inTransaction ||
      d.archiveStatus.load() == Kestrun::kArchiveRunning) {
    return false;
  }
  const kestrun::AutoCompactRule& rule = kestrun::AutoCompactRuleForAll();
  const int64_t obsolete = ObsoleteCount(d);
  const int64_t documents = int64_t(d.Db().get_doccount());
  if (obsolete < std::max<int64_t>(1, rule.minObsolete.load()) ||
      obsolete * 100 < documents * int64_t(rule.minObsoletePercent.load())) {
    return false;
  }
  const int64_t failedAt = kestrun::StateOf(d).autoCompactFailedAt;
  if (failedAt >= 0 && obsolete < failedAt + std::max<int64_t>(1, rule.minObsolete.load())) {
    return false;
  }
  const int64_t free = kestrun::FreeBytesAt(d.packagePath);
  return free < 0 || free >= kestrun::CompactionNeed(d);
}

constexpr int32_t kDefaultGarbageUniqueWords = 200;
constexpr size_t kMinDictionarySamples = 8;
constexpr int32_t kMinDictionaryBytes = 1024;
constexpr size_t kMaxSampleBytes = 128u << 10;
constexpr size_t kMaxTrainingBytes = 64u << 20;

// Active ids in ascending order.
std::vector<int32_t> ActiveIds(const Impl& d) {
  std::vector<int32_t> ids;
  kestrun::ForEachActiveDocument(d.Db(),
                                 [&ids](Xapian::docid docid) { ids.push_back(int32_t(docid)); });
  return ids;
}

}  // namespace

// ---------------------------------------------------------------- sorting

bool Kestrun::IndexNeedsSorting() const {
  StMutexLocker lock(&mImpl->mutex);
  try {
    return AutoCompactDue(*mImpl);
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kSort, "checking whether the index needs sorting failed");
  }
}

void Kestrun::SortIndex(bool refreshStatistics, bool /*full*/) {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireOpen(when::kSort);
  if (!d.writable) {
    return;
  }
  int64_t obsolete = 0;
  bool due = false;
  try {
    due = AutoCompactDue(d);
    obsolete = due ? ObsoleteCount(d) : 0;
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kSort, "checking whether the index needs sorting failed");
  }
  if (due) {
    try {
      if (d.archiveStatus.load() != kArchiveRunning) {
        SweepTemporaryFolder(d);
      }
      CompactNow(d);
      kestrun::StateOf(d).autoCompactFailedAt = -1;
    } catch (const HierarchicalException& e) {
      // The sort runs inside the caller's own work (the end of a crawl, its idle loop),
      // which a failed clean-up must not stop; the failure shows in the compaction status
      // of the information record and in GetLastProblem.
      kestrun::StateOf(d).autoCompactFailedAt = obsolete;
      d.lastProblem = "the automatic compaction failed: " + std::string(e.what());
    }
  }
  if (refreshStatistics && (d.distinctWordsStale || d.cachedDistinctWords < 0)) {
    try {
      d.distinctWordsTime = 0;
      (void)d.DistinctWords();
    } catch (const Xapian::Error& e) {
      Impl::ThrowXapian(e, when::kSort, "counting the distinct words failed");
    }
  }
}

void Kestrun::SetAutoCompact(bool enabled) {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->autoCompact = enabled;
}

void Kestrun::Compact() {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireWritable(when::kCompact);
  if (d.archiveStatus.load() != kArchiveRunning) {
    SweepTemporaryFolder(d);
  }
  CompactNow(d);
  kestrun::StateOf(d).autoCompactFailedAt = -1;
}

// ---------------------------------------------------------------- information

void Kestrun::GetInformation(KestrunInformation& information) const {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireOpen(when::kInformation);
  KestrunStatistics statistics;
  GetStatistics(statistics);
  information = KestrunInformation{};
  information.documents = statistics.documents;
  information.obsoleteDocuments = statistics.obsoleteDocuments;
  information.indexSize = statistics.indexSize;
  information.contentsSize = statistics.storedContentsSize;
  information.rawFilesSize = statistics.storedDocumentsSize;
  // What a compaction would give back: the work files and the share of the database that
  // obsolete documents hold (the status display shows it as temporary size).
  int64_t reclaimable = statistics.temporarySize;
  if (statistics.documents > 0 && statistics.obsoleteDocuments > 0) {
    reclaimable += int64_t(double(d.DatabaseBytes()) * double(statistics.obsoleteDocuments) /
                           double(statistics.documents));
  }
  information.compactIndexSize = reclaimable;
  information.archiveStatus = d.archiveStatus.load();
  information.compactStatus = d.compactStatus.load();
  information.lastArchiveDate = d.lastArchiveDate;
  const std::string dateFile = KsJoinPath(d.packagePath, kestrun::kArchiveDateFile);
  if (KsFileExists(dateFile)) {
    try {
      const std::string bytes = KsReadFile(dateFile);
      if (bytes.size() == 4 || bytes.size() == size_t(kestrun::kArchiveDateBytes)) {
        uint64_t value = 0;
        for (const char byte : bytes) value = (value << 8) | uint8_t(byte);
        information.lastArchiveDate = int64_t(value);
      } else {
        d.lastProblem = "the date of the last archive cannot be read: " + dateFile + " holds " +
                        std::to_string(bytes.size()) + " bytes";
      }
    } catch (const HierarchicalException& e) {
      // The date of this run stays; the note tells why the kept one is not used.
      d.lastProblem = "the date of the last archive cannot be read: " + std::string(e.what());
    }
  }
  information.currentArchiveSize = d.currentArchiveSize.load();
  if (d.writable && d.compactStatus.load() != kCompactRunning) {
    const int64_t free = kestrun::FreeBytesAt(d.packagePath);
    const int64_t need = kestrun::CompactionNeed(d);
    information.missingDiskSpaceForCompact = free >= 0 && free < need ? need - free : 0;
  } else {
    information.missingDiskSpaceForCompact = d.missingDiskSpaceForCompact;
  }
  information.sanityFlags = d.sanityFlags;
}

// ---------------------------------------------------------------- garbage documents

void Kestrun::FindGarbageDocuments(int32_t uniqueWordsCount,
                                   std::vector<std::pair<int32_t, float>>& documents) const {
  StMutexLocker lock(&mImpl->mutex);
  const Impl& d = *mImpl;
  d.RequireOpen(when::kGarbage);
  documents.clear();
  const int64_t threshold = uniqueWordsCount > 0 ? uniqueWordsCount : kDefaultGarbageUniqueWords;
  const std::string prefix = kestrun::kFieldPrefixes[kFieldContent];
  try {
    Xapian::Database& db = d.Db();
    // Content words found in one document only, counted by that document.
    std::map<Xapian::docid, int64_t> unique;
    for (auto term = db.allterms_begin(prefix); term != db.allterms_end(prefix); ++term) {
      if (term.get_termfreq() == 1) {
        const Xapian::PostingIterator posting = db.postlist_begin(*term);
        if (posting != db.postlist_end(*term)) {
          ++unique[*posting];
        }
      }
    }
    struct Found {
      int32_t id;
      int64_t unique;
      float factor;
    };
    std::vector<Found> found;
    for (const auto& [docid, count] : unique) {
      if (count < threshold) {
        continue;
      }
      int64_t words = 0;
      auto it = db.termlist_begin(docid);
      it.skip_to(prefix);
      for (; it != db.termlist_end(docid) && (*it).compare(0, prefix.size(), prefix) == 0; ++it) {
        ++words;
      }
      found.push_back(
          {int32_t(docid), count, float(double(count) / double(std::max<int64_t>(words, 1)))});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      if (a.factor != b.factor) {
        return a.factor > b.factor;
      }
      if (a.unique != b.unique) {
        return a.unique > b.unique;
      }
      return a.id < b.id;
    });
    documents.reserve(found.size());
    for (const Found& f : found) {
      documents.emplace_back(f.id, f.factor);
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kGarbage, "looking for garbage documents failed");
  }
}

// ---------------------------------------------------------------- content dictionary

bool Kestrun::CanExportContentDictionary() const {
  StMutexLocker lock(&mImpl->mutex);
  const Impl& d = *mImpl;
  // A dictionary is made of fragments of the stored texts: an encrypted index never
  // hands one out, since its caller keeps it in a plain file.
  if (!d.open || !d.storeContents || d.storedContentsSize <= 0 || d.cipher) {
    return false;
  }
  try {
    const int64_t active = int64_t(d.Db().get_doccount()) - ObsoleteCount(d);
    return active >= int64_t(kMinDictionarySamples);
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kDictionary, "counting the documents failed");
  }
}

bool Kestrun::ExportContentDictionary(int32_t sampleCount, int32_t percent, void* buffer,
                                      int32_t& length) {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireOpen(when::kDictionary);
  if (sampleCount < 1 || percent < 1 || percent > 100 || buffer == nullptr ||
      length < int32_t(kMinDictionaryBytes)) {
    Impl::Throw(kKestInvalidArgument, when::kDictionary, length,
                "a dictionary wants at least one sample, a percentage of 1 to 100 and a "
                "buffer of at least " +
                    std::to_string(kMinDictionaryBytes) + " bytes");
  }
  if (d.cipher) {
    d.lastProblem =
        "an encrypted index exports no content dictionary: it holds fragments of "
        "the stored texts";
    return false;
  }
  if (!d.storeContents) {
    return false;
  }
  std::vector<int32_t> ids;
  try {
    ids = ActiveIds(d);
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kDictionary, "listing the documents failed");
  }
  // Samples spread evenly over the ids, so that every period of the index is heard.
  std::vector<int32_t> chosen;
  if (ids.size() <= size_t(sampleCount)) {
    chosen = ids;
  } else {
    chosen.reserve(size_t(sampleCount));
    for (size_t i = 0; i < size_t(sampleCount); ++i) {
      chosen.push_back(ids[i * ids.size() / size_t(sampleCount)]);
    }
  }
  std::string samples;
  std::vector<size_t> sizes;
  for (int32_t id : chosen) {
    std::u16string content;
    try {
      content = std::move(d.ReadStoredFields(id, false)[kFieldContent]);
    } catch (const HierarchicalException& e) {
      if (!e.FirstIs(kKestClass, kKestCorruptRecord)) {
        throw;
      }
      // An unreadable record (already flagged in the sanity flags) only costs a sample.
      continue;
    } catch (const Xapian::Error& e) {
      Impl::ThrowXapian(e, when::kDictionary, "reading a sample document failed");
    }
    // Contents are compressed as UTF-16LE; the dictionary must learn that form.
    size_t bytes = content.size() * 2 * size_t(percent) / 100;
    bytes = std::min(bytes & ~size_t(1), kMaxSampleBytes);
    if (bytes == 0 || samples.size() + bytes > kMaxTrainingBytes) {
      continue;
    }
    const size_t units = bytes / 2;
    for (size_t i = 0; i < units; ++i) {
      samples.push_back(char(content[i] & 0xff));
      samples.push_back(char(content[i] >> 8));
    }
    sizes.push_back(bytes);
  }
  if (sizes.size() < kMinDictionarySamples) {
    return false;
  }
  const size_t made = ZDICT_trainFromBuffer(buffer, size_t(length), samples.data(), sizes.data(),
                                            unsigned(sizes.size()));
  if (ZDICT_isError(made)) {
    // Too little or too uniform text to learn from: the documented "no dictionary".
    d.lastProblem = std::string("no content dictionary: ") + ZDICT_getErrorName(made);
    return false;
  }
  length = int32_t(made);
  return true;
}
