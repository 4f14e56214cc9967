// The "Search" request: the engine's search, the filter passes in their order, the reply
// with its caps, and the search's progress, time-out and abort.
//
// Threads: everything here runs on the indexer thread (the engine calls its callbacks back
// on the thread that searches). The asking connection's receiver thread reads the progress
// pair and writes the connection's abort (KestrunSearchControl, QueryReceiver.h); both are
// single atomic values. A receiver pointer is followed only under the listener's check,
// since its connection may end while the search runs.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerLogBits.h"
#include "indexer/query/QueryListener.h"
#include "indexer/query/QueryProtocol.h"
#include "indexer/query/QueryReceiver.h"
#include "indexer/query/QueryRequests.h"
#include "net/CSSLConnection.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;
namespace Q = KestrunQueryProtocol;

// Filter kinds: below 5 and from 100 on they read the document-data record only (cheap);
// 5 to 99 read the document's stored fields.
constexpr int32_t kFirstFieldFilterKind = 5;
constexpr int32_t kFirstRecordFilterKindAgain = 100;

XMLTree SearchErrorReply(int32_t tag, int32_t error) {
  XMLTree root(X::AddElement(nullptr, Q::queryResult));
  mxml_node_t* found = X::AddElement(root.get(), Q::foundDocuments);
  X::AddInt(found, Q::tag, tag);
  X::AddInt(found, Q::error, error);
  return root;
}

// The error a failure of the search is answered with: 3 for the engine's stopped or
// unusable search, 4 for its what 22, 5 for anything else.
int32_t SearchErrorFor(const HierarchicalException& failure) {
  if (failure.FirstIs(Kestrun::kKestClass, Kestrun::kKestSearchError)) return Q::searchErrorStopped;
  if (failure.FirstIs(Kestrun::kKestClass, 22)) return Q::searchErrorEngine;
  return Q::searchErrorOther;
}

// Whether path is the folder home or lies inside it. A byte prefix alone would give the
// documents of "/home/alice" to "/home/al".
bool IsAtOrInsideFolder(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty()) return false;
  if (home == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, home.size()) != home) return false;
  return path.size() == home.size() || path[home.size()] == '/';
}

double Seconds(int64_t microseconds) { return double(microseconds) / 1000000.0; }

// The engine's progress actions as "SearchProgressAction" reports them.
int32_t ReportedProgressAction(KestrunProgress::ProgressAction action) {
  switch (action) {
    case KestrunProgress::kFilteringWithCallback:
      return 2;
    case KestrunProgress::kFilteringByRegExp:
      return 3;
    case KestrunProgress::kFilteringByExactString:
      return 4;
    case KestrunProgress::kMakingExcerpts:
      return 5;
    default:
      return 1;
  }
}

}  // namespace

void Indexer::DoSearch(int32_t tag, const std::vector<Query>& queries, bool orOperator,
                       const std::vector<Filter>& filters, const std::string& pathRestriction,
                       int32_t maxResults, KestrunCommandReceiver* receiver, uint64_t serial) {
  // What the asking connection wants of its search, taken while it is known to exist.
  std::shared_ptr<KestrunSearchControl> control;
  bool binaryDates = false;
  if (!KsWithLiveReceiver(*this, receiver, serial, [&] {
        control = receiver->SearchControl();
        binaryDates = receiver->BinaryDates();
      })) {
    return;  // the connection has ended: nobody is left to answer
  }

  // The connection's abort is cleared before the search shows as running, so that a client
  // that has seen it running can stop it; one sent earlier stays without effect.
  control->abortRequested.store(false);
  control->abortTag.store(0);
  mSearch.control = control;
  mSearch.tag = tag;
  mSearch.running = true;
  mSearch.start = CDateTime::MonotonicMicroseconds();
  mSearch.progressValue.store(-1.0f);
  mSearch.progressAction.store(1);
  const int64_t t0 = mSearch.start;
  mFiltering.binaryDates = binaryDates;

  XMLTree reply;
  // However the search ends: the progress shows no search, the reply not sent is freed,
  // and nothing of this search stays for the next.
  struct End {
    Indexer& indexer;
    ~End() {
      indexer.mFiltering.pendingReply = nullptr;
      indexer.mFiltering.copy.clear();
      indexer.mFiltering.pathRestriction.clear();
      indexer.mSearch.control.reset();
      indexer.mSearch.running = false;
      indexer.mSearch.progressAction.store(0);
      indexer.mSearch.progressValue.store(-1.0f);
    }
  } end{*this};

  const bool timing = indexer_log::Enabled(mLog, indexer_log::kSearchTiming);
  try {
    std::vector<Kestrun::Query> engineQueries;
    int32_t error = 0;
    std::string logText;
    BuildKSQuery(queries, engineQueries, error, logText);
    if (mSettings.IndexedLocations.empty()) {
      SendReply(receiver, SearchErrorReply(tag, Q::searchErrorNoLocation), serial);
      return;
    }
    if (error != 0) {
      SendReply(receiver, SearchErrorReply(tag, Q::searchErrorUnparsable), serial);
      return;
    }
    if (mEngine == nullptr) {
      throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestNotOpen, 0, 0,
                                  "no index open");
    }

    mSearch.start = CDateTime::MonotonicMicroseconds();
    std::vector<Query> kept;
    mFiltering.copy.clear();
    CopyAndReorderFilters(filters, mFiltering.copy, queries, kept);
    engineQueries.clear();
    int32_t keptError = 0;
    // The log line names the queries searched: the first build's text would stand twice.
    logText.clear();
    BuildKSQuery(kept, engineQueries, keptError, logText);

    std::vector<Kestrun::SearchResult> results;
    bool ranked = true;
    bool excerpts = true;
    mEngine->SearchIndex(engineQueries, orOperator, 1, 0, this, results, ranked, excerpts);
    const int64_t searched = CDateTime::MonotonicMicroseconds();
    const long foundCount = long(results.size());
    // An unranked list has no best documents to keep: the maximum would cut it anywhere.
    const int32_t limit = ranked && maxResults > 0 ? maxResults : 0;
    mFiltering.orOperator = orOperator;
    mFiltering.pathRestriction = pathRestriction;
    mFiltering.filteredOutByPath = 0;
    bool mayContain = false;
    int64_t lowRelevance = 0;

    bool cheapFilters = !mFiltering.pathRestriction.empty();
    bool fieldFilters = false;
    for (const Filter& filter : mFiltering.copy) {
      if (filter.FilterKind >= kFirstFieldFilterKind &&
          filter.FilterKind < kFirstRecordFilterKindAgain) {
        fieldFilters = true;
      } else {
        cheapFilters = true;
      }
    }
    bool regExpWords = false;
    bool unanchoredWords = false;
    for (const Kestrun::Query& query : engineQueries) {
      for (const Kestrun::SearchWord& word : query.words) {
        if (!word.regExp.empty()) regExpWords = true;
        if (!word.unanchoredExactString.empty() && word.text.empty()) unanchoredWords = true;
      }
    }

    // The lines of the passes that ran, written once the search is done.
    // A filter pass also says how many documents its patterns could not decide within the
    // match limits (each rejected), when there were any.
    struct PassTiming {
      const char* format;
      double seconds;
      long retained;
      long rejected;
      long stopped;
    };
    std::vector<PassTiming> passes;
    mFiltering.stoppedMatches = 0;
    int32_t stoppedBefore = 0;
    auto timed = [&](const char* format, int64_t since, int32_t rejected) {
      passes.push_back(PassTiming{format, Seconds(CDateTime::MonotonicMicroseconds() - since),
                                  long(results.size()), long(rejected),
                                  long(mFiltering.stoppedMatches - stoppedBefore)});
      stoppedBefore = mFiltering.stoppedMatches;
    };

    if (regExpWords || unanchoredWords) {
      // The engine's pattern passes are the dear ones: they see only what the document
      // filters let through, and the filters are not applied again afterwards.
      if (cheapFilters || fieldFilters) {
        const int64_t started = CDateTime::MonotonicMicroseconds();
        int32_t rejected = 0;
        int32_t low = 0;
        mEngine->FilterWithCallback(results, this, 0, rejected, low, this);
        timed("prefiltering done in %f s; retained %ld items, %ld rejected\n", started, rejected);
        mFiltering.copy.clear();
        mayContain = !mFiltering.pathRestriction.empty() && mFiltering.filteredOutByPath > 0;
        mFiltering.pathRestriction.clear();
      }
      if (regExpWords) {
        const int64_t started = CDateTime::MonotonicMicroseconds();
        int32_t rejected = 0;
        int32_t low = 0;
        mEngine->FilterByRegExp(results, engineQueries, orOperator, unanchoredWords ? 0 : limit,
                                rejected, low, this);
        timed("regex filtering done in %f s; retained %ld items, %ld rejected\n", started,
              rejected);
        lowRelevance = low;
        if (low != 0) mayContain = true;
      }
      if (unanchoredWords) {
        const int64_t started = CDateTime::MonotonicMicroseconds();
        int32_t rejected = 0;
        int32_t low = 0;
        mEngine->FilterByUnanchoredExactString(results, engineQueries, orOperator, limit, rejected,
                                               low, this);
        timed("unanchored exact string filtering done in %f s; retained %ld items, %ld rejected\n",
              started, rejected);
        lowRelevance += low;
        if (low != 0) mayContain = true;
      }
    }

    // The final pass fills the reply through the filter callback (AddToPendingReply).
    reply.reset(X::AddElement(nullptr, Q::queryResult));
    mxml_node_t* found = X::AddElement(reply.get(), Q::foundDocuments);
    X::AddInt(found, Q::tag, tag);
    mxml_node_t* defaults = X::AddElement(found, Q::defaultData);
    X::AddString(defaults, Q::locationType, Q::locationTypeFiles);
    mReplyFill = ReplyFill();
    mReplyFill.bytes = int64_t(X::SaveCompactText(reply.get()).size());
    mFiltering.pendingReply = found;
    {
      const int64_t started = CDateTime::MonotonicMicroseconds();
      int32_t rejected = 0;
      int32_t low = 0;
      mEngine->FilterWithCallback(results, this, limit, rejected, low, this);
      mFiltering.pendingReply = nullptr;
      timed("filtering and docData extraction done in %f s; retained %ld items, %ld rejected\n",
            started, rejected);
      lowRelevance += low;
      if (low > 0 && (!mFiltering.pathRestriction.empty() || !mFiltering.copy.empty())) {
        mayContain = true;
      }
    }

    mSearch.progressAction.store(1);
    if (timing) {
      mLog->TimedLog("search done in %f s; found %ld items\n", Seconds(searched - mSearch.start),
                     foundCount);
      for (const PassTiming& pass : passes) {
        if (pass.stopped == 0) {
          mLog->TimedLog(pass.format, pass.seconds, pass.retained, pass.rejected);
          continue;
        }
        std::string format = pass.format;
        format.pop_back();  // the line feed
        format += " (%ld of them at the pattern match limits)\n";
        mLog->TimedLog(format.c_str(), pass.seconds, pass.retained, pass.rejected, pass.stopped);
      }
    }

    if (keptError != 0) {
      SendReply(receiver, SearchErrorReply(tag, Q::searchErrorUnparsable), serial);
      return;
    }

    const long retained = long(results.size());
    if (mLogQuery || indexer_log::Enabled(mLog, indexer_log::kQueries)) {
      std::string host;
      KsWithLiveReceiver(*this, receiver, serial, [&] {
        uint16_t port = 0;
        try {
          receiver->GetConnection()->GetPeerAddress(host, port);
        } catch (...) {
          host.clear();  // no address known: the line says so by an empty one
        }
      });
      if (mLog) {
        // "up to": the documents not examined may hold some that would not have passed.
        mLog->TimedLog("%ld %s %ld files found for %s from %s in %0.3f seconds\n", retained,
                       mayContain ? "of up to" : "of", long(retained + lowRelevance),
                       logText.c_str(), host.c_str(),
                       Seconds(CDateTime::MonotonicMicroseconds() - t0));
      }
    }

    if (!ranked) X::AddBool(found, Q::resultsAreRanked, false);
    if (!excerpts) X::AddBool(found, Q::excerptsCanBeRequested, false);
    if (lowRelevance > 0) {
      X::AddInt(found, Q::lowRelevanceDocumentsCount,
                int32_t(std::min<int64_t>(lowRelevance, INT32_MAX)));
    }
    X::AddConditionalBool(found, Q::mayContainNonMatchingItems, mayContain);
    if (mFiltering.filteredOutByPath > 0) {
      X::AddInt(found, Q::filteredOutByPathDocsCount, mFiltering.filteredOutByPath);
    }
    if (mReplyFill.truncated) X::AddBool(found, Q::resultsTruncated, true);
    SendReply(receiver, std::move(reply), serial);
  } catch (...) {
    const HierarchicalException failure = CurrentHierarchicalException();
    const int32_t error = SearchErrorFor(failure);
    if (error == Q::searchErrorOther) LogException(failure, "DoSearch");
    mFiltering.pendingReply = nullptr;
    reply.reset();
    try {
      SendReply(receiver, SearchErrorReply(tag, error), serial);
    } catch (...) {
      // No memory left for the error reply: the client gets none, as for an ended
      // connection; the indexer goes on.
    }
  }
}

void Indexer::PrepareResult(int32_t id, float rank, const void* record, uint32_t length,
                            mxml_node_t* parent) {
  mxml_node_t* document = X::AddElement(parent, Q::document);
  X::AddInt(document, Q::documentID, id);
  if (rank >= 0) X::AddFloat(document, Q::documentRank, rank);
  if (record == nullptr) return;

  // A length beyond what a record can have reads as the largest: the decoder still stops
  // at the record's own end. Every text of the view is NUL-terminated inside the record.
  const DocDataRecord::View view =
      DecodeDocData(record, length > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(length));
  X::AddString(document, Q::documentPath, view.path.data());
  if (!view.title.empty()) X::AddString(document, Q::documentTitle, view.title.data());
  if (!view.author.empty()) X::AddString(document, Q::documentAuthor, view.author.data());
  const int64_t modified = view.fourthDate != 0 ? view.fourthDate : view.modificationDate;
  if (mFiltering.binaryDates) {
    // The record's own unsigned 32-bit seconds (dates are kept from 1970 to 2106).
    X::AddUInt(document, Q::documentDateModified, uint32_t(modified));
    X::AddUInt(document, Q::documentDateCreated, uint32_t(view.creationDate));
  } else {
    X::AddDateTime(document, Q::documentDateModified, modified);
    X::AddDateTime(document, Q::documentDateCreated, view.creationDate);
  }
  if (!view.visible) X::AddBool(document, Q::documentVisible, false);
  X::AddString(document, Q::documentLanguage, view.language.data());
  X::AddString(document, Q::documentTags, view.tags.data());
  X::AddInt64(document, Q::documentSize, view.size);
  X::AddInt(document, Q::documentItemType, view.itemType);
  X::AddConditionalInt(document, Q::documentLabel, int32_t(view.label));
  if (!view.displayName.empty()) {
    X::AddString(document, Q::documentDisplayName, view.displayName.data());
  }
  if (IsAtOrInsideFolder(view.path, mHomePath)) {
    X::AddString(document, Q::documentAccount, Q::accountHome);
  }
}

void Indexer::AddToPendingReply(int32_t id, float rank, const void* record, int32_t length) {
  if (mFiltering.pendingReply == nullptr || mReplyFill.truncated) return;
  if (mReplyFill.documents >= mMaxReplyDocuments) {
    mReplyFill.truncated = true;
    return;
  }
  // The document is made apart and measured as the message will carry it: once the reply
  // would pass the message limit, it stops here rather than fail to be sent at all.
  XMLTree scratch(X::AddElement(nullptr, Q::foundDocuments));
  PrepareResult(id, rank, length > 0 ? record : nullptr, length > 0 ? uint32_t(length) : 0,
                scratch.get());
  mxml_node_t* document = X::GetFirstChildElement(scratch.get());
  const int64_t bytes = int64_t(X::SaveCompactText(document).size());
  if (mReplyFill.bytes + bytes > mMaxReplyBytes) {
    mReplyFill.truncated = true;
    return;
  }
  X::AdoptElement(mFiltering.pendingReply, X::DetachElement(document));
  mReplyFill.bytes += bytes;
  ++mReplyFill.documents;
}

bool Indexer::SearchProgress(ProgressAction action, float value) {
  mSearch.progressAction.store(ReportedProgressAction(action));
  mSearch.progressValue.store(value);
  const KestrunSearchControl* control = mSearch.control.get();
  if (!mSearch.running || control == nullptr) return true;
  const double timeout = control->timeoutSeconds.load();
  if (timeout > 0 &&
      double(CDateTime::MonotonicMicroseconds() - mSearch.start) > timeout * 1000000.0) {
    return false;
  }
  // The flag first: the receiver writes the tag before it, so a raised flag comes with its tag.
  if (control->abortRequested.load() && control->abortTag.load() == mSearch.tag) return false;
  return true;
}
