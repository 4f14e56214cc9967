// The engine's callback interfaces. The indexer implements them; the engine calls them on
// the thread that called the engine (ArchiveCreated: on the archive worker thread).
//
// The engine never looks inside a document-data record ("DocData", opaque bytes that the
// caller's codec writes); these callbacks are how it orders, identifies, filters and
// byte-swaps records.
#pragma once

#include <cstdint>
#include <string>

class Kestrun;

// Ordering of DocData records and the key under which a record is found.
class KestrunDocDataComparator {
 public:
  // How a key taken from a record matches other records (see GetDocDataKey).
  enum class KeyMatch : int32_t {
    kExact = 0,   // records whose key is exactly this key
    kPrefix = 1,  // records whose key begins with this key
  };

  virtual ~KestrunDocDataComparator() = default;

  // Negative, 0 or positive as record a orders before, equal to or after record b.
  // FindDocument(s) give the key record as a and a stored record as b; a stored record
  // counts as found only when this answers 0.
  virtual int CompareDocData(Kestrun* engine, const void* a, int32_t aLength, const void* b,
                             int32_t bLength) = 0;

  // The lookup key of a record, as bytes in key, and how it matches: the engine files
  // every stored record under its key and finds candidates for a key record through it,
  // then confirms each candidate with CompareDocData. The answer must agree with
  // CompareDocData: every record that compares equal to a key record must have a key
  // that equals (kExact) or begins with (kPrefix) the key record's key. Stored records
  // are filed under their key whatever KeyMatch says.
  virtual KeyMatch GetDocDataKey(Kestrun* engine, const void* data, int32_t length,
                                 std::string& key) = 0;
};

// Result filtering during a search pass (the query side; declared for the indexer).
class KestrunDocDataFilter {
 public:
  virtual ~KestrunDocDataFilter() = default;
  virtual void StartFilteringDocData(Kestrun* engine) = 0;
  // True keeps the document in the result list.
  virtual bool FilterDocData(Kestrun* engine, int32_t documentId, float rank, const void* data,
                             int32_t length) = 0;
  virtual void StopFilteringDocData(Kestrun* engine) = 0;
};

// Byte-order conversion of DocData records, called when an index written on a machine of
// the other byte order is opened. Converts in place; the length does not change.
class KestrunDocDataSwapper {
 public:
  virtual ~KestrunDocDataSwapper() = default;
  // A record of which only the first length bytes are at hand; does nothing by default.
  virtual void SwapPartialDocData(Kestrun* /*engine*/, void* /*data*/, int64_t /*length*/) {}
  virtual void SwapDocData(Kestrun* engine, void* data, int64_t length) = 0;
};

// Told once per finished archive, with the archive's full path (UTF-8).
class KestrunArchiveNotificationListener {
 public:
  virtual ~KestrunArchiveNotificationListener() = default;
  // Runs on the archive worker thread, without the engine's lock. It may call the engine
  // (Close included) but must not destroy it: the worker still finishes on its state.
  virtual void ArchiveCreated(Kestrun* engine, const std::string& archivePath) = 0;
};

// Progress of long engine operations.
class KestrunProgress {
 public:
  // What the engine is doing when it reports progress.
  enum ProgressAction : int32_t {
    kNone = 0,
    kSearching = 1,
    kRanking = 2,
    kCommitting = 3,
    kFilteringWithCallback = 4,
    kFilteringByRegExp = 5,
    kFilteringByExactString = 6,
    kMakingExcerpts = 7,
  };

  virtual ~KestrunProgress() = default;
  // value runs from 0 to 1. Does nothing by default.
  virtual void CommitProgress(Kestrun* /*engine*/, float /*value*/) {}
  // value runs from 0 to 1; false asks the engine to stop the operation.
  virtual bool SearchProgress(ProgressAction action, float value) = 0;
};
