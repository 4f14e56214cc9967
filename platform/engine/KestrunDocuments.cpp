// Documents of an index: adding, removing and keeping only some, their DocData records,
// the key terms they are filed under and finding them by key.
#include "engine/Kestrun.h"

#include <algorithm>
#include <cstring>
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

  std::u16string fields[kFieldCount];
  for (int32_t i = 0; i < kFieldCount; ++i) {
    if (lengths[i] > 0) {
      fields[i].assign(texts[i], size_t(lengths[i]));
    }
  }

  try {
    Xapian::Document document;
    Xapian::TermGenerator generator;
    generator.set_document(document);
    generator.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
    generator.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
    generator.set_max_word_length(unsigned(d.maxWordLength));
    const std::u16string separator(kFieldPartSeparator);
    for (int32_t i = 0; i < kFieldCount; ++i) {
      size_t start = 0;
      bool first = true;
      while (start <= fields[i].size()) {
        size_t end = fields[i].find(separator, start);
        if (end == std::u16string::npos) {
          end = fields[i].size();
        }
        if (!first) {
          generator.increase_termpos(Xapian::termpos(partGap));
        }
        first = false;
        if (end > start) {
          // In NFC, as queries are cut, so that a decomposed and a composed spelling meet.
          const std::string part =
              KsUTF16ToUTF8(kestrun::ToNFC(fields[i].substr(start, end - start)));
          if (withPositions == 1) {
            generator.index_text(part, 1, kestrun::kFieldPrefixes[i]);
          } else {
            generator.index_text_without_positions(part, 1, kestrun::kFieldPrefixes[i]);
          }
        }
        start = end + separator.size();
      }
    }

    if (d.garbageMaxNewWords > 0 &&
        int64_t(d.writer->get_doccount()) >= d.garbageFilterMinDocuments) {
      // New words of the content only: a junk file floods the term table through its
      // content, while names and metadata are short and always worth finding.
      const std::string prefix = kestrun::kFieldPrefixes[kFieldContent];
      std::vector<std::string> newWords;
      size_t contentWords = 0;
      for (auto it = document.termlist_begin(); it != document.termlist_end(); ++it) {
        const std::string term = *it;
        if (term.compare(0, prefix.size(), prefix) != 0) {
          continue;
        }
        ++contentWords;
        if (!d.writer->term_exists(term)) {
          newWords.push_back(term);
        }
      }
      if (newWords.size() > size_t(d.garbageMaxNewWords) &&
          double(newWords.size()) >= double(d.garbageMinNewShare) * double(contentWords)) {
        for (size_t i = size_t(d.garbageMaxNewWords); i < newWords.size(); ++i) {
          document.remove_term(newWords[i]);
        }
        d.lastProblem =
            "garbage filter: " + std::to_string(newWords.size() - size_t(d.garbageMaxNewWords)) +
            " of " + std::to_string(newWords.size()) + " new content words were not indexed";
      }
    }

    const std::string stored = d.EncodeStoredFields(id, fields, compression == kCompressionZstd);
    document.set_data(stored);
    if (docData != nullptr && docDataLength > 0) {
      std::string record(static_cast<const char*>(docData), size_t(docDataLength));
      std::string key;
      d.KeyOf(record.data(), docDataLength, key);
      document.add_term(d.KeyTermOf(key), 0);
      document.add_value(kestrun::kSlotDocData,
                         d.cipher ? d.SealFor(kestrun::kContextDocData, id, record) : record);
    }
    d.BeginChanges();
    d.writer->replace_document(Xapian::docid(id), document);
    d.nextId = int64_t(id) + 1;
    d.storedContentsSize += int64_t(stored.size());
    d.distinctWordsStale = true;
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kAdd, "adding a document failed");
  }
  return id;
}

std::string Kestrun::GetLastProblem() const {
  StMutexLocker lock(&mImpl->mutex);
  return mImpl->lastProblem;
}

namespace {

// Makes an active document obsolete; false when it was not active.
bool Obsolete(Kestrun::Impl& d, int32_t id) {
  Xapian::Document document;
  if (!d.GetActiveDocument(id, document)) {
    return false;
  }
  const int64_t storedBytes = int64_t(document.get_data().size());
  const std::string rawPath = d.RawFilePath(id);
  int64_t rawBytes = 0;
  if (KsFileExists(rawPath)) {
    rawBytes = int64_t(KsFileSize(rawPath));
  }
  Xapian::Document marker;
  marker.add_term(kestrun::kObsoleteTerm, 0);
  d.BeginChanges();
  d.writer->replace_document(Xapian::docid(id), marker);
  d.storedContentsSize -= storedBytes;
  if (rawBytes > 0) {
    d.storedRawSize -= rawBytes;
    d.rawToDelete.push_back({id, rawBytes});
  }
  d.distinctWordsStale = true;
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
    Xapian::Document document;
    return mImpl->GetActiveDocument(id, document);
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
    Xapian::Document document;
    if (!d.GetActiveDocument(id, document)) {
      Impl::Throw(kKestNoSuchDocument, when::kDocData, id, "no document " + std::to_string(id));
    }
    std::string record(static_cast<const char*>(data), size_t(length));
    std::string key;
    d.KeyOf(record.data(), length, key);
    std::vector<std::string> oldKeys;
    auto it = document.termlist_begin();
    it.skip_to(kestrun::kKeyPrefix);
    for (; it != document.termlist_end() && (*it).compare(0, 1, kestrun::kKeyPrefix) == 0; ++it) {
      oldKeys.push_back(*it);
    }
    for (const std::string& term : oldKeys) {
      document.remove_term(term);
    }
    document.add_term(d.KeyTermOf(key), 0);
    document.add_value(kestrun::kSlotDocData,
                       d.cipher ? d.SealFor(kestrun::kContextDocData, id, record) : record);
    d.BeginChanges();
    d.writer->replace_document(Xapian::docid(id), document);
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kDocData,
                      "storing the data of document " + std::to_string(id) + " failed");
  }
}

namespace {

// The DocData of an active document; kKestNoSuchDocument for any other id.
std::string ActiveDocData(const Kestrun::Impl& d, int32_t id) {
  try {
    Xapian::Document document;
    if (!d.GetActiveDocument(id, document)) {
      Kestrun::Impl::Throw(Kestrun::kKestNoSuchDocument, when::kDocData, id,
                           "no document " + std::to_string(id));
    }
    return d.ReadDocData(document, id);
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
  Xapian::Database& db = d.Db();
  std::set<Xapian::docid> candidates;
  bool exactTerms = false;
  if (match == KestrunDocDataComparator::KeyMatch::kExact) {
    const std::string term = d.KeyTermOf(keyText);
    // A raw key term proves equality of the keys; a hashed one does not.
    exactTerms = keyText.size() <= kestrun::kMaxRawKeyBytes && !d.cipher;
    for (auto it = db.postlist_begin(term); it != db.postlist_end(term); ++it) {
      candidates.insert(*it);
    }
  } else if (d.cipher) {
    // Digests keep no order of their keys: every active document is a candidate.
    kestrun::ForEachActiveDocument(
        db, [&candidates](Xapian::docid docid) { candidates.insert(docid); });
  } else {
    const std::string head =
        kestrun::kKeyPrefix + keyText.substr(0, std::min(keyText.size(), kestrun::kKeyHeadBytes));
    for (auto t = db.allterms_begin(head); t != db.allterms_end(head); ++t) {
      for (auto it = db.postlist_begin(*t); it != db.postlist_end(*t); ++it) {
        candidates.insert(*it);
      }
    }
  }
  std::vector<int32_t> found;
  const bool confirm = (options & Kestrun::kFindConfirmAlways) != 0 || !exactTerms;
  for (Xapian::docid docid : candidates) {
    const int32_t id = int32_t(docid);
    if (confirm) {
      Xapian::Document document = db.get_document(docid);
      if (document.get_value(kestrun::kSlotDocData).empty()) {
        continue;  // no record yet, so no key to match
      }
      const std::string record = d.ReadDocData(document, id);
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
