// Kestrun: the full-text index engine of one ".ksindex" package.
//
// An index holds documents, each with nine searchable UTF-16 text fields, the texts
// themselves (compressed, and encrypted when the index has a password), a DocData record
// (opaque bytes of the caller's codec) and optionally a compressed copy of the original
// file. Documents have signed 32-bit ids that are never reused. Changes become durable
// only with CommitIndex; a crash or a failed commit returns the index to its last commit.
// Package layout, stored forms and error numbers: docs/engine.md.
//
// Threads: one thread drives an engine object (the indexer thread). The index is made of
// shards, each written by a thread of the engine's own: AddDocument and the other changes
// hand their work to those writers and return, and the calls that read the whole index
// first wait for them (docs/engine.md, "Shards and writers"). Archiving runs on a worker
// thread of the engine's own; AbortArchive, GetStatistics and GetInformation may be called
// while it runs. Callbacks run on the calling thread, ArchiveCreated on the worker.
//
// Errors: HierarchicalException of class "Kest" (what numbers in docs/engine.md and
// kKest* below). After any of them the engine stays usable; a failed commit returns the
// index to its last commit.
//
// Sources: KestrunOpen.cpp (tuning, opening and closing, commits, statistics),
// KestrunDocuments.cpp (adding, removing, DocData, finding), KestrunStorage.cpp (stored
// records and raw file copies), KestrunDelete.cpp (Delete), KestrunMaintenance.cpp
// (sorting, compaction, information, garbage, dictionaries), KestrunArchiveWrite.cpp and
// KestrunArchiveRead.cpp (archives), KestrunShards.cpp (the shards, their writers, the
// recovery of a commit that stopped between shards, the consistency check). KestrunImpl.h
// is the private state they share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/KestrunCallbacks.h"

// Figures of GetStatistics. Sizes in bytes.
struct KestrunStatistics {
  int64_t documents = 0;            // active and obsolete documents
  int64_t obsoleteDocuments = 0;    // removed, their ids not yet given back by compaction
  int64_t distinctWords = 0;        // distinct words over all fields, as of the last commit
  int64_t indexSize = 0;            // the whole package except temporary files
  int64_t temporarySize = 0;        // work files of compaction and archiving
  int64_t storedContentsSize = 0;   // the stored field texts, as stored
  int64_t storedDocumentsSize = 0;  // the stored raw file copies, as stored
};

// The information record of GetInformation (administrators' index status).
struct KestrunInformation {
  int64_t documents = 0;  // as KestrunStatistics
  int64_t obsoleteDocuments = 0;
  int64_t indexSize = 0;                   // bytes
  int64_t compactIndexSize = 0;            // estimated bytes after a compaction
  int64_t contentsSize = 0;                // stored field texts, bytes
  int64_t rawFilesSize = 0;                // stored raw files, bytes
  int32_t archiveStatus = 0;               // Kestrun::ArchiveStatus
  int32_t compactStatus = 0;               // Kestrun::CompactStatus
  int64_t lastArchiveDate = 0;             // seconds since the Unix epoch, 0 for never
  int64_t currentArchiveSize = 0;          // bytes written by the running archive
  int64_t missingDiskSpaceForCompact = 0;  // bytes; 0 when a compaction fits
  uint32_t sanityFlags = 0;                // Kestrun::SanityFlag bits
};

// What Open is asked for. Only the comparator has no usable default.
struct KestrunOpenOptions {
  // An existing index must carry the same codes; a new one is given them.
  uint32_t creatorCode = 0;
  uint32_t typeCode = 0;
  std::string name;  // stored when the index is created
  bool writable = false;
  bool createIfMissing = false;  // with writable: a missing index is created
  int32_t maxWordLength = 64;    // longest word indexed, in UTF-8 bytes: 1 to 200
  bool storeContents = true;     // false: field 0 is indexed, but left out of the stored texts
  bool storeRawFiles = false;    // false: StoreRawFile stores nothing
  // Empty for none. A new index with a password is encrypted; an existing one must be
  // opened with the password it was created with.
  std::string password;
  bool durableCommits = true;  // each commit reaches the disk before CommitIndex returns
  // The shards of a new index (glass databases written in parallel): 0 for the processors
  // online, at most 16; else 1 to 64. An existing index keeps the count it was created with.
  int32_t shards = 0;
  KestrunDocDataComparator* comparator = nullptr;  // required
  KestrunDocDataSwapper* swapper = nullptr;  // needed only for an index of the other byte order
};

// The format version of an index.
struct KestrunVersion {
  int32_t major = 0;
  int32_t minor = 0;
};

class Kestrun {
 public:
  // Class code of the engine's errors and its what numbers (docs/engine.md).
  //
  // An indexer that cannot start reports the engine's what as launch code 1000 + what, and
  // the administrators' application reads the codes: 1006 to 1010 a damaged index, which
  // it offers to rebuild (deleting it), 1017 an index that another process holds. So 6 to
  // 10 are damage only (never a wrong password: the rebuild would delete an index that is
  // sound), and "locked" is 17. No number is stored on disk; only the launch codes and
  // the start-up error chain carry them.
  static constexpr uint32_t kKestClass = 0x4B657374;  // "Kest"
  static constexpr int32_t kKestNotOpen = 1;          // no index open, or already open
  static constexpr int32_t kKestInvalidArgument = 2;
  static constexpr int32_t kKestBufferTooSmall = 3;
  static constexpr int32_t kKestNoSuchDocument = 4;
  static constexpr int32_t kKestNotAnIndex = 6;         // missing, foreign or unknown format
  static constexpr int32_t kKestNewerFormat = 7;        // major version 4 or later
  static constexpr int32_t kKestCorruptRecord = 8;      // a stored record cannot be read
  static constexpr int32_t kKestDatabaseCorrupt = 9;    // the database's own files are damaged
  static constexpr int32_t kKestWrongPassword = 11;     // a password not expected; an archive's
                                                        // password missing or wrong
  static constexpr int32_t kKestDatabaseError = 12;     // the database failed (name: why)
  static constexpr int32_t kKestBusy = 13;              // an archive or compaction runs
  static constexpr int32_t kKestSearchError = 14;       // a search stopped or unusable
  static constexpr int32_t kKestFileError = 15;         // package file I/O (error: errno)
  static constexpr int32_t kKestDiskFullInCommit = 16;  // changes since the last commit cancelled
  static constexpr int32_t kKestLocked = 17;            // another process writes this index
  static constexpr int32_t kKestDiskFull = 18;          // full disk outside a commit
  static constexpr int32_t kKestReadOnly = 19;          // a change on a read-only open
  static constexpr int32_t kKestIdsExhausted = 20;
  // An encrypted index opened without its password or with a wrong one: launch code 1021,
  // which the administrators' application answers by asking for the password.
  static constexpr int32_t kKestEncrypted = 21;

  // The nine text fields of a document, in AddDocument's order.
  enum Field : int32_t {
    kFieldContent = 0,
    kFieldFileName = 1,
    kFieldParentFolder = 2,
    kFieldPeople = 3,
    kFieldKeywords = 4,
    kFieldOtherMetadata = 5,
    kFieldTitle = 6,
    kFieldTags = 7,
    kFieldSpotlightAttributes = 8,
  };
  static constexpr int32_t kFieldCount = 9;

  // Inside a field, this separates parts that a phrase must not span (the file name and
  // the words split out of it); AddDocument's partGap words lie between the parts.
  static constexpr char16_t kFieldPartSeparator[4] = {0x2016, 0x2182, 0x2016, 0};

  // Compression codes of AddDocument and StoreRawFile.
  static constexpr int32_t kCompressionNone = 0;
  static constexpr int32_t kCompressionZstd = 4;

  // FindDocument(s) options.
  static constexpr int32_t kFindConfirmAlways = 1;  // ask CompareDocData for every candidate

  enum ArchiveStatus : int32_t {
    kArchiveNone = 0,
    kArchiveRunning = 1,
    kArchiveDone = 2,
    kArchiveFailed = 3,
    kArchiveAborted = 4,
  };
  enum CompactStatus : int32_t {
    kCompactNone = 0,
    kCompactRunning = 1,
    kCompactDone = 2,
    kCompactFailed = 3,
    kCompactNoSpace = 4,
  };
  enum SanityFlag : uint32_t {
    kSanityUncommittedChanges = 1,  // changes wait for CommitIndex
    kSanityCommitFailed = 2,        // the last commit failed and was cancelled
    kSanityRecordsUnreadable = 4,   // a stored record failed to read since the open
  };

  Kestrun();
  ~Kestrun();  // without Close: changes since the last commit are discarded, as by a crash
  Kestrun(const Kestrun&) = delete;
  Kestrun& operator=(const Kestrun&) = delete;

  static Kestrun* New();  // delete the result when done

  // Deletes files of the package at packagePath without opening it, so that the next Open
  // starts afresh. kind "Index" removes what the engine itself keeps there (Database/,
  // RawFiles/, Temporary/): the index's documents, raw copies and work files; every other
  // file of the package (the caller's settings, logs, Contents/) stays. A package that
  // does not exist, or holds none of them, is nothing to delete. a and b have no effect
  // in this engine (the indexer passes false, false).
  // Errors ("Kest", when 13): kKestInvalidArgument for an empty path or another kind;
  // kKestLocked, with nothing deleted, while an engine (of this or another process) has
  // the index open for writing; kKestFileError (error: errno) when a file cannot be
  // removed: the raw copies go first and the database last, so after a failure the
  // database that stays never sits beside raw copies of another index. Any thread; no
  // engine object is involved.
  static void Delete(const std::string& packagePath, const std::string& kind, bool a, bool b);

  // ---- Tuning, before Open (and kept by a reopen)

  // Content (field 0) compression: zstd level 1-22 (0: the engine's default 5) and an
  // optional dictionary (null or length 0: none) for the contents written from now on.
  void SetContentCompression(int32_t level, const void* dictionary, int32_t dictionaryLength);
  // Compression level of the other stored fields and of raw file copies.
  void SetDocumentCompression(int32_t level);
  void SetArchiveNotificationListener(KestrunArchiveNotificationListener* listener);

  // ---- Opening and closing

  // Opens the package at packagePath (a ".ksindex" folder) as options ask. version: in,
  // the version a new index is given; out, the version of the index opened (the stored
  // one for an existing index). kKestInvalidArgument without a path or a comparator, or
  // with a word length outside 1 to 200.
  void Open(const std::string& packagePath, const KestrunOpenOptions& options,
            KestrunVersion& version);
  // Commits what is pending (CommitIndex), then closes. On a commit failure the index is
  // closed all the same and the failure thrown.
  void Close();
  bool IsOpen() const;
  void GetIndexVersion(int32_t& major, int32_t& minor) const;

  // Options of older index formats; this engine writes only its own format, so the value
  // is kept and has no effect.
  void SetOlderFormatOptions(int32_t options);
  // Cache sizes. The database sizes its own caches; the values are checked and kept.
  void SetCacheSize(int64_t bytes);
  void SetTermCacheTuning(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
  void SetDocumentCacheTuning(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f);
  // A document that brings more than maxNewWords content words the index has never seen,
  // and at least minNewShare (0-1) of its content words new, gets only the first
  // maxNewWords of them indexed (its stored content stays whole; GetLastProblem tells).
  // Applies once the index holds 1000 documents. maxNewWords 0: off.
  void SetGarbageFilter(int32_t maxNewWords, float minNewShare);
  // Whether raw copies of PDF files are compressed (their streams mostly are already).
  void SetCompressPDF(bool compress);

  // The package path first (its volume is the one that fills), then the database folder
  // and the raw files folder.
  std::vector<std::string> GetIndexFilePaths() const;

  // ---- Indexing

  // Around one crawl. Nothing needs them; EndIndexing refreshes the cached statistics.
  void BeginIndexing();
  void EndIndexing();

  // Adds a document: texts[i]/lengths[i] is field i in UTF-16 code units (null with 0 for
  // an empty field). withPositions 1 keeps word positions (phrases, proximity);
  // compression kCompressionZstd or kCompressionNone for the stored texts; partGap:
  // positions left between the parts of a field (kFieldPartSeparator); language -1 (no
  // stemming: words are indexed as written, lower-cased). docData/docDataLength: the
  // DocData record to store at once, or null/0 (then SetDocData follows); progress is
  // not called while adding. Returns the new id, or -1 when the document was not added:
  // GetLastProblem then says why. The texts are copied; a writer thread indexes them, and a
  // failure of its database is thrown by the next call that waits for the writers (at the
  // latest CommitIndex), which cancels the batch.
  int32_t AddDocument(const char16_t* const texts[kFieldCount], const int32_t lengths[kFieldCount],
                      int32_t withPositions, int32_t compression, int32_t partGap, int32_t language,
                      const void* docData, KestrunProgress* progress, int32_t docDataLength);
  // Why the last AddDocument returned -1 (empty after a success), or what the last
  // successful AddDocument left out (the garbage filter: this waits for the writers, whose
  // failures it leaves to the next call that throws them). For the caller's log.
  std::string GetLastProblem() const;

  // Removing makes a document obsolete at once: it no longer exists for any call, its id
  // is listed by GetDeletedDocuments until a compaction, and its raw copy goes with the
  // next commit. Ids that are unknown or already obsolete are ignored.
  bool RemoveDocument(int32_t id);  // true when it was active
  void RemoveDocuments(const std::vector<int32_t>& ids);
  // Removes every active document whose id is not listed. ids in ascending order (an
  // unsorted list is sorted first); listed ids that do not exist are ignored.
  void KeepOnlyDocuments(const std::vector<int32_t>& ids);
  // The obsolete documents, ascending.
  void GetDeletedDocuments(std::vector<int32_t>& ids) const;
  bool DocumentExists(int32_t id) const;  // active

  // DocData of an active document (kKestNoSuchDocument otherwise). SetDocData replaces the record,
  // whatever its length, and files the document under the record's key.
  void SetDocData(int32_t id, const void* data, int32_t length);
  int32_t GetDocDataLength(int32_t id) const;
  // Copies the record into buffer; kKestBufferTooSmall when length is shorter. Returns its length.
  int32_t GetDocData(int32_t id, void* buffer, int32_t length) const;

  // The active document whose DocData equals the key record under CompareDocData (the
  // lowest id when several do). options: kFindConfirmAlways or 0 (then a candidate whose
  // full key equals the key is taken without the callback).
  bool FindDocument(int32_t& id, const void* key, int32_t keyLength, int32_t options) const;
  // Appends the ids of all such documents to ids, ascending.
  void FindDocuments(std::vector<int32_t>& ids, const void* key, int32_t keyLength,
                     int32_t options) const;

  // The active documents, ascending, in which one of the fields of fieldMask (bit i: field
  // i) holds word, cut and lower-cased as AddDocument cuts texts; a word that cuts into
  // several terms (CJK n-grams) needs them all in one field. Empty for a word with no
  // term. The lookup of one word, for checks and tools; it ranks nothing.
  void DocumentsWithWord(const std::u16string& word, uint32_t fieldMask,
                         std::vector<int32_t>& ids) const;
  // The index's terms that begin with prefix (field prefixes and all, docs/engine.md), in
  // byte order, each with the number of documents holding it; at most max of them.
  void ListTerms(const std::string& prefix, size_t max,
                 std::vector<std::pair<std::string, int64_t>>& terms) const;

  // Stores a compressed (kCompressionZstd) or plain copy of the file at path for an active
  // document, replacing an older copy. False when the index stores no raw files.
  bool StoreRawFile(int32_t id, int32_t compression, const std::string& path);
  // The stored copy's bytes; false when the document has none.
  bool ReadRawFile(int32_t id, std::string& bytes) const;

  // Makes every change since the last commit durable. On a full disk: kKestDiskFullInCommit, those
  // changes are cancelled (documents added since the last commit are gone, removed ones
  // back, their ids stay used) and the engine goes on from the last commit. flags: 0.
  void CommitIndex(int32_t flags);

  // Cheap enough for every few seconds: costly figures are cached.
  void GetStatistics(KestrunStatistics& statistics) const;

  // Checks the index as it is now, the running batch included (docs/engine.md, "Consistency
  // check"): problems receives one sentence per problem found, and is empty when the index
  // is consistent.
  void VerifyIndex(std::vector<std::string>& problems) const;

  // The caller's last update date: opaque bytes (the indexer gives 4), saved with the
  // next commit (or Close).
  void SetLastUpdateDate(int32_t length, const void* data);
  std::string GetLastUpdateDate() const;

  // ---- Query side --------------------------------------------------------------------
  // Search strings (KestrunQueryParse.cpp), the search and its passes (KestrunSearch.cpp,
  // KestrunSearchPasses.cpp), texts and suggestions (KestrunTexts.cpp, KestrunSuggest.cpp);
  // the ignore masks of exact strings are engine/IgnoreMask.h. The grammar, the flags'
  // meaning and every fixed argument: docs/engine.md, "Queries", "Search", "Ignore masks
  // and exact strings" and "Texts and suggestions".

  // Search-word flags.
  static constexpr uint32_t kWordPrefix = 0x01;             // word*: the words it begins
  static constexpr uint32_t kWordNegated = 0x02;            // -word, NOT word
  static constexpr uint32_t kWordOpensGroup = 0x04;         // first word of a phrase or group
  static constexpr uint32_t kWordClosesGroup = 0x08;        // last word of a group
  static constexpr uint32_t kWordOr = 0x10;                 // joined to the previous by "or"
  static constexpr uint32_t kWordExactString = 0x20;        // a word of an anchored exact string
  static constexpr uint32_t kWordOpensNegatedGroup = 0x40;  // first word of a negated group
  static constexpr uint32_t kWordMatchAll = 0x100;          // matches every document
  static constexpr uint32_t kWordSpotlightOnly = 0x200;     // the one word of a Spotlight query

  // Exact-string ignore-mask bits, the option letters c d p b m k of `{...}text`.
  static constexpr uint32_t kIgnoreCase = 0x01;           // c: case folded
  static constexpr uint32_t kIgnoreDiacritics = 0x02;     // d: marks removed
  static constexpr uint32_t kIgnorePunctuation = 0x04;    // p: punctuation removed
  static constexpr uint32_t kIgnoreBlankRuns = 0x08;      // b: a run of blanks as one space
  static constexpr uint32_t kIgnoreCompatibility = 0x10;  // m: compatibility forms (NFKC)
  static constexpr uint32_t kIgnoreKanaWidth = 0x20;      // k: kana and width
  // text in the normalised form of ignoreMask, always in NFC (IgnoreMask.cpp); forSearch
  // has no effect: needles and subjects share one form. Exact strings against stored
  // texts, FilterByUnanchoredExactString among them: KestrunExactStrings.cpp.
  static std::u16string ApplyIgnoreMaskToString(const std::u16string& text, uint32_t ignoreMask,
                                                bool forSearch);

  // One word of a query as the parser gives it (and callers may reshape).
  struct SearchWord {
    std::u16string text;  // cut and lower-cased as indexing cuts text
    uint32_t flags = 0;
    int32_t firstDistance = -1;  // of a group's first word: at most this many words between
    int32_t distance = -1;       // of a grouped word: the group's proximity
    std::u16string unanchoredExactString;  // the text of a `{u}...` word, else empty
    std::u16string regExp;                 // the pattern of a /.../ word, else empty
    bool negated = false;                  // for regExp and unanchoredExactString words
    uint32_t ignoreMask = 0;               // exact-string options (IgnoreMask.h bits)
  };
  // One query: its words, the weight of each of the nine fields (0 leaves a field out),
  // and the texts the parser keeps for the passes (docs/engine.md).
  struct Query {
    std::vector<SearchWord> words;
    std::vector<float> weights;
    std::vector<std::u16string> strings;
  };
  // The delimiters of the search-string grammar.
  static constexpr char16_t sRegExpSearchStringDelimiter = u'/';
  static constexpr char16_t sAnchoredExactStringSearchStringDelimiter = u'`';
  static constexpr char16_t sExactStringOptionsSearchStringStartDelimiter = u'{';
  static constexpr char16_t sExactStringOptionsSearchStringStopDelimiter = u'}';
  // Parses text into words (appended) and the parser's texts (appended). A malformed string
  // sets parseError and gives what could be read; it never throws.
  static void ParseSearchString(const std::u16string& text, std::vector<SearchWord>& words,
                                std::vector<std::u16string>& strings, bool& parseError);

  // A document of a result list; rank in 0..1, -1 when the list is not ranked.
  struct SearchResult {
    int32_t id = 0;
    float rank = 0.0f;
  };
  // The documents matching every query (orOperator: any query), best first when ranked
  // (ranked true), else in id order. excerptsAvailable: the index stores the contents.
  // mode and options: fixed values of callers (docs/engine.md). A stop asked by progress
  // throws kKestSearchError.
  void SearchIndex(const std::vector<Query>& queries, bool orOperator, int32_t mode,
                   int32_t options, KestrunProgress* progress, std::vector<SearchResult>& results,
                   bool& ranked, bool& excerptsAvailable) const;
  // The passes narrow results in place, in order, keeping at most maxCount (0: no bound).
  // rejected: documents taken out; lowRelevance: documents not examined beyond maxCount or
  // that could not be decided.
  void FilterWithCallback(std::vector<SearchResult>& results, KestrunDocDataFilter* filter,
                          int32_t maxCount, int32_t& rejected, int32_t& lowRelevance,
                          KestrunProgress* progress) const;
  void FilterByRegExp(std::vector<SearchResult>& results, const std::vector<Query>& queries,
                      bool orOperator, int32_t maxCount, int32_t& rejected, int32_t& lowRelevance,
                      KestrunProgress* progress) const;
  void FilterByUnanchoredExactString(std::vector<SearchResult>& results,
                                     const std::vector<Query>& queries, bool orOperator,
                                     int32_t maxCount, int32_t& rejected, int32_t& lowRelevance,
                                     KestrunProgress* progress) const;

  // Texts of documents; an unknown id gives empty texts. The int and float arguments after
  // the documents are callers' fixed values (docs/engine.md).
  void GetExcerpts(const std::vector<Query>& queries, bool orOperator, int32_t mode,
                   const std::vector<int32_t>& ids, int32_t lengthInWords, int32_t contextWords,
                   int32_t options, std::vector<std::u16string>& excerpts) const;
  void GetMultipleExcerpts(const std::vector<Query>& queries, bool orOperator, int32_t mode,
                           const std::vector<int32_t>& ids, int32_t lengthInWords,
                           float minimumScore, int32_t maxPerDocument, int32_t a, int32_t b,
                           bool sortByRank, int32_t options,
                           std::vector<std::vector<std::u16string>>& excerpts) const;
  // Fields firstField to lastField of each document, joined by "\n".
  void GetFieldsForDocuments(const std::vector<int32_t>& ids, std::vector<std::u16string>& texts,
                             int32_t firstField, int32_t lastField) const;
  void GetDocumentFields(int32_t id, std::vector<std::u16string>& fields, int32_t start,
                         int32_t count, bool skipMainContent, float a, int32_t b) const;
  void GetFieldsText(int32_t id, std::u16string& text, int32_t start, int32_t count,
                     int32_t firstField, int32_t lastField) const;
  void GetFieldsTextUTF8(int32_t id, std::string& text, int32_t start, int32_t count,
                         int32_t firstField, int32_t lastField) const;
  // Words of the index near partial (startingWith: beginning with it), most frequent
  // first, at most count.
  void SuggestWords(const char16_t* partial, int32_t length, bool startingWith,
                    int32_t maxEditDistance, int32_t count, float distanceRankFactor,
                    std::vector<std::u16string>& words) const;
  // A word of the queries the index lacks, and the index's best word for it.
  bool SuggestQuery(const std::vector<Query>& queries, int32_t maxEditDistance,
                    std::u16string& badWord, std::u16string& betterWord,
                    float distanceRankFactor) const;

  // ---- Maintenance (implemented in KestrunMaintenance.cpp and KestrunArchiveWrite.cpp)

  // Whether SortIndex has work to do.
  bool IndexNeedsSorting() const;
  void SortIndex(bool a, bool b);
  void SetAutoCompact(bool enabled);
  // Rewrites the database compactly; every document id stays as it is.
  void Compact();
  void GetInformation(KestrunInformation& information) const;
  // Documents that look like garbage (too many words seen nowhere else), as
  // (id, garbage factor) pairs, most suspicious first.
  void FindGarbageDocuments(int32_t uniqueWordsCount,
                            std::vector<std::pair<int32_t, float>>& documents) const;
  // Whether ExportContentDictionary can build a dictionary from this index.
  bool CanExportContentDictionary() const;
  // Trains a content dictionary from up to sampleCount documents; percent of the sampled
  // text used (1-100). buffer receives at most length bytes; length is set to its size.
  bool ExportContentDictionary(int32_t sampleCount, int32_t percent, void* buffer, int32_t& length);
  // Writes an archive of the last committed state to archivePath ("<name>.ksarchive") on
  // a worker thread, encrypted when the index is; ArchiveCreated reports it.
  void Archive(const std::string& archivePath);
  void AbortArchive();

  // The engine's private state, for its own source files and its tests.
  struct Impl;
  Impl& Internals() const { return *mImpl; }

 private:
  std::unique_ptr<Impl> mImpl;
};
