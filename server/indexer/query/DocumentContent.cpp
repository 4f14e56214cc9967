// The contents of one document for a search client ("GetDocContent"): from the fields the
// index stores, or, when the file changed since it was indexed or the index holds no text
// for it, after a fresh extraction whose result answers the client later
// (pipeline/ExtractionResults.cpp).
//
// A fresh extraction is only for a file this index covers: once its links are resolved, a
// regular file this process can read, inside an enabled indexed location, and not an
// ignored file. A file replaced by a link to elsewhere is answered from what the index
// stored, so a client is never handed the text of a file the index does not hold.
//
// Every request is answered exactly once: here at once, or by the result of the extraction
// it waits for: the text, or, when the extraction gives none (no extraction, a blacklisted
// file, a process about to end), the stored fields. A request whose answer cannot be
// built still gets "Tag", "Path" and an empty "Content".
//
// Threads: the indexer thread (the waiting requests are its own).
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "indexer/query/QueryProtocol.h"
#include "runtime/CLogFile.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;
namespace Q = KestrunQueryProtocol;

// The stored fields cannot be read: the engine's code for an unreadable stored record,
// and 22, which older engines gave for it.
bool StoredFieldsUnreadable(const HierarchicalException& failure) {
  return failure.FirstIs(Kestrun::kKestClass, Kestrun::kKestCorruptRecord) ||
         failure.FirstIs(Kestrun::kKestClass, 22);
}

// The parts of a document's record the answer needs; the texts are copies.
struct RecordFacts {
  std::string path;
  int64_t modified = 0;
  int64_t size = 0;
  std::string language;
  std::string displayName;
};

// Throws the engine's failures (an unknown id: "Kest" 4).
RecordFacts ReadRecord(const Indexer& indexer, int32_t id) {
  const int32_t length = indexer.mEngine->GetDocDataLength(id);
  std::string bytes(size_t(length > 0 ? length : 0), '\0');
  indexer.mEngine->GetDocData(id, bytes.data(), int32_t(bytes.size()));
  const char *path, *title, *author, *language, *tags, *displayName;
  int64_t created = 0, attributes = 0, fourth = 0;
  int32_t itemType = 0;
  bool contentFlag = false, visible = true;
  uint32_t label = 0;
  RecordFacts facts;
  indexer.ExtractDocData(bytes.data(), int32_t(bytes.size()), path, title, author, facts.modified,
                         created, attributes, fourth, facts.size, itemType, contentFlag, visible,
                         language, tags, label, displayName);
  facts.path = path != nullptr ? path : "";
  facts.language = language != nullptr ? language : "";
  facts.displayName = displayName != nullptr ? displayName : "";
  return facts;
}

const std::u16string& Field(const std::vector<std::u16string>& fields, int32_t field) {
  static const std::u16string kEmpty;
  return size_t(field) < fields.size() ? fields[size_t(field)] : kEmpty;
}

XMLTree MinimalReply(int32_t tag, const std::string& path) {
  XMLTree root(X::AddElement(nullptr, Q::queryResult));
  mxml_node_t* reply = X::AddElement(root.get(), Q::documentContent);
  X::AddInt(reply, Q::tag, tag);
  X::AddString(reply, Q::contentPath, path);
  X::AddString16(reply, Q::contentContent, std::u16string());
  return root;
}

XMLTree StoredFieldsReply(int32_t tag, const RecordFacts& record,
                          const std::vector<std::u16string>& fields) {
  XMLTree root(X::AddElement(nullptr, Q::queryResult));
  mxml_node_t* reply = X::AddElement(root.get(), Q::documentContent);
  X::AddInt(reply, Q::tag, tag);
  X::AddString(reply, Q::contentPath, record.path);
  X::AddString16(reply, Q::contentContent, Field(fields, Kestrun::kFieldContent));
  X::AddString16(reply, Q::contentTitle, Field(fields, Kestrun::kFieldTitle));
  X::AddString16(reply, Q::contentPeople, Field(fields, Kestrun::kFieldPeople));
  X::AddString16(reply, Q::contentKeywords, Field(fields, Kestrun::kFieldKeywords));
  X::AddString16(reply, Q::contentOtherMetadata, Field(fields, Kestrun::kFieldOtherMetadata));
  X::AddString16(reply, Q::contentSpotlightAttributes,
                 Field(fields, Kestrun::kFieldSpotlightAttributes));
  X::AddString(reply, Q::contentLanguage, record.language);
  X::AddString16(reply, Q::contentTags, Field(fields, Kestrun::kFieldTags));
  X::AddString(reply, Q::contentDisplayName, record.displayName);
  return root;
}

bool Listed(const std::vector<std::u16string>& list, const std::u16string& path) {
  for (const std::u16string& entry : list) {
    if (entry == path) return true;
  }
  return false;
}

// The texts that may be cut, in the order they are: the content is the one that grows.
constexpr const char* kCuttableTexts[] = {
    Q::contentContent,       Q::contentSpotlightAttributes,
    Q::contentOtherMetadata, Q::contentKeywords,
    Q::contentPeople,        Q::contentTags,
    Q::contentTitle,         Q::contentDisplayName,
};

// The bytes a UTF-16 unit takes at least in a message's text: its UTF-8 bytes (each half of
// a surrogate pair: two), as the markup characters every text escapes.
int64_t MessageBytes(char16_t unit) {
  if (unit == u'&') return 5;
  if (unit == u'<' || unit == u'>') return 4;
  if (unit < 0x80) return 1;
  if (unit < 0x800 || (unit >= 0xD800 && unit <= 0xDFFF)) return 2;
  return 3;
}

// At most six bytes of message per UTF-16 unit (an escaped quote), the markup aside.
constexpr int64_t kMaxBytesPerUnit = 6;
constexpr int64_t kMarkupBytes = 4096;

}  // namespace

void Indexer::FitContentReply(mxml_node_t* root) const {
  mxml_node_t* reply = X::GetElement(root, Q::documentContent);
  if (reply == nullptr) return;
  std::vector<std::u16string> texts(std::size(kCuttableTexts));
  int64_t bound = kMarkupBytes;
  for (size_t i = 0; i < texts.size(); ++i) {
    X::GetString16(reply, kCuttableTexts[i], texts[i]);
    bound += int64_t(texts[i].size()) * kMaxBytesPerUnit;
  }
  if (bound <= mMaxContentReplyBytes) return;  // fits whatever the texts hold
  int64_t size = int64_t(X::SaveCompactText(root).size());
  bool cut = false;
  for (size_t i = 0; i < texts.size() && size > mMaxContentReplyBytes; ++i) {
    std::u16string& text = texts[i];
    while (!text.empty() && size > mMaxContentReplyBytes) {
      // Enough units cut from the end for the excess (counted at their least), then
      // measured again.
      const int64_t excess = size - mMaxContentReplyBytes;
      size_t keep = text.size();
      for (int64_t removed = 0; keep > 0 && removed < excess; --keep) {
        removed += MessageBytes(text[keep - 1]);
      }
      // Never half a surrogate pair.
      if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
      text.resize(keep);
      X::SetString16(reply, kCuttableTexts[i], text);
      if (!cut) X::AddBool(reply, Q::contentTruncated, true);
      cut = true;
      size = int64_t(X::SaveCompactText(root).size());
    }
  }
}

bool Indexer::ServeDocumentContentRequest(std::string_view request, mxml_node_t* element,
                                          int32_t tag, KestrunCommandReceiver* receiver,
                                          uint64_t serial) {
  if (request != Q::getDocContent) return false;
  // Without a readable "ID" the request names no document: -1, which no document has.
  int32_t id = -1;
  if (!X::GetInt(element, Q::documentID, id)) id = -1;
  bool extractIfOutdated = true;
  bool skipMainContent = false;
  X::GetBool(element, Q::contentExtractIfOutdated, extractIfOutdated);
  X::GetBool(element, Q::contentSkipMainContent, skipMainContent);
  GetDocContent(tag, id, skipMainContent, extractIfOutdated, receiver, serial);
  return true;
}

bool Indexer::ExtractableForClient(const std::string& path) {
  std::string resolved;
  if (!KsResolvePath(path, resolved) || !KsIsReadableRegularFile(resolved)) return false;
  const std::u16string asked = KsUTF8ToUTF16(path);
  const std::u16string target = KsUTF8ToUTF16(resolved);
  for (const std::vector<std::u16string>* ignored :
       {&mSettings.IgnoredFiles, &mSettings.ManualIgnoredFiles}) {
    if (Listed(*ignored, asked) || Listed(*ignored, target)) return false;
  }
  // Without an extractor program every extraction would only fail after its time-out.
  const bool programUsable = mExtractors.programChecked
                                 ? mExtractors.programUsable
                                 : KsIsExecutableFile(KsUTF16ToUTF8(mExtractors.path));
  if (!programUsable) return false;
  for (const IndexedLocation& location : mSettings.IndexedLocations) {
    std::string folder;
    if (location.Enabled && KsResolvePath(KsUTF16ToUTF8(location.Path), folder) &&
        KsPathIsInside(resolved, folder)) {
      return true;
    }
  }
  return false;
}

void Indexer::GetDocContent(int32_t tag, int32_t id, bool skipMainContent, bool extractIfOutdated,
                            KestrunCommandReceiver* receiver, uint64_t serial) {
  std::string path;  // known once the record is read
  bool answered = false;
  try {
    const RecordFacts record = ReadRecord(*this, id);
    path = record.path;
    bool outdated = false;
    bool extractable = false;
    if (KsFileExists(path)) {
      try {
        outdated = extractIfOutdated && KsFileModificationTime(path) != record.modified;
        extractable = ExtractableForClient(path);
      } catch (const HierarchicalException&) {
        // A file whose date cannot be read cannot be extracted either: the stored fields.
        outdated = extractable = false;
      }
    }
    auto extract = [&] {
      SendExtractCommand(path, GetExtractionTimeout(record.size));
      ContentQuery waiting;
      waiting.receiver = receiver;
      waiting.receiverSerial = serial;
      waiting.tag = tag;
      waiting.path = path;
      waiting.skipMainContent = skipMainContent;
      mContentQueries.push_back(std::move(waiting));
      answered = true;  // by the extraction's result
    };
    if (extractable && outdated) return extract();

    std::vector<std::u16string> fields;
    try {
      mEngine->GetDocumentFields(id, fields, 0, -1, skipMainContent, 0.0f, 255);
    } catch (const HierarchicalException& failure) {
      if (!StoredFieldsUnreadable(failure)) throw;
      if (extractable) return extract();
      answered = true;
      SendReply(receiver, MinimalReply(tag, path), serial);
      return;
    }
    if (!skipMainContent && extractable && Field(fields, Kestrun::kFieldContent).empty()) {
      return extract();
    }
    answered = true;
    XMLTree reply = StoredFieldsReply(tag, record, fields);
    FitContentReply(reply.get());
    SendReply(receiver, std::move(reply), serial);
  } catch (const HierarchicalException& failure) {
    if (answered) throw;
    SendReply(receiver, MinimalReply(tag, path), serial);
    // A client asking for an id the index does not hold is no failure of the indexer's.
    if (failure.FirstIs(Kestrun::kKestClass, Kestrun::kKestNoSuchDocument)) return;
    throw;
  } catch (...) {
    if (!answered) SendReply(receiver, MinimalReply(tag, path), serial);
    throw;
  }
}

void Indexer::AnswerFromStoredFields(const ContentQuery& query) {
  XMLTree reply;
  try {
    Indexer::DocData key;
    AllocDocData(query.path.c_str(), "", "", 0, 0, 0, 0, 0, 0, false, true, "", "", 0, "", key);
    int32_t id = -1;
    if (mEngine != nullptr &&
        mEngine->FindDocument(id, key.Data(), key.Length(), Kestrun::kFindConfirmAlways)) {
      const RecordFacts record = ReadRecord(*this, id);
      std::vector<std::u16string> fields;
      mEngine->GetDocumentFields(id, fields, 0, -1, query.skipMainContent, 0.0f, 255);
      reply = StoredFieldsReply(query.tag, record, fields);
      FitContentReply(reply.get());
    }
  } catch (...) {
    // The client is answered all the same, with what is known.
    LogException(CurrentHierarchicalException(), "Indexer::AnswerFromStoredFields");
  }
  if (!reply) reply = MinimalReply(query.tag, query.path);
  SendReply(query.receiver, std::move(reply), query.receiverSerial);
}

bool Indexer::AnswerContentQueryFromStoredFields(const std::string& path) {
  for (auto query = mContentQueries.begin(); query != mContentQueries.end(); ++query) {
    if (query->path != path) continue;
    const ContentQuery waiting = std::move(*query);
    mContentQueries.erase(query);
    AnswerFromStoredFields(waiting);
    return true;
  }
  return false;
}

void Indexer::AnswerAllContentQueriesFromStoredFields() {
  std::vector<ContentQuery> waiting = std::move(mContentQueries);
  mContentQueries.clear();
  for (const ContentQuery& query : waiting) AnswerFromStoredFields(query);
}
