// Documents of an index: adding, removing and keeping only some, their DocData records,
// the key terms they are filed under and finding them by key. The caller's side checks,
// assigns the id, notes the change in the batch overlay and queues it for the shard's
// writer; the calls a crawl makes for each file answer from the last commit and the
// overlay, without waiting. The writers' side (CarryOut) makes the Xapian documents.
#include "engine/Kestrun.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "crypto/CCryptoServices.h"
#include "engine/KestrunImpl.h"
#include "engine/KestrunWords.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"

namespace when = kestrun::when;

// ---------------------------------------------------------------- document helpers

bool Kestrun::Impl::GetActiveDocument(int32_t id, Xapian::Document& document) const {
  if (id <= 0) {
    return false;
  }
  Xapian::Database& db = Db();
  try {
    document = db.get_document(Xapian::docid(id));
  } catch (const Xapian::DocNotFoundError&) {
    return false;
  }
  if (db.get_termfreq(kestrun::kObsoleteTerm) != 0) {
    Xapian::PostingIterator it = db.postlist_begin(kestrun::kObsoleteTerm);
    it.skip_to(Xapian::docid(id));
    if (it != db.postlist_end(kestrun::kObsoleteTerm) && *it == Xapian::docid(id)) {
      return false;
    }
  }
  return true;
}

std::string Kestrun::Impl::KeyTermOf(const std::string& key) const {
  if (cipher) {
    // Keys are paths: in an encrypted index they are filed under a keyed digest only.
    return kestrun::kKeyPrefix + std::string(1, kestrun::kKeyHashMark) + cipher->KeyedDigest(key);
  }
  if (key.size() <= kestrun::kMaxRawKeyBytes) {
    return kestrun::kKeyPrefix + key;
  }
  std::string hash;
  if (keyHash) {
    hash = keyHash(key);
  } else {
    CCryptoServices::SHA256(key, false, hash);
  }
  return kestrun::kKeyPrefix + key.substr(0, kestrun::kKeyHeadBytes) + kestrun::kKeyHashMark + hash;
}

KestrunDocDataComparator::KeyMatch Kestrun::Impl::KeyOf(const void* data, int32_t length,
                                                        std::string& key) const {
  key.clear();
  return comparator->GetDocDataKey(self, data, length, key);
}

bool Kestrun::Impl::ActiveRecordValue(int32_t id, std::string* value) const {
  if (id <= 0) {
    return false;
  }
  const auto changed = overlay.find(id);
  if (changed != overlay.end()) {
    if (changed->second.active && value != nullptr) {
      *value = changed->second.recordValue;
    }
    return changed->second.active;
  }
  // Only id's shard knows of it: the combined view would ask each shard for the obsolete
  // term's postings.
  Xapian::Database& db = CommittedShardOf(id);
  const Xapian::docid local = LocalDocid(id);
  Xapian::Document document;
  try {
    document = db.get_document(local);
  } catch (const Xapian::DocNotFoundError&) {
    return false;
  }
  if (db.get_termfreq(kestrun::kObsoleteTerm) != 0) {
    Xapian::PostingIterator it = db.postlist_begin(kestrun::kObsoleteTerm);
    it.skip_to(local);
    if (it != db.postlist_end(kestrun::kObsoleteTerm) && *it == local) {
      return false;
    }
  }
  if (value != nullptr) {
    *value = document.get_value(kestrun::kSlotDocData);
  }
  return true;
}

void Kestrun::Impl::NoteInOverlay(int32_t id, bool active, std::string keyTerm,
                                  std::string recordValue) {
  kestrun::OverlayEntry& entry = overlay[id];
  if (!entry.keyTerm.empty()) {
    auto filed = overlayKeys.find(entry.keyTerm);
    if (filed != overlayKeys.end()) {
      filed->second.erase(id);
      if (filed->second.empty()) {
        overlayKeys.erase(filed);
      }
    }
  }
  entry.active = active;
  entry.keyTerm = active ? std::move(keyTerm) : std::string();
  entry.recordValue = active ? std::move(recordValue) : std::string();
  if (!entry.keyTerm.empty()) {
    overlayKeys[entry.keyTerm].insert(id);
    keyShards.Note(entry.keyTerm, size_t(id - 1) % shards.size());
  }
}

// ---------------------------------------------------------------- writers' side

namespace {

// The terms of the nine fields, each part of a field apart from the next by partGap
// positions.
void IndexFields(Xapian::TermGenerator& generator, const kestrun::WriteJob& job) {
  const std::u16string separator(Kestrun::kFieldPartSeparator);
  for (int32_t i = 0; i < Kestrun::kFieldCount; ++i) {
    const std::u16string& field = job.fields[size_t(i)];
    size_t start = 0;
    bool first = true;
    while (start <= field.size()) {
      size_t end = field.find(separator, start);
      if (end == std::u16string::npos) {
        end = field.size();
      }
      if (!first) {
        generator.increase_termpos(Xapian::termpos(job.partGap));
      }
      first = false;
      if (end > start) {
        // In NFC, as queries are cut, so that a decomposed and a composed spelling meet.
        const std::string part = KsUTF16ToUTF8(kestrun::ToNFC(field.substr(start, end - start)));
        if (job.withPositions) {
          generator.index_text(part, 1, kestrun::kFieldPrefixes[i]);
        } else {
          generator.index_text_without_positions(part, 1, kestrun::kFieldPrefixes[i]);
        }
      }
      start = end + separator.size();
    }
  }
}

// The garbage filter: the document's content words that neither the writer's own shard
// (its batch included) nor the index as last committed holds. Words that other shards took
// in the running batch are not seen.
std::vector<std::string> NewContentWords(Kestrun::Impl& d, Xapian::WritableDatabase& shard,
                                         const Xapian::Document& document, size_t& contentWords) {
  const std::string prefix = kestrun::kFieldPrefixes[Kestrun::kFieldContent];
  std::vector<std::string> unknown;
  contentWords = 0;
  for (auto it = document.termlist_begin(); it != document.termlist_end(); ++it) {
    const std::string term = *it;
    if (term.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    ++contentWords;
    if (!shard.term_exists(term)) {
      unknown.push_back(term);
    }
  }
  if (unknown.empty()) {
    return unknown;
  }
  std::lock_guard<std::mutex> lock(d.garbageMutex);
  if (!d.garbageView) {
    d.garbageView = std::make_unique<Xapian::Database>();
    for (const auto& one : d.shards) {
      d.garbageView->add_database(Xapian::Database(one->path, Xapian::DB_BACKEND_GLASS));
    }
  }
  std::vector<std::string> fresh;
  for (std::string& term : unknown) {
    if (!d.garbageView->term_exists(term)) {
      fresh.push_back(std::move(term));
    }
  }
  return fresh;
}

// A new document as the job describes it; the garbage filter's note goes to the shard.
Xapian::Document MakeDocument(Kestrun::Impl& d, kestrun::Shard& shard, kestrun::WriteJob& job,
                              kestrun::WriterTools& tools) {
  Xapian::Document document;
  Xapian::TermGenerator& generator = tools.generator;
  generator.set_document(document);
  generator.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
  generator.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
  generator.set_max_word_length(unsigned(d.maxWordLength));
  IndexFields(generator, job);
  if (job.garbageFilter) {
    // New words of the content only: a junk file floods the term table through its
    // content, while names and metadata are short and always worth finding.
    size_t contentWords = 0;
    const std::vector<std::string> newWords = NewContentWords(d, *shard.db, document, contentWords);
    const size_t most = size_t(d.garbageMaxNewWords);
    if (newWords.size() > most &&
        double(newWords.size()) >= double(d.garbageMinNewShare) * double(contentWords)) {
      for (size_t i = most; i < newWords.size(); ++i) {
        document.remove_term(newWords[i]);
      }
      std::lock_guard<std::mutex> lock(shard.queueMutex);
      shard.noteId = job.id;
      shard.note = "garbage filter: " + std::to_string(newWords.size() - most) + " of " +
                   std::to_string(newWords.size()) + " new content words were not indexed";
    }
  }
  const std::string stored =
      d.EncodeStoredFields(job.id, job.fields.data(), job.compress, tools.cctx.get());
  document.set_data(stored);
  if (!job.keyTerm.empty()) {
    document.add_term(job.keyTerm, 0);
    document.add_value(kestrun::kSlotDocData, job.recordValue);
  }
  d.storedContentsSize += int64_t(stored.size());
  return document;
}

}  // namespace

void Kestrun::Impl::CarryOut(kestrun::Shard& shard, kestrun::WriteJob& job,
                             kestrun::WriterTools& tools) {
  Xapian::WritableDatabase& db = *shard.db;
  const Xapian::docid local = LocalDocid(job.id);
  switch (job.kind) {
    case kestrun::WriteJob::Kind::kAdd: {
      // The texts and the record in one write: a crash keeps both or neither.
      db.replace_document(local, MakeDocument(*this, shard, job, tools));
      break;
    }
    case kestrun::WriteJob::Kind::kSetDocData: {
      Xapian::Document document = db.get_document(local);
      std::vector<std::string> oldKeys;
      auto it = document.termlist_begin();
      it.skip_to(kestrun::kKeyPrefix);
      for (; it != document.termlist_end() && (*it).compare(0, 1, kestrun::kKeyPrefix) == 0; ++it) {
        oldKeys.push_back(*it);
      }
      for (const std::string& term : oldKeys) {
        document.remove_term(term);
      }
      document.add_term(job.keyTerm, 0);
      document.add_value(kestrun::kSlotDocData, job.recordValue);
      db.replace_document(local, document);
      break;
    }
    case kestrun::WriteJob::Kind::kObsolete: {
      const int64_t storedBytes = int64_t(db.get_document(local).get_data().size());
      Xapian::Document marker;
      marker.add_term(kestrun::kObsoleteTerm, 0);
      db.replace_document(local, marker);
      storedContentsSize -= storedBytes;
      break;
    }
    case kestrun::WriteJob::Kind::kCommit: {
      if (beforeShardCommit) {
        beforeShardCommit(shard.number);
      }
      // A failed commit_transaction has ended the transaction; what it could not write may
      // still sit in the database object, and CancelChanges must not let that through.
      shard.inTransaction = false;
      db.commit_transaction();
      {
        std::lock_guard<std::mutex> lock(shard.queueMutex);
        shard.committed = true;
      }
      if (afterShardCommit) {
        afterShardCommit(shard.number);
      }
      break;
    }
  }
}

// ---------------------------------------------------------------- documents

int32_t Kestrun::AddDocument(const char16_t* const texts[kFieldCount],
                             const int32_t lengths[kFieldCount], int32_t withPositions,
                             int32_t compression, int32_t partGap, int32_t language,
                             const void* docData, KestrunProgress* /*progress*/,
                             int32_t docDataLength) {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireWritable(when::kAdd);
  d.lastProblem.clear();
  auto refuse = [&d](const std::string& why) {
    d.lastProblem = why;
    return int32_t(-1);
  };
  if (texts == nullptr || lengths == nullptr) {
    return refuse("no field texts were given");
  }
  for (int32_t i = 0; i < kFieldCount; ++i) {
    if (lengths[i] < 0 || (texts[i] == nullptr && lengths[i] != 0)) {
      return refuse("field " + std::to_string(i) + " has a negative length or no text");
    }
  }
  if ((withPositions != 0 && withPositions != 1) ||
      (compression != kCompressionNone && compression != kCompressionZstd) || partGap < 0) {
    return refuse("unknown options (positions " + std::to_string(withPositions) + ", compression " +
                  std::to_string(compression) + ", gap " + std::to_string(partGap) + ")");
  }
  if (language != -1) {
    return refuse("language " + std::to_string(language) +
                  " is not supported; words are indexed unstemmed (-1)");
  }
  if (docDataLength < 0 || (docData == nullptr && docDataLength != 0)) {
    return refuse("the document data has a negative length or no bytes");
  }
  if (d.nextId > INT32_MAX) {
    return refuse(
        "the index has used every document id; compacting does not free them, "
        "rebuild the index");
  }
  const int32_t id = int32_t(d.nextId);

  // The job carries copies: the caller's texts are free again when this returns.
  kestrun::WriteJob job;
  job.kind = kestrun::WriteJob::Kind::kAdd;
  job.id = id;
  job.fields.resize(kFieldCount);
  for (int32_t i = 0; i < kFieldCount; ++i) {
    if (lengths[i] > 0) {
      job.fields[size_t(i)].assign(texts[i], size_t(lengths[i]));
    }
  }
  job.withPositions = withPositions == 1;
  job.compress = compression == kCompressionZstd;
  job.partGap = partGap;
  try {
    if (d.garbageMaxNewWords > 0) {
      const int64_t documents = int64_t(d.Committed().get_doccount()) + d.batchAdded;
      job.garbageFilter = documents >= d.garbageFilterMinDocuments;
    }
    if (docData != nullptr && docDataLength > 0) {
      const std::string record(static_cast<const char*>(docData), size_t(docDataLength));
      std::string key;
      d.KeyOf(record.data(), docDataLength, key);
      job.keyTerm = d.KeyTermOf(key);
      job.recordValue = d.cipher ? d.SealFor(kestrun::kContextDocData, id, record) : record;
    }
    d.BeginChanges();
    d.NoteInOverlay(id, true, job.keyTerm, job.recordValue);
    d.nextId = int64_t(id) + 1;
    ++d.batchAdded;
    d.lastAddedId = id;
    d.distinctWordsStale = true;
    d.Enqueue(d.ShardOf(id), std::move(job));
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kAdd, "adding a document failed");
  }
  return id;
}

std::string Kestrun::GetLastProblem() const {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  if (!d.lastProblem.empty() || d.lastAddedId == 0 || d.shards.empty()) {
    return d.lastProblem;
  }
  // What the garbage filter left out of the last document is known once its writer is done.
  d.WaitForWriters(true);
  kestrun::Shard& shard = d.ShardOf(d.lastAddedId);
  std::lock_guard<std::mutex> queue(shard.queueMutex);
  return shard.noteId == d.lastAddedId ? shard.note : std::string();
}

namespace {

// Makes an active document obsolete; false when it was not active.
bool Obsolete(Kestrun::Impl& d, int32_t id) {
  if (!d.ActiveRecordValue(id, nullptr)) {
    return false;
  }
  const std::string rawPath = d.RawFilePath(id);
  int64_t rawBytes = 0;
  if (KsFileExists(rawPath)) {
    rawBytes = int64_t(KsFileSize(rawPath));
  }
  d.BeginChanges();
  if (rawBytes > 0) {
    try {
      d.NoteRawBatch();
    } catch (const HierarchicalException& e) {
      // Without the note a crash between two shards' commits may leave this copy behind:
      // disk space only, its id is never used again.
      d.lastProblem = "the batch's raw copies could not be noted: " + std::string(e.what());
    }
    d.storedRawSize -= rawBytes;
    d.rawToDelete.push_back({id, rawBytes});
  }
  kestrun::WriteJob job;
  job.kind = kestrun::WriteJob::Kind::kObsolete;
  job.id = id;
  d.NoteInOverlay(id, false, {}, {});
  ++d.batchObsoleted;
  d.distinctWordsStale = true;
  d.Enqueue(d.ShardOf(id), std::move(job));
  return true;
}

}  // namespace

bool Kestrun::RemoveDocument(int32_t id) {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireWritable(when::kRemove);
  try {
    return Obsolete(*mImpl, id);
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kRemove, "removing document " + std::to_string(id) + " failed");
  }
}

void Kestrun::RemoveDocuments(const std::vector<int32_t>& ids) {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireWritable(when::kRemove);
  try {
    for (int32_t id : ids) {
      Obsolete(*mImpl, id);
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kRemove, "removing documents failed");
  }
}

void Kestrun::KeepOnlyDocuments(const std::vector<int32_t>& ids) {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireWritable(when::kRemove);
  std::vector<int32_t> keep(ids);
  if (!std::is_sorted(keep.begin(), keep.end())) {
    std::sort(keep.begin(), keep.end());
  }
  try {
    std::vector<int32_t> remove;
    auto kept = keep.begin();
    kestrun::ForEachActiveDocument(d.Db(), [&](Xapian::docid docid) {
      while (kept != keep.end() && int64_t(*kept) < int64_t(docid)) {
        ++kept;
      }
      if (kept == keep.end() || int64_t(*kept) != int64_t(docid)) {
        remove.push_back(int32_t(docid));
      }
    });
    for (int32_t id : remove) {
      Obsolete(d, id);
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kRemove, "removing the documents not kept failed");
  }
}

void Kestrun::GetDeletedDocuments(std::vector<int32_t>& ids) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kRemove);
  ids.clear();
  try {
    Xapian::Database& db = mImpl->Db();
    for (auto it = db.postlist_begin(kestrun::kObsoleteTerm);
         it != db.postlist_end(kestrun::kObsoleteTerm); ++it) {
      ids.push_back(int32_t(*it));
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kRemove, "listing the obsolete documents failed");
  }
}

bool Kestrun::DocumentExists(int32_t id) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kDocData);
  try {
    return mImpl->ActiveRecordValue(id, nullptr);
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kDocData, "reading document " + std::to_string(id) + " failed");
  }
}

void Kestrun::SetDocData(int32_t id, const void* data, int32_t length) {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireWritable(when::kDocData);
  if (length < 0 || (data == nullptr && length != 0)) {
    Impl::Throw(kKestInvalidArgument, when::kDocData, length,
                "document data wants its bytes and a length of 0 or more");
  }
  try {
    if (!d.ActiveRecordValue(id, nullptr)) {
      Impl::Throw(kKestNoSuchDocument, when::kDocData, id, "no document " + std::to_string(id));
    }
    const std::string record(static_cast<const char*>(data), size_t(length));
    std::string key;
    d.KeyOf(record.data(), length, key);
    kestrun::WriteJob job;
    job.kind = kestrun::WriteJob::Kind::kSetDocData;
    job.id = id;
    job.keyTerm = d.KeyTermOf(key);
    job.recordValue = d.cipher ? d.SealFor(kestrun::kContextDocData, id, record) : record;
    d.BeginChanges();
    d.NoteInOverlay(id, true, job.keyTerm, job.recordValue);
    d.Enqueue(d.ShardOf(id), std::move(job));
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kDocData,
                      "storing the data of document " + std::to_string(id) + " failed");
  }
}

namespace {

// The DocData of an active document; kKestNoSuchDocument for any other id.
std::string ActiveDocData(const Kestrun::Impl& d, int32_t id) {
  try {
    std::string stored;
    if (!d.ActiveRecordValue(id, &stored)) {
      Kestrun::Impl::Throw(Kestrun::kKestNoSuchDocument, when::kDocData, id,
                           "no document " + std::to_string(id));
    }
    return d.DocDataOf(stored, id);
  } catch (const Xapian::Error& e) {
    Kestrun::Impl::ThrowXapian(e, when::kDocData,
                               "reading the data of document " + std::to_string(id) + " failed");
  }
}

}  // namespace

int32_t Kestrun::GetDocDataLength(int32_t id) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kDocData);
  return int32_t(ActiveDocData(*mImpl, id).size());
}

int32_t Kestrun::GetDocData(int32_t id, void* buffer, int32_t length) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kDocData);
  const std::string record = ActiveDocData(*mImpl, id);
  if (length < 0 || size_t(length) < record.size() || (buffer == nullptr && !record.empty())) {
    Impl::Throw(kKestBufferTooSmall, when::kDocData, int32_t(record.size()),
                "the data of document " + std::to_string(id) + " has " +
                    std::to_string(record.size()) + " bytes");
  }
  if (!record.empty()) {
    std::memcpy(buffer, record.data(), record.size());
  }
  return int32_t(record.size());
}

namespace {

// The candidates of an exact key term without waiting for the writers: the last commit's
// documents filed under it that the batch left alone, and the batch's own, ascending.
// Each with its slot 0 as stored.
std::map<int32_t, std::string> ExactCandidates(const Kestrun::Impl& d, const std::string& term) {
  std::map<int32_t, std::string> candidates;
  // The term's documents in db, whose docids idOf turns into ids.
  const auto collect = [&](Xapian::Database& db, const auto& idOf) {
    for (auto it = db.postlist_begin(term); it != db.postlist_end(term); ++it) {
      const int32_t id = idOf(*it);
      if (d.overlay.find(id) == d.overlay.end()) {
        candidates[id] = db.get_document(*it).get_value(kestrun::kSlotDocData);
      }
    }
  };
  const size_t count = d.committedShards.size();
  if (d.writable && count > 1 && count <= kestrun::KeyShards::kMaxShards) {
    // Only the shards where the key may be filed are asked.
    if (!d.keyShards.Built()) {
      d.keyShards.Build(d.committedShards, kestrun::kKeyPrefix);
      for (const auto& [filed, ids] : d.overlayKeys) {
        for (const int32_t id : ids) d.keyShards.Note(filed, size_t(id - 1) % count);
      }
    }
    const uint32_t bits = d.keyShards.ShardsOf(term);
    for (size_t k = 0; k < count; ++k) {
      if (((bits >> k) & 1) == 0) continue;
      collect(d.committedShards[k], [&](Xapian::docid local) { return d.IdOf(int32_t(k), local); });
    }
  } else {
    collect(d.Committed(), [](Xapian::docid docid) { return int32_t(docid); });
  }
  const auto filed = d.overlayKeys.find(term);
  if (filed != d.overlayKeys.end()) {
    for (const int32_t id : filed->second) {
      candidates[id] = d.overlay.at(id).recordValue;
    }
  }
  return candidates;
}

// The candidates of a key prefix (or, encrypted, of any key), from the whole index.
std::map<int32_t, std::string> PrefixCandidates(const Kestrun::Impl& d,
                                                const std::string& keyText) {
  Xapian::Database& db = d.Db();
  std::set<Xapian::docid> docids;
  if (d.cipher) {
    // Digests keep no order of their keys: every active document is a candidate.
    kestrun::ForEachActiveDocument(db, [&docids](Xapian::docid docid) { docids.insert(docid); });
  } else {
    const std::string head =
        kestrun::kKeyPrefix + keyText.substr(0, std::min(keyText.size(), kestrun::kKeyHeadBytes));
    for (auto t = db.allterms_begin(head); t != db.allterms_end(head); ++t) {
      for (auto it = db.postlist_begin(*t); it != db.postlist_end(*t); ++it) {
        docids.insert(*it);
      }
    }
  }
  std::map<int32_t, std::string> candidates;
  for (const Xapian::docid docid : docids) {
    candidates[int32_t(docid)] = db.get_document(docid).get_value(kestrun::kSlotDocData);
  }
  return candidates;
}

// Candidates for a key record confirmed by the comparator, ascending; stops after the
// first when firstOnly.
std::vector<int32_t> FindMatches(const Kestrun::Impl& d, const void* key, int32_t keyLength,
                                 int32_t options, bool firstOnly) {
  if (keyLength < 0 || (key == nullptr && keyLength != 0)) {
    Kestrun::Impl::Throw(Kestrun::kKestInvalidArgument, kestrun::when::kFind, keyLength,
                         "a key record wants its bytes and a length of 0 or more");
  }
  std::string keyText;
  const auto match = d.KeyOf(key, keyLength, keyText);
  std::map<int32_t, std::string> candidates;
  bool exactTerms = false;
  if (match == KestrunDocDataComparator::KeyMatch::kExact) {
    // A raw key term proves equality of the keys; a hashed one does not.
    exactTerms = keyText.size() <= kestrun::kMaxRawKeyBytes && !d.cipher;
    candidates = ExactCandidates(d, d.KeyTermOf(keyText));
  } else {
    candidates = PrefixCandidates(d, keyText);
  }
  std::vector<int32_t> found;
  const bool confirm = (options & Kestrun::kFindConfirmAlways) != 0 || !exactTerms;
  for (const auto& [id, stored] : candidates) {
    if (confirm) {
      if (stored.empty()) {
        continue;  // no record yet, so no key to match
      }
      const std::string record = d.DocDataOf(stored, id);
      if (d.comparator->CompareDocData(d.self, key, keyLength, record.data(),
                                       int32_t(record.size())) != 0) {
        continue;
      }
    }
    found.push_back(id);
    if (firstOnly) {
      break;
    }
  }
  return found;
}

}  // namespace

bool Kestrun::FindDocument(int32_t& id, const void* key, int32_t keyLength, int32_t options) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kFind);
  try {
    const std::vector<int32_t> found = FindMatches(*mImpl, key, keyLength, options, true);
    if (found.empty()) {
      id = -1;
      return false;
    }
    id = found.front();
    return true;
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kFind, "finding a document failed");
  }
}

void Kestrun::FindDocuments(std::vector<int32_t>& ids, const void* key, int32_t keyLength,
                            int32_t options) const {
  StMutexLocker lock(&mImpl->mutex);
  mImpl->RequireOpen(when::kFind);
  try {
    const std::vector<int32_t> found = FindMatches(*mImpl, key, keyLength, options, false);
    ids.insert(ids.end(), found.begin(), found.end());
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kFind, "finding documents failed");
  }
}
