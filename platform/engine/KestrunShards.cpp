// The shards of an index and their writers: the queues between the caller's thread and
// the writer threads, the waits for them, the views over the shards, the recovery of a
// commit that stopped between two shards (docs/engine.md, "Commits"), and the consistency
// check. Opening and creating the shards is in KestrunOpen.cpp, what a writer does with a
// job in KestrunDocuments.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/KestrunImpl.h"
#include "runtime/FileServices.h"

using kestrun::Shard;
using kestrun::WriteJob;
namespace meta = kestrun::meta;
namespace when = kestrun::when;
using Impl = Kestrun::Impl;

size_t kestrun::WriteJob::Bytes() const {
  size_t bytes = sizeof(WriteJob) + keyTerm.size() + recordValue.size();
  for (const std::u16string& field : fields) {
    bytes += field.size() * sizeof(char16_t);
  }
  return bytes;
}

// ---------------------------------------------------------------- writers

std::unique_ptr<Xapian::WritableDatabase> kestrun::OpenShardWriter(const std::string& path,
                                                                   int flags, size_t shards) {
  constexpr const char* kThreshold = "XAPIAN_FLUSH_THRESHOLD";
  // The process's environment is changed only here, under this lock, and the variable is
  // only ever replaced, never removed: a reader elsewhere sees the old value or the new.
  static std::mutex environment;
  static int64_t budget = 0;  // changes buffered by all the shards of one index
  std::lock_guard<std::mutex> lock(environment);
  if (budget == 0) {
    const char* given = std::getenv(kThreshold);
    budget = given != nullptr && std::atoll(given) > 0 ? std::atoll(given) : 10000;
  }
  const int64_t share = std::max<int64_t>(1, budget / int64_t(std::max<size_t>(shards, 1)));
  ::setenv(kThreshold, std::to_string(share).c_str(), 1);
  return std::make_unique<Xapian::WritableDatabase>(path, flags);
}

namespace {

int32_t WhenOf(const WriteJob& job) {
  switch (job.kind) {
    case WriteJob::Kind::kAdd:
      return when::kAdd;
    case WriteJob::Kind::kSetDocData:
      return when::kDocData;
    case WriteJob::Kind::kObsolete:
      return when::kRemove;
    case WriteJob::Kind::kCommit:
      break;
  }
  return when::kCommit;
}

// A writer's body: takes the jobs of its shard in order until it is told to stop and the
// queue is empty. After a failure the jobs of the batch are dropped: the batch will be
// cancelled by whoever takes the failure.
void RunWriter(Impl& d, Shard& shard) {
  kestrun::WriterTools tools;
  tools.cctx.reset(ZSTD_createCCtx());
  for (;;) {
    WriteJob job;
    bool drop = false;
    {
      std::unique_lock<std::mutex> lock(shard.queueMutex);
      shard.jobsWaiting.wait(lock, [&shard] { return shard.stop || !shard.jobs.empty(); });
      if (shard.jobs.empty()) {
        return;
      }
      job = std::move(shard.jobs.front());
      shard.jobs.pop_front();
      shard.queuedBytes -= job.Bytes();
      shard.busy = true;
      drop = bool(shard.failure);
    }
    shard.roomOrIdle.notify_all();
    std::exception_ptr failure;
    if (!drop) {
      try {
        if (d.beforeWrite) {
          d.beforeWrite(job.id);
        }
        d.CarryOut(shard, job, tools);
      } catch (const Xapian::Error& e) {
        try {
          Impl::ThrowXapian(e, WhenOf(job),
                            "writing document " + std::to_string(job.id) + " into shard " +
                                std::to_string(shard.number) + " failed");
        } catch (const HierarchicalException&) {
          failure = std::current_exception();
        }
      } catch (...) {
        failure = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> lock(shard.queueMutex);
      if (failure && !shard.failure) {
        // Moved: from here on only the caller's thread holds the exception.
        shard.failure = std::move(failure);
      }
      shard.busy = false;
    }
    shard.roomOrIdle.notify_all();
  }
}

// The writer's failure as the caller reports it: the batch is gone, so a full disk is
// what a commit on a full disk reports.
HierarchicalException CancelledBatchError(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HierarchicalException& e) {
    const HierarchicalLevel& first = e.First();
    const bool ours = first.classCode == Kestrun::kKestClass;
    int32_t what = ours ? first.what : Kestrun::kKestDatabaseError;
    if (what == Kestrun::kKestDiskFull) {
      what = Kestrun::kKestDiskFullInCommit;
    }
    return HierarchicalException(
        Kestrun::kKestClass, what, ours ? first.when : when::kCommit, first.error,
        "a writer failed and the changes since the previous commit were cancelled: " +
            std::string(e.what()));
  } catch (const std::exception& e) {
    return HierarchicalException(
        Kestrun::kKestClass, Kestrun::kKestDatabaseError, when::kCommit, 0,
        "a writer failed and the changes since the previous commit were cancelled: " +
            std::string(e.what()));
  }
}

}  // namespace

void Kestrun::Impl::StartWriters() {
  for (auto& shard : shards) {
    shard->stop = false;
    Shard* one = shard.get();
    shard->writer = std::make_unique<CJoinableThread>([this, one] { RunWriter(*this, *one); });
  }
}

void Kestrun::Impl::StopWriters() {
  for (auto& shard : shards) {
    {
      std::lock_guard<std::mutex> lock(shard->queueMutex);
      shard->stop = true;
    }
    shard->jobsWaiting.notify_all();
  }
  for (auto& shard : shards) {
    if (shard->writer) {
      // The body catches what its jobs throw: the join has nothing to report.
      shard->writer->Join();
      shard->writer.reset();
    }
  }
}

void Kestrun::Impl::Enqueue(Shard& shard, WriteJob job) {
  const size_t bytes = job.Bytes();
  const size_t limit = std::max(kestrun::kMinQueueBytes, queueBytes / shards.size());
  {
    std::unique_lock<std::mutex> lock(shard.queueMutex);
    // A job larger than the bound goes alone.
    shard.roomOrIdle.wait(lock, [&] {
      return shard.jobs.empty() ||
             (shard.queuedBytes + bytes <= limit && shard.jobs.size() < kestrun::kMaxQueueJobs);
    });
    shard.queuedBytes += bytes;
    shard.jobs.push_back(std::move(job));
  }
  shard.jobsWaiting.notify_one();
}

std::exception_ptr Kestrun::Impl::TakeWriterFailure() {
  std::exception_ptr first;
  for (auto& shard : shards) {
    std::lock_guard<std::mutex> lock(shard->queueMutex);
    if (shard->failure && !first) {
      first = shard->failure;
    }
    shard->failure = nullptr;
  }
  return first;
}

void Kestrun::Impl::WaitForWriters(bool quietly) {
  for (auto& shard : shards) {
    std::unique_lock<std::mutex> lock(shard->queueMutex);
    shard->roomOrIdle.wait(lock, [&shard] { return shard->jobs.empty() && !shard->busy; });
  }
  if (quietly) {
    return;
  }
  if (const std::exception_ptr failure = TakeWriterFailure()) {
    const HierarchicalException error = CancelledBatchError(failure);
    CancelChanges();
    throw error;
  }
}

void Kestrun::Impl::DiscardJobs() {
  for (auto& shard : shards) {
    std::lock_guard<std::mutex> lock(shard->queueMutex);
    shard->jobs.clear();
    shard->queuedBytes = 0;
  }
  for (auto& shard : shards) {
    shard->roomOrIdle.notify_all();
  }
  WaitForWriters(true);
}

void Kestrun::Impl::SetSharedMetadata(const std::string& key, const std::string& value) {
  WaitForWriters(true);
  for (auto& shard : shards) {
    shard->db->set_metadata(key, value);
  }
}

Xapian::Document Kestrun::Impl::StoredDocument(int32_t id) {
  WaitForWriters();
  return ShardOf(id).db->get_document(LocalDocid(id));
}

void Kestrun::Impl::ReplaceStoredDocument(int32_t id, const Xapian::Document& document) {
  BeginChanges();
  WaitForWriters();
  ShardOf(id).db->replace_document(LocalDocid(id), document);
  std::string keyTerm;
  auto term = document.termlist_begin();
  term.skip_to(kestrun::kKeyPrefix);
  if (term != document.termlist_end() && (*term).compare(0, 1, kestrun::kKeyPrefix) == 0) {
    keyTerm = *term;
  }
  bool obsolete = false;
  term.skip_to(kestrun::kObsoleteTerm);
  obsolete = term != document.termlist_end() && *term == kestrun::kObsoleteTerm;
  NoteInOverlay(id, !obsolete, keyTerm, document.get_value(kestrun::kSlotDocData));
}

// ---------------------------------------------------------------- views

void Kestrun::Impl::MakeViews() {
  combined = std::make_unique<Xapian::Database>();
  for (size_t k = 0; k < shards.size(); ++k) {
    combined->add_database(ShardDatabase(k));
  }
  committed.reset();
  committedShards.clear();
  keyShards.Clear();
  if (writable) {
    committed = std::make_unique<Xapian::Database>();
    for (auto& shard : shards) {
      committedShards.emplace_back(shard->path, Xapian::DB_BACKEND_GLASS);
      // The combined view holds the same tables: its reopen after a commit moves both.
      committed->add_database(committedShards.back());
    }
  } else {
    for (size_t k = 0; k < shards.size(); ++k) {
      committedShards.push_back(ShardDatabase(k));
    }
  }
  std::lock_guard<std::mutex> lock(garbageMutex);
  garbageView.reset();
}

void Kestrun::Impl::DropViews() {
  combined.reset();
  committed.reset();
  committedShards.clear();
  keyShards.Clear();
  std::lock_guard<std::mutex> lock(garbageMutex);
  garbageView.reset();
}

void Kestrun::Impl::ReopenShards() {
  DropViews();
  shardsOpen = false;
  for (auto& shard : shards) {
    shard->db.reset();
    shard->inTransaction = false;
  }
  for (auto& shard : shards) {
    shard->db =
        kestrun::OpenShardWriter(shard->path, databaseFlags | Xapian::DB_OPEN, shards.size());
  }
  // Until the shards are settled they stay closed for the engine: RequireOpen tries again.
  SettleShards();
  shardsOpen = true;
}

// ---------------------------------------------------------------- recovery

namespace {

struct ShardState {
  int64_t batch = 0;
  int64_t nextId = 1;
};

ShardState StateOfShard(Xapian::Database& db) {
  ShardState state;
  int64_t value = 0;
  if (kestrun::ParseInt64(db.get_metadata(meta::kBatch), value)) {
    state.batch = value;
  }
  if (kestrun::ParseInt64(db.get_metadata(meta::kNextId), value)) {
    state.nextId = value;
  }
  return state;
}

bool Obsolete(Xapian::Database& db, Xapian::docid docid) {
  Xapian::PostingIterator it = db.postlist_begin(kestrun::kObsoleteTerm);
  it.skip_to(docid);
  return it != db.postlist_end(kestrun::kObsoleteTerm) && *it == docid;
}

// The id a raw copy's file name stands for ("<id>.ksraw" and the ".old" and ".tmp" beside
// it), or 0.
int32_t RawCopyId(const std::string& name, std::string& suffix) {
  const size_t dot = name.find(".ksraw");
  if (dot == 0 || dot == std::string::npos) {
    return 0;
  }
  int64_t id = 0;
  if (!kestrun::ParseInt64(name.substr(0, dot), id) || id <= 0 || id > INT32_MAX) {
    return 0;
  }
  suffix = name.substr(dot + 6);
  return int32_t(id);
}

// What the sweep of the raw copies needs to know about the shards before the recovery
// changes them.
struct RawSweep {
  int64_t cut = 0;           // documents from this id on are taken out
  int64_t committedAt = -1;  // a shard at this batch or later committed the raw changes
  std::vector<ShardState> states;
};

std::vector<std::filesystem::path> RawCopyFiles(const Impl& d) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code error;
  if (!fs::is_directory(d.rawFolder, error)) {
    return files;
  }
  for (fs::recursive_directory_iterator it(d.rawFolder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind;
    if (it->is_regular_file(kind)) {
      files.push_back(it->path());
    }
  }
  if (error) {
    Impl::Throw(Kestrun::kKestFileError, when::kOpen, error.value(),
                "cannot list the raw copies of " + d.packagePath + ": " + error.message());
  }
  return files;
}

// Raw copies after a batch that did not commit everywhere: a copy of a document that is
// not (or no longer) there goes; a replaced copy (.old) is put back where the document's
// shard did not commit, and dropped where it did. Gives the bytes of the copies left.
int64_t SweepRawCopies(Impl& d, const RawSweep& sweep) {
  for (const std::filesystem::path& file : RawCopyFiles(d)) {
    std::string suffix;
    const int32_t id = RawCopyId(file.filename().string(), suffix);
    if (id == 0) {
      continue;  // the batch note, or not ours
    }
    const std::string path = file.string();
    Shard& shard = d.ShardOf(id);
    const Xapian::docid local = d.LocalDocid(id);
    bool active = int64_t(id) < sweep.cut;
    if (active) {
      try {
        (void)shard.db->get_document(local);
        active = !Obsolete(*shard.db, local);
      } catch (const Xapian::DocNotFoundError&) {
        active = false;
      }
    }
    const bool committedThere =
        sweep.committedAt >= 0 && sweep.states[size_t(shard.number)].batch >= sweep.committedAt;
    if (suffix == ".tmp" || !active || (suffix == ".old" && committedThere)) {
      KsDeleteFile(path);
    } else if (suffix == ".old" && KsFileExists(path)) {
      KsMoveFile(path, path.substr(0, path.size() - 4));
    }
  }
  int64_t total = 0;
  for (const std::filesystem::path& file : RawCopyFiles(d)) {
    std::string suffix;
    if (RawCopyId(file.filename().string(), suffix) != 0 && suffix.empty()) {
      total += int64_t(KsFileSize(file.string()));
    }
  }
  return total;
}

}  // namespace

void Kestrun::Impl::SettleShards() {
  std::vector<ShardState> states;
  states.reserve(shards.size());
  for (auto& shard : shards) {
    states.push_back(StateOfShard(*shard->db));
  }
  const std::string notePath = KsJoinPath(rawFolder, kestrun::kRawBatchFile);
  int64_t rawBatch = -1;
  if (KsFileExists(notePath)) {
    int64_t value = 0;
    rawBatch = kestrun::ParseInt64(KsReadFile(notePath), value) ? value : 0;
  }
  int64_t cut = states.front().nextId, high = cut, newest = states.front().batch;
  bool apart = false;
  for (const ShardState& state : states) {
    apart = apart || state.batch != states.front().batch || state.nextId != states.front().nextId;
    cut = std::min(cut, state.nextId);
    high = std::max(high, state.nextId);
    newest = std::max(newest, state.batch);
  }
  if (apart || rawBatch >= 0) {
    // Without the note no raw copy changed in the batch: what the sweep finds is put back.
    const RawSweep sweep{cut, rawBatch, states};
    const int64_t rawBytes = SweepRawCopies(*this, sweep);
    int64_t contents = 0;
    if (apart) {
      // The shards ahead lose the documents the batch added; what it removed or changed
      // stays where it arrived. The counters are made again from what is left.
      for (auto& shard : shards) {
        shard->db->begin_transaction(true);
        shard->inTransaction = true;
        std::vector<Xapian::docid> added;
        for (auto it = shard->db->postlist_begin(""); it != shard->db->postlist_end(""); ++it) {
          if (int64_t(IdOf(shard->number, *it)) >= cut) {
            added.push_back(*it);
          } else {
            contents += int64_t(shard->db->get_document(*it).get_data().size());
          }
        }
        for (const Xapian::docid docid : added) {
          shard->db->delete_document(docid);
        }
      }
    } else {
      int64_t value = 0;
      contents = kestrun::ParseInt64(shards.front()->db->get_metadata(meta::kStoredContents), value)
                     ? value
                     : 0;
      for (auto& shard : shards) {
        shard->db->begin_transaction(true);
        shard->inTransaction = true;
      }
    }
    for (auto& shard : shards) {
      shard->db->set_metadata(meta::kNextId, std::to_string(high));
      shard->db->set_metadata(meta::kBatch, std::to_string(newest + 1));
      shard->db->set_metadata(meta::kStoredContents, std::to_string(contents));
      shard->db->set_metadata(meta::kStoredRaw, std::to_string(rawBytes));
    }
    for (auto& shard : shards) {
      shard->db->commit_transaction();
      shard->inTransaction = false;
    }
    KsDeleteFile(notePath);
    if (apart) {
      lastProblem = "the last commit of " + packagePath +
                    " stopped between shards: the documents it added were taken out again";
    }
  }

  int64_t value = 0;
  Xapian::Database& first = *shards.front()->db;
  batchNumber = newest + (apart || rawBatch >= 0 ? 1 : 0);
  nextId = std::max(nextId, high);
  for (auto& shard : shards) {
    const Xapian::docid last = shard->db->get_lastdocid();
    if (last != 0) {
      nextId = std::max<int64_t>(nextId, int64_t(IdOf(shard->number, last)) + 1);
    }
  }
  storedContentsSize =
      kestrun::ParseInt64(first.get_metadata(meta::kStoredContents), value) ? value : 0;
  storedRawSize = kestrun::ParseInt64(first.get_metadata(meta::kStoredRaw), value) ? value : 0;
  MakeViews();
}

// ---------------------------------------------------------------- consistency

std::vector<std::string> Kestrun::Impl::Problems() {
  std::vector<std::string> problems;
  Xapian::Database& db = Db();
  const int32_t count = ShardCount();
  std::vector<ShardState> states;
  states.reserve(shards.size());
  for (auto& shard : shards) {
    Xapian::Database& one = ShardDatabase(size_t(shard->number));
    states.push_back(StateOfShard(one));
    const std::string which = "shard " + std::to_string(shard->number);
    if (!singleDatabaseLayout && (one.get_metadata(meta::kShards) != std::to_string(count) ||
                                  one.get_metadata(meta::kShard) != std::to_string(shard->number) ||
                                  one.get_metadata(meta::kIndexId) != indexId)) {
      problems.push_back(which + " does not say it is shard " + std::to_string(shard->number) +
                         " of " + std::to_string(count) + " of this index");
    }
    if (states.back().batch != states.front().batch) {
      problems.push_back(which + " is at batch " + std::to_string(states.back().batch) +
                         ", shard 0 at batch " + std::to_string(states.front().batch));
    }
    for (auto it = one.postlist_begin(""); it != one.postlist_end(""); ++it) {
      const int32_t id = IdOf(shard->number, *it);
      if (int64_t(id) >= nextId) {
        problems.push_back("document " + std::to_string(id) + " of " + which +
                           " is not below the next id " + std::to_string(nextId));
      }
    }
  }
  for (auto term = db.allterms_begin(kestrun::kKeyPrefix);
       term != db.allterms_end(kestrun::kKeyPrefix); ++term) {
    if (term.get_termfreq() > 1) {
      std::string ids;
      for (auto it = db.postlist_begin(*term); it != db.postlist_end(*term); ++it) {
        ids += (ids.empty() ? "" : ", ") + std::to_string(*it);
      }
      problems.push_back("documents " + ids + " are filed under one key");
    }
  }
  int64_t contents = 0, raw = 0;
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    contents += int64_t(db.get_document(*it).get_data().size());
  }
  kestrun::ForEachActiveDocument(db, [&](Xapian::docid docid) {
    const std::string path = RawFilePath(int32_t(docid));
    if (KsFileExists(path)) {
      raw += int64_t(KsFileSize(path));
    }
  });
  if (contents != storedContentsSize.load()) {
    problems.push_back("the stored texts take " + std::to_string(contents) +
                       " bytes, the counter says " + std::to_string(storedContentsSize.load()));
  }
  if (raw != storedRawSize) {
    problems.push_back("the raw copies take " + std::to_string(raw) + " bytes, the counter says " +
                       std::to_string(storedRawSize));
  }
  KestrunStatistics statistics;
  self->GetStatistics(statistics);
  const int64_t documents = int64_t(db.get_doccount());
  const int64_t obsolete = int64_t(db.get_termfreq(kestrun::kObsoleteTerm));
  if (documents != statistics.documents || obsolete != statistics.obsoleteDocuments) {
    problems.push_back("the index holds " + std::to_string(documents) + " documents (" +
                       std::to_string(obsolete) + " obsolete), the figures say " +
                       std::to_string(statistics.documents) + " (" +
                       std::to_string(statistics.obsoleteDocuments) + ")");
  }
  return problems;
}

void Kestrun::VerifyIndex(std::vector<std::string>& problems) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kStatistics);
  try {
    problems = mImpl->Problems();
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kStatistics, "checking the index failed");
  }
}
