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

// One pass's timing line, written once the search is done.
struct PassTiming {
  const char* format;
  double seconds;
  long retained;
  long rejected;
  long stopped;  // documents whose filter patterns hit the match limits (each rejected)
};

// What the passes of one search share: the list they narrow in place, their bound, and
// what they report for the reply and the log.
struct SearchRun {
  explicit SearchRun(const std::vector<Kestrun::Query>& engineQueries) : queries(engineQueries) {}
  const std::vector<Kestrun::Query>& queries;
  bool orOperator = false;
  int32_t limit = 0;  // 0: none
  std::vector<Kestrun::SearchResult> results;
  bool ranked = true;
  bool excerpts = true;
  bool mayContain = false;
  int64_t lowRelevance = 0;
  std::vector<PassTiming> timings;
  int32_t stoppedBefore = 0;
};

// Notes the pass that began at since.
void Timed(Indexer& indexer, SearchRun& run, const char* format, int64_t since, int32_t rejected) {
  const int32_t stopped = indexer.mFiltering.stoppedMatches;
  run.timings.push_back(PassTiming{format, Seconds(CDateTime::MonotonicMicroseconds() - since),
                                   long(run.results.size()), long(rejected),
                                   long(stopped - run.stoppedBefore)});
  run.stoppedBefore = stopped;
}

// Which passes a search needs besides the final one.
struct NeededPasses {
  bool documentFilters = false;  // a path restriction or a filter of any kind
  bool regExpWords = false;
  bool unanchoredWords = false;
};

NeededPasses PassesFor(const Indexer& indexer, const std::vector<Kestrun::Query>& queries) {
  NeededPasses needed;
  needed.documentFilters =
      !indexer.mFiltering.pathRestriction.empty() || !indexer.mFiltering.copy.empty();
  for (const Kestrun::Query& query : queries) {
    for (const Kestrun::SearchWord& word : query.words) {
      if (!word.regExp.empty()) needed.regExpWords = true;
      if (!word.unanchoredExactString.empty() && word.text.empty()) needed.unanchoredWords = true;
    }
  }
  return needed;
}

// The engine's pattern passes are the dear ones: they see only what the document filters
// let through, and the filters are not applied again afterwards.
void RunPatternPasses(Indexer& indexer, Kestrun& engine, SearchRun& run,
                      const NeededPasses& needed) {
  int32_t rejected = 0;
  int32_t low = 0;
  if (needed.documentFilters) {
    const int64_t started = CDateTime::MonotonicMicroseconds();
    engine.FilterWithCallback(run.results, &indexer, 0, rejected, low, &indexer);
    Timed(indexer, run, "prefiltering done in %f s; retained %ld items, %ld rejected\n", started,
          rejected);
    indexer.mFiltering.copy.clear();
    run.mayContain =
        !indexer.mFiltering.pathRestriction.empty() && indexer.mFiltering.filteredOutByPath > 0;
    indexer.mFiltering.pathRestriction.clear();
  }
  if (needed.regExpWords) {
    const int64_t started = CDateTime::MonotonicMicroseconds();
    engine.FilterByRegExp(run.results, run.queries, run.orOperator,
                          needed.unanchoredWords ? 0 : run.limit, rejected, low, &indexer);
    Timed(indexer, run, "regex filtering done in %f s; retained %ld items, %ld rejected\n", started,
          rejected);
    run.lowRelevance = low;
    if (low != 0) run.mayContain = true;
  }
  if (needed.unanchoredWords) {
    const int64_t started = CDateTime::MonotonicMicroseconds();
    engine.FilterByUnanchoredExactString(run.results, run.queries, run.orOperator, run.limit,
                                         rejected, low, &indexer);
    Timed(indexer, run,
          "unanchored exact string filtering done in %f s; retained %ld items, %ld rejected\n",
          started, rejected);
    run.lowRelevance += low;
    if (low != 0) run.mayContain = true;
  }
}

void WriteTimingLines(CLogFile& log, const SearchRun& run, double searchSeconds, long foundCount) {
  log.TimedLog("search done in %f s; found %ld items\n", searchSeconds, foundCount);
  for (const PassTiming& pass : run.timings) {
    if (pass.stopped == 0) {
      log.TimedLog(pass.format, pass.seconds, pass.retained, pass.rejected);
      continue;
    }
    std::string format = pass.format;
    format.pop_back();  // the line feed
    format += " (%ld of them at the pattern match limits)\n";
    log.TimedLog(format.c_str(), pass.seconds, pass.retained, pass.rejected, pass.stopped);
  }
}

// The final pass: the filter callback adds each document it keeps to the pending reply.
void RunFinalPass(Indexer& indexer, Kestrun& engine, SearchRun& run, mxml_node_t* found) {
  indexer.mReplyFill = Indexer::ReplyFill();
  indexer.mReplyFill.bytes = int64_t(X::SaveCompactText(found).size());
  indexer.mFiltering.pendingReply = found;
  const int64_t started = CDateTime::MonotonicMicroseconds();
  int32_t rejected = 0;
  int32_t low = 0;
  engine.FilterWithCallback(run.results, &indexer, run.limit, rejected, low, &indexer);
  indexer.mFiltering.pendingReply = nullptr;
  Timed(indexer, run,
        "filtering and docData extraction done in %f s; retained %ld items, %ld rejected\n",
        started, rejected);
  run.lowRelevance += low;
  if (low > 0 &&
      (!indexer.mFiltering.pathRestriction.empty() || !indexer.mFiltering.copy.empty())) {
    run.mayContain = true;
  }
}

// The children that follow the documents, each only when it says something.
void CompleteReply(const Indexer& indexer, const SearchRun& run, mxml_node_t* found) {
  if (!run.ranked) X::AddBool(found, Q::resultsAreRanked, false);
  if (!run.excerpts) X::AddBool(found, Q::excerptsCanBeRequested, false);
  if (run.lowRelevance > 0) {
    X::AddInt(found, Q::lowRelevanceDocumentsCount,
              int32_t(std::min<int64_t>(run.lowRelevance, INT32_MAX)));
  }
  X::AddConditionalBool(found, Q::mayContainNonMatchingItems, run.mayContain);
  if (indexer.mFiltering.filteredOutByPath > 0) {
    X::AddInt(found, Q::filteredOutByPathDocsCount, indexer.mFiltering.filteredOutByPath);
  }
  if (indexer.mReplyFill.truncated) X::AddBool(found, Q::resultsTruncated, true);
}

// The asking client's address for the query log; empty once its connection has ended.
std::string PeerAddress(Indexer& indexer, KestrunCommandReceiver* receiver, uint64_t serial) {
  std::string host;
  KsWithLiveReceiver(indexer, receiver, serial, [&] {
    uint16_t port = 0;
    try {
      receiver->GetConnection()->GetPeerAddress(host, port);
    } catch (...) {
      host.clear();  // no address known: the line says so by an empty one
    }
  });
  return host;
}

// The search shows as running for the asking connection, with that connection's choices;
// false when the connection has ended (nobody is left to answer).
bool BeginSearch(Indexer& indexer, int32_t tag, KestrunCommandReceiver* receiver, uint64_t serial) {
  std::shared_ptr<KestrunSearchControl> control;
  bool binaryDates = false;
  if (!KsWithLiveReceiver(indexer, receiver, serial, [&] {
        control = receiver->SearchControl();
        binaryDates = receiver->BinaryDates();
      })) {
    return false;
  }
  // The connection's abort is cleared before the search shows as running, so that a client
  // that has seen it running can stop it; one sent earlier stays without effect.
  control->abortRequested.store(false);
  control->abortTag.store(0);
  Indexer::SearchState& search = indexer.mSearch;
  search.control = std::move(control);
  search.tag = tag;
  search.running = true;
  search.start = CDateTime::MonotonicMicroseconds();
  search.progressValue.store(-1.0f);
  search.progressAction.store(1);
  indexer.mFiltering.binaryDates = binaryDates;
  return true;
}

// However the search ends: the progress shows no search, and nothing of this search stays
// for the next.
class SearchEnd {
 public:
  explicit SearchEnd(Indexer& indexer) : mIndexer(indexer) {}
  ~SearchEnd() {
    mIndexer.mFiltering.pendingReply = nullptr;
    mIndexer.mFiltering.copy.clear();
    mIndexer.mFiltering.pathRestriction.clear();
    mIndexer.mSearch.control.reset();
    ShowNoSearch(mIndexer);
  }
  // Before the reply goes: a client that has its reply and asks for the progress at once
  // must not see the search as still running.
  static void ShowNoSearch(Indexer& indexer) {
    indexer.mSearch.running = false;
    indexer.mSearch.progressAction.store(0);
    indexer.mSearch.progressValue.store(-1.0f);
  }
  SearchEnd(const SearchEnd&) = delete;
  SearchEnd& operator=(const SearchEnd&) = delete;

 private:
  Indexer& mIndexer;
};

}  // namespace

void Indexer::DoSearch(int32_t tag, const std::vector<Query>& queries, bool orOperator,
                       const std::vector<Filter>& filters, const std::string& pathRestriction,
                       int32_t maxResults, KestrunCommandReceiver* receiver, uint64_t serial) {
  if (!BeginSearch(*this, tag, receiver, serial)) return;
  const int64_t t0 = mSearch.start;
  XMLTree reply;
  const SearchEnd end(*this);
  auto answer = [&](XMLTree document) {
    SearchEnd::ShowNoSearch(*this);
    SendReply(receiver, std::move(document), serial);
  };

  const bool timing = indexer_log::Enabled(mLog, indexer_log::kSearchTiming);
  try {
    std::vector<Kestrun::Query> engineQueries;
    int32_t error = 0;
    std::string logText;
    BuildKSQuery(queries, engineQueries, error, logText);
    if (mSettings.IndexedLocations.empty()) {
      answer(SearchErrorReply(tag, Q::searchErrorNoLocation));
      return;
    }
    if (error != 0) {
      answer(SearchErrorReply(tag, Q::searchErrorUnparsable));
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

    SearchRun run(engineQueries);
    mEngine->SearchIndex(engineQueries, orOperator, 1, 0, this, run.results, run.ranked,
                         run.excerpts);
    const int64_t searched = CDateTime::MonotonicMicroseconds();
    const long foundCount = long(run.results.size());
    // An unranked list has no best documents to keep: the maximum would cut it anywhere.
    run.limit = run.ranked && maxResults > 0 ? maxResults : 0;
    run.orOperator = orOperator;
    mFiltering.orOperator = orOperator;
    mFiltering.pathRestriction = pathRestriction;
    mFiltering.filteredOutByPath = 0;
    mFiltering.stoppedMatches = 0;

    const NeededPasses needed = PassesFor(*this, engineQueries);
    if (needed.regExpWords || needed.unanchoredWords) {
      RunPatternPasses(*this, *mEngine, run, needed);
    }
    reply.reset(X::AddElement(nullptr, Q::queryResult));
    mxml_node_t* found = X::AddElement(reply.get(), Q::foundDocuments);
    X::AddInt(found, Q::tag, tag);
    mxml_node_t* defaults = X::AddElement(found, Q::defaultData);
    X::AddString(defaults, Q::locationType, Q::locationTypeFiles);
    RunFinalPass(*this, *mEngine, run, found);

    mSearch.progressAction.store(1);
    if (timing) WriteTimingLines(*mLog, run, Seconds(searched - mSearch.start), foundCount);
    if (keptError != 0) {
      answer(SearchErrorReply(tag, Q::searchErrorUnparsable));
      return;
    }
    if ((mLogQuery || indexer_log::Enabled(mLog, indexer_log::kQueries)) && mLog) {
      const std::string host = PeerAddress(*this, receiver, serial);
      const long retained = long(run.results.size());
      // "up to": the documents not examined may hold some that would not have passed.
      mLog->TimedLog("%ld %s %ld files found for %s from %s in %0.3f seconds\n", retained,
                     run.mayContain ? "of up to" : "of", long(retained + run.lowRelevance),
                     logText.c_str(), host.c_str(),
                     Seconds(CDateTime::MonotonicMicroseconds() - t0));
    }
    CompleteReply(*this, run, found);
    answer(std::move(reply));
  } catch (...) {
    const HierarchicalException failure = CurrentHierarchicalException();
    const int32_t error = SearchErrorFor(failure);
    if (error == Q::searchErrorOther) LogException(failure, "DoSearch");
    mFiltering.pendingReply = nullptr;
    reply.reset();
    try {
      answer(SearchErrorReply(tag, error));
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
