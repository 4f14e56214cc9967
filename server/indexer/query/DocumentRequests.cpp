// The document requests of a search client: the data, excerpts, Spotlight attributes and
// contents of documents it found, by the ids of its search's reply.
//
// Every reply holds one "Document" per requested id, in request order, within the caps of
// the search's reply (Indexer::mMaxReplyDocuments, mMaxReplyBytes): a client may list ids
// by the million in one message, and a reply that passed the message limit could not be
// sent at all. The engine is asked for a few ids at a time, so that the texts of ids the
// reply has no room for are never read.
//
// The two requests that pair ids with paths ("GetDocMultipleExcerpts",
// "GetMultipleDocsContent") first bring stale ids up to date: a file re-indexed since the
// search has a new id, and its old one would give nothing (ids are never reused).
//
// Threads: the indexer thread.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "indexer/query/QueryProtocol.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;
namespace Q = KestrunQueryProtocol;

// How many ids one engine call is given.
constexpr size_t kIdsPerEngineCall = 64;

// The bytes node adds to a message as a child: its compact text, without the line feed
// that ends a top-level element.
int64_t NestedBytes(mxml_node_t* node) {
  const std::string text = X::SaveCompactText(node);
  return int64_t(text.size()) - (!text.empty() && text.back() == '\n' ? 1 : 0);
}

// A reply of "Document"s within the reply caps.
class DocumentsReply {
 public:
  DocumentsReply(const Indexer& indexer, const char* name, int32_t tag)
      : mRoot(X::AddElement(nullptr, Q::queryResult)),
        mMaxDocuments(indexer.mMaxReplyDocuments),
        mMaxBytes(indexer.mMaxReplyBytes) {
    mReply = X::AddElement(mRoot.get(), name);
    X::AddInt(mReply, Q::tag, tag);
    mBytes = NestedBytes(mReply);
  }

  // A new "Document" with its "ID", made apart from the reply; Add takes it.
  static XMLTree NewDocument(int32_t id) {
    XMLTree document(X::AddElement(nullptr, Q::document));
    X::AddInt(document.get(), Q::docsID, id);
    return document;
  }
  // Appends the document unless the reply is full (then it is dropped, and so is every
  // later one). The document is measured as the message will carry it.
  void Add(XMLTree document) {
    if (mTruncated) return;
    const int64_t bytes = NestedBytes(document.get());
    if (mDocuments >= mMaxDocuments || mBytes + bytes > mMaxBytes) {
      mTruncated = true;
      return;
    }
    X::AdoptElement(mReply, document.release());
    mBytes += bytes;
    ++mDocuments;
  }
  bool Full() const { return mTruncated; }
  // The ids the reply can hold at most: more are never looked at.
  size_t Servable(size_t requested) {
    if (requested > size_t(std::max(mMaxDocuments, 0))) {
      mOverCount = true;
      return size_t(std::max(mMaxDocuments, 0));
    }
    return requested;
  }
  XMLTree Finish() {
    if (mTruncated || mOverCount) X::AddBool(mReply, Q::resultsTruncated, true);
    return std::move(mRoot);
  }

 private:
  XMLTree mRoot;
  mxml_node_t* mReply = nullptr;
  int32_t mMaxDocuments;
  int64_t mMaxBytes;
  int64_t mBytes = 0;
  int32_t mDocuments = 0;
  bool mTruncated = false;
  bool mOverCount = false;
};

// Calls serve(first, count) for consecutive runs of at most kIdsPerEngineCall of the first
// total ids, until the reply is full.
template <typename Serve>
void InRuns(DocumentsReply& reply, size_t total, Serve serve) {
  for (size_t first = 0; first < total && !reply.Full(); first += kIdsPerEngineCall) {
    serve(first, std::min(kIdsPerEngineCall, total - first));
  }
}

std::vector<int32_t> Slice(const std::vector<int32_t>& ids, size_t first, size_t count) {
  return std::vector<int32_t>(ids.begin() + ptrdiff_t(first),
                              ids.begin() + ptrdiff_t(first + count));
}

// The same run of paths; a run past the last path is shorter or empty (ids without one).
std::vector<std::string> Slice(const std::vector<std::string>& paths, size_t first, size_t count) {
  if (first >= paths.size()) return {};
  const size_t end = std::min(paths.size(), first + count);
  return std::vector<std::string>(paths.begin() + ptrdiff_t(first), paths.begin() + ptrdiff_t(end));
}

// The "ID" children that read as integers, in document order.
std::vector<int32_t> ReadIds(mxml_node_t* element) {
  std::vector<int32_t> ids;
  for (mxml_node_t* child = X::GetElement(element, Q::docsID); child != nullptr;
       child = X::GetNextTwinElement(child)) {
    int32_t id = 0;
    if (X::GetInt(child, nullptr, id)) ids.push_back(id);
  }
  return ids;
}

// The pairs of a request that pairs ids with paths: the n-th "ID" child with the n-th "Path"
// child, whatever order the two kinds come in. An "ID" that does not read keeps its place and
// is left out with its path, so that every later id keeps its own path; a "Path" that does
// not read pairs as an empty one, which is no path. paths ends up shorter than ids only when
// the request has fewer paths than ids.
void ReadPairs(mxml_node_t* element, std::vector<int32_t>& ids, std::vector<std::string>& paths) {
  std::vector<std::optional<int32_t>> idSlots;
  std::vector<std::string> pathSlots;
  for (mxml_node_t* child = X::GetFirstChildElement(element); child != nullptr;
       child = X::GetNextSiblingElement(child)) {
    const std::string_view name = X::GetElementName(child);
    if (name == Q::docsID) {
      int32_t id = 0;
      idSlots.push_back(X::GetInt(child, nullptr, id) ? std::optional<int32_t>(id) : std::nullopt);
    } else if (name == Q::docsPath) {
      std::string path;
      if (!X::GetString(child, nullptr, path)) path.clear();
      pathSlots.push_back(std::move(path));
    }
  }
  for (size_t n = 0; n < idSlots.size(); ++n) {
    if (!idSlots[n]) continue;
    ids.push_back(*idSlots[n]);
    if (n < pathSlots.size()) paths.push_back(pathSlots[n]);
  }
}

std::vector<Kestrun::Query> EngineQueries(const Indexer& indexer,
                                          const std::vector<Indexer::Query>& queries) {
  std::vector<Kestrun::Query> engineQueries;
  int32_t error = 0;
  std::string logText;
  // A string that does not parse still gives the words that could be read: an excerpt of
  // them is better than none.
  indexer.BuildKSQuery(queries, engineQueries, error, logText);
  return engineQueries;
}

}  // namespace

bool Indexer::ServeDocumentRequest(std::string_view request, mxml_node_t* element, int32_t tag,
                                   KestrunCommandReceiver* receiver, uint64_t serial) {
  if (request == Q::getDocData) {
    GetDocsData(tag, ReadIds(element), receiver, serial);
    return true;
  }
  if (request == Q::getDocExcerpt) {
    std::vector<Query> queries;
    GetQuery(element, queries);
    bool orOperator = false;
    int32_t lengthInWords = 0;
    X::GetConditionalBool(element, Q::docsOrOperator, orOperator);
    X::GetConditionalInt(element, Q::docsExcerptsLengthInWords, lengthInWords);
    GetDocsExcerpt(tag, std::move(queries), orOperator, ReadIds(element), lengthInWords, receiver,
                   serial);
    return true;
  }
  if (request == Q::getDocMultipleExcerpts) {
    std::vector<Query> queries;
    GetQuery(element, queries);
    std::vector<int32_t> ids;
    std::vector<std::string> paths;
    ReadPairs(element, ids, paths);
    bool orOperator = false;
    int32_t lengthInWords = 0;
    int32_t maxPerDocument = 10;
    bool sortByRank = true;
    int32_t options = 0;
    X::GetConditionalBool(element, Q::docsOrOperator, orOperator);
    X::GetConditionalInt(element, Q::docsExcerptsLengthInWords, lengthInWords);
    X::GetInt(element, Q::docsMaxExcerptsPerDoc, maxPerDocument);
    X::GetBool(element, Q::docsSortExcerptsByRank, sortByRank);
    X::GetConditionalInt(element, Q::docsExcerptsOptions, options);
    GetDocsMultipleExcerpt(tag, std::move(queries), orOperator, ids, paths, lengthInWords,
                           maxPerDocument, sortByRank, options, receiver, serial);
    return true;
  }
  if (request == Q::getDocSpotlightAttributes) {
    GetDocsSpotlightAttributes(tag, ReadIds(element), receiver, serial);
    return true;
  }
  if (request == Q::getMultipleDocsContent) {
    std::vector<int32_t> ids;
    std::vector<std::string> paths;
    ReadPairs(element, ids, paths);
    GetMultipleDocsContent(tag, ids, paths, receiver, serial);
    return true;
  }
  return false;
}

void Indexer::GetDocsData(int32_t tag, const std::vector<int32_t>& ids,
                          KestrunCommandReceiver* receiver, uint64_t serial) {
  // The ids only, as the client sent them: the index is not read.
  DocumentsReply reply(*this, Q::documentsData, tag);
  const size_t total = reply.Servable(ids.size());
  for (size_t n = 0; n < total && !reply.Full(); ++n)
    reply.Add(DocumentsReply::NewDocument(ids[n]));
  SendReply(receiver, reply.Finish(), serial);
}

void Indexer::GetDocsExcerpt(int32_t tag, std::vector<Query> queries, bool orOperator,
                             const std::vector<int32_t>& ids, int32_t lengthInWords,
                             KestrunCommandReceiver* receiver, uint64_t serial) {
  if (mEngine == nullptr) {
    throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestNotOpen, 0, 0, "no index open");
  }
  const std::vector<Kestrun::Query> engineQueries = EngineQueries(*this, queries);
  DocumentsReply reply(*this, Q::documentsExcerpt, tag);
  InRuns(reply, reply.Servable(ids.size()), [&](size_t first, size_t count) {
    const std::vector<int32_t> run = Slice(ids, first, count);
    std::vector<std::u16string> excerpts;
    mEngine->GetExcerpts(engineQueries, orOperator, 0, run, lengthInWords, 5, 0, excerpts);
    for (size_t n = 0; n < run.size(); ++n) {
      XMLTree document = DocumentsReply::NewDocument(run[n]);
      X::AddString16(document.get(), Q::docsExcerpt,
                     n < excerpts.size() ? excerpts[n] : std::u16string());
      reply.Add(std::move(document));
    }
  });
  SendReply(receiver, reply.Finish(), serial);
}

void Indexer::GetDocsMultipleExcerpt(int32_t tag, std::vector<Query> queries, bool orOperator,
                                     const std::vector<int32_t>& ids,
                                     const std::vector<std::string>& paths, int32_t lengthInWords,
                                     int32_t maxPerDocument, bool sortByRank, int32_t options,
                                     KestrunCommandReceiver* receiver, uint64_t serial) {
  if (mEngine == nullptr) {
    throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestNotOpen, 0, 0, "no index open");
  }
  const std::vector<Kestrun::Query> engineQueries = EngineQueries(*this, queries);
  DocumentsReply reply(*this, Q::documentsMultipleExcerpts, tag);
  InRuns(reply, reply.Servable(ids.size()), [&](size_t first, size_t count) {
    const std::vector<int32_t> requested = Slice(ids, first, count);
    std::vector<int32_t> current = requested;
    GetUpdatedDocIDs(current, Slice(paths, first, count));
    std::vector<std::vector<std::u16string>> excerpts;
    mEngine->GetMultipleExcerpts(engineQueries, orOperator, 1, current, lengthInWords, 0.0f,
                                 maxPerDocument, 1, 1, sortByRank, options, excerpts);
    for (size_t n = 0; n < requested.size(); ++n) {
      XMLTree document = DocumentsReply::NewDocument(requested[n]);
      mxml_node_t* list = X::AddElement(document.get(), Q::docsExcerptList);
      if (n < excerpts.size()) {
        for (const std::u16string& excerpt : excerpts[n]) {
          X::AddString16(list, Q::docsExcerpt, excerpt);
        }
      }
      reply.Add(std::move(document));
    }
  });
  SendReply(receiver, reply.Finish(), serial);
}

void Indexer::GetDocsSpotlightAttributes(int32_t tag, const std::vector<int32_t>& ids,
                                         KestrunCommandReceiver* receiver, uint64_t serial) {
  if (mEngine == nullptr) {
    throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestNotOpen, 0, 0, "no index open");
  }
  DocumentsReply reply(*this, Q::documentsSpotlightAttributes, tag);
  InRuns(reply, reply.Servable(ids.size()), [&](size_t first, size_t count) {
    const std::vector<int32_t> run = Slice(ids, first, count);
    std::vector<std::u16string> texts;
    mEngine->GetFieldsForDocuments(run, texts, Kestrun::kFieldSpotlightAttributes,
                                   Kestrun::kFieldSpotlightAttributes);
    for (size_t n = 0; n < run.size(); ++n) {
      XMLTree document = DocumentsReply::NewDocument(run[n]);
      X::AddString16(document.get(), Q::docsSpotlightAttributes,
                     n < texts.size() ? texts[n] : std::u16string());
      reply.Add(std::move(document));
    }
  });
  SendReply(receiver, reply.Finish(), serial);
}

void Indexer::GetMultipleDocsContent(int32_t tag, const std::vector<int32_t>& ids,
                                     const std::vector<std::string>& paths,
                                     KestrunCommandReceiver* receiver, uint64_t serial) {
  if (mEngine == nullptr) {
    throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestNotOpen, 0, 0, "no index open");
  }
  DocumentsReply reply(*this, Q::multipleDocumentsContent, tag);
  InRuns(reply, reply.Servable(ids.size()), [&](size_t first, size_t count) {
    const std::vector<int32_t> requested = Slice(ids, first, count);
    std::vector<int32_t> current = requested;
    GetUpdatedDocIDs(current, Slice(paths, first, count));
    std::vector<std::u16string> texts;
    mEngine->GetFieldsForDocuments(current, texts, Kestrun::kFieldContent, Kestrun::kFieldContent);
    for (size_t n = 0; n < requested.size(); ++n) {
      XMLTree document = DocumentsReply::NewDocument(requested[n]);
      X::AddString16(document.get(), Q::docsContent,
                     n < texts.size() ? texts[n] : std::u16string());
      reply.Add(std::move(document));
    }
  });
  SendReply(receiver, reply.Finish(), serial);
}

void Indexer::GetUpdatedDocIDs(std::vector<int32_t>& ids, const std::vector<std::string>& paths) {
  if (mEngine == nullptr) {
    throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestNotOpen, 0, 0, "no index open");
  }
  for (size_t n = 0; n < ids.size(); ++n) {
    const bool exists = mEngine->DocumentExists(ids[n]);
    // No document has an empty path: an id without one can only be taken as it is.
    if (n >= paths.size() || paths[n].empty()) {
      if (!exists) ids[n] = -1;
      continue;
    }
    if (exists) {
      DocData stored;
      stored.bytes.resize(size_t(std::max(mEngine->GetDocDataLength(ids[n]), 0)));
      mEngine->GetDocData(ids[n], stored.bytes.data(), stored.Length());
      if (DecodeDocData(stored.Data(), stored.Length()).path == paths[n]) continue;
    }
    DocData key;
    AllocDocData(paths[n].c_str(), "", "", 0, 0, 0, 0, 0, 0, false, true, "", "", 0, "", key);
    int32_t found = -1;
    ids[n] = mEngine->FindDocument(found, key.Data(), key.Length(), Kestrun::kFindConfirmAlways)
                 ? found
                 : -1;
  }
}
