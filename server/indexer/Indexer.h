// Indexer: the one object of an indexer process (KSServerFileIndexer): all of the process's
// state, and the callback object the index engine calls back into.
//
// Threads: the indexer thread is the only one that touches the index, the settings, the
// crawl queue and the other members without a lock. Every other thread reaches it through
// the action queue or the exception queue only. Locks: each thread owner slot has its own
// CMutex (held by the thread library while it clears the slot); the query connections
// mutex guards the list of open query connections; the status and settings mutexes guard
// the two snapshots that connection threads copy.
//
// Life: built once by the process entry and never destroyed; its life is Run(). What it
// owns by value (the lanes and queues with their actions, the snapshots) goes with it; the
// logs, the engine and the threads, which other threads may still hold, it never frees.
//
// Parts: mCrawl (the crawl under way), mProgress (its counts), mCrawler (the crawler
// program), mExtractors (the extractor pool), mUpload (the last archive upload), mSearch
// (the running search), mUpdates (update dates); then the queues and thread slots, the
// snapshots for connection threads, and the index with its settings (IndexSettings.h).
//
// Source files: Indexer.cpp (object, tuning preferences, small helpers),
// IndexSettingsXML.cpp (the XML of the records of IndexSettings.h), IndexerKSDefs.cpp
// (file-type definitions), IndexerConfig.cpp (the index's "Config" file), IndexerParams.cpp
// (parameters and results files), IndexerCrawlQueue.cpp (the crawl queue's scheduler and the calls
// that rewrite Config), IndexerActions.cpp (the action queue), IndexerAdmin.cpp (administration
// commands and snapshots), IndexerIndex.cpp (opening and closing the index, the extractor
// pool), IndexerRun.cpp (the process's life); archive/ holds the archive follow-up (the
// catalogue, the hand-over to the uploader, the script runner); pipeline/ holds the
// indexing side (the crawler link, results, the per-file decision, adding documents, the
// commit, the end of a location crawl; the folder's row in docs/ARCHITECTURE.md); the
// system figures of the benchmark log are platform/runtime/SystemFigures.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "engine/KestrunCallbacks.h"
#include "foundation/CPipe.h"
#include "foundation/DocDataRecord.h"
#include "foundation/ExceptionQueue.h"
#include "foundation/LoginBackoff.h"
#include "foundation/StarterSettings.h"
#include "indexer/IndexSettings.h"
#include "indexer/IndexerAction.h"
#include "indexer/archive/ArchiveUploadRequest.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"
#include "xml/XMLNode.h"
#include "xml/XMLTreeHolder.h"

typedef struct _mxml_node_s mxml_node_t;
class CLogFile;
class Kestrun;
class CrawlerCommandSender;
class CrawlerResultReceiver;
class CSSLConnection;
class KestrunListener;
class KestrunCommandReceiver;
struct KestrunSearchControl;
class ArchiveUploader;
class ExtractorThread;
class ScriptRunner;

// An element of the crawler command queue (the crawler link's own type names it
// CrawlerCommandSender::Command).
struct CrawlerCommand {
  static constexpr uint32_t kSend = 0x1000000;  // send node to the crawler
  static constexpr uint32_t kQuit = 0x1000001;
  uint32_t kind = kSend;
  XMLTree node;
};

// An element of the extractor command queue (ExtractorThread::Command).
struct ExtractorCommand {
  static constexpr uint32_t kExtract = 0x2000000;
  static constexpr uint32_t kQuit = 0x1000001;
  uint32_t kind = kExtract;
  XMLTree node;
  uint32_t timeoutSeconds = 0;
};

// One record per extractor thread started (ExtractorThread::ThreadInfo): its owner slot,
// filled and cleared by the thread library, and the mutex that guards it.
struct ExtractorThreadInfo {
  ExtractorThread* thread = nullptr;
  CMutex mutex;
};

class Indexer : public KestrunDocDataComparator,
                public KestrunDocDataFilter,
                public KestrunDocDataSwapper,
                public KestrunArchiveNotificationListener,
                public KestrunProgress {
 public:
  // ---- Construction and life (Indexer.cpp) -------------------------------------------

  // programPath: the path the process was started with; arguments: those after it
  // (entry 0 the parameters file, entry 1 the results file).
  Indexer(const char* programPath, const std::vector<std::string>& arguments);
  ~Indexer() override;
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Hands the engine the tuning preferences (garbage-word filter, PDF compression,
  // automatic compaction). Does nothing while no engine is set.
  void ReloadPrefs();
  ArchiveUploader* GetArchiveUploader();
  // The archive uploader thread (archive/ArchiveUploader.cpp), in mArchiveUploader: started
  // once the index is open (OpenIndex), stopped when it closes (CloseIndex, and the
  // destructor for an index never closed): its queue is aborted, each file in flight is
  // reported as failed, and the thread is waited for, at most 10 s. Indexer thread.
  void StartArchiveUploader();
  void StopArchiveUploader();
  // The server settings allow remote connections for this index's source.
  bool AcceptsRemoteConnections() const;

  // Writes the exception to the log: a header line with context, one line per level.
  // Nothing is written without a log.
  void LogException(const HierarchicalException& failure, const char* context);

  // ---- File-type definitions (IndexerKSDefs.cpp) --------------------------------------

  void UpdateSettingsKSDefs(IndexSettings& settings);
  void UpdateSettingsKSDefs(IndexSettings& settings, const std::string& folder);
  void RemoveKSDefsForInexistantLocations(IndexSettings& settings);
  void AddKSDefIfNewAndValid(IndexSettings& settings, const IndexedLocation& location);
  static bool RemoveOlderVersionOfKSDefs(IndexSettings& settings, const IndexedLocation& location,
                                         bool& removedEnabled);
  static void CleanupDuplicateKSDefs(IndexSettings& settings);
  static void RemoveDisabledKSDefs(IndexSettings& settings);
  // The folders searched for ".ksdef" files, in order.
  std::vector<std::string> KSDefFolders() const;

  // ---- Config file (IndexerConfig.cpp) ------------------------------------------------

  // Rewrites Config from memory; running adds the process elements. Never throws: a
  // failure is logged and the old file stays.
  void WriteConfigFile(bool running);
  // Loads Config, when the file exists. Throws HierarchicalException (logged first).
  void ReadConfigFile();
  std::string ConfigFilePath() const;

  // ---- Parameters and results files (IndexerParams.cpp) -------------------------------

  void ReadParams();
  void WriteResultFile(const HierarchicalException* error);

  // ---- Crawl queue calls that rewrite Config (IndexerCrawlQueue.cpp) ------------------

  // An update of every enabled location (QueueUpdateSteps), then, when the settings ask
  // for one after this kind of update, the archive that waits for its end.
  void HandleUpdate(bool scheduled);
  void QueueUpdateSteps();
  void QueueCrawlerSession(const IndexedLocation& location, CrawlerProtocol::PathFlags flags,
                           int32_t phase, const std::u16string& resumePath, int32_t resumeProgress,
                           bool newSession);
  void ProcessResumeList();
  // The scheduler: ends the statistics of a phase the head no longer belongs to; while
  // the indexer is idle and no crawl runs, takes the markers off the head and starts the
  // head step (the link if it is down, "StartCrawling" with its resume point once, the
  // status and progress of its phase). restartPhaseClock: the crawl's start time is now.
  // Virtual so that the result dispatch's tests can watch it.
  virtual void CheckCrawlerQueue(bool restartPhaseClock);
  void AbortAndRemoveAllLocationsFromQueue();
  void AbortAndRemoveLocationFromQueue(const IndexedLocation& location);
  // The archive that the settings ask for after an update (HandleUpdate): it waits for the
  // end marker at the back of the queue to leave it, or, without one (a first indexing has
  // none), for the queue to run empty; with nothing queued it is made at once. An aborted
  // update drops it.
  void ArchiveAfterQueuedUpdate();
  // Called by the scheduler: makes the waiting archive once its update has ended.
  void TakeArchiveAfterUpdate();

  // ---- The crawler link (pipeline/CrawlerLink.cpp) ----------------------------------
  // Indexer thread only. The link's two threads are CrawlerCommandSender and
  // CrawlerResultReceiver (pipeline/), in the slots below.

  // Writes the crawler's parameters file, launches the crawler, connects and greets it,
  // and starts the link's two threads. False when no crawler could be started (the
  // program would not start, no crawler path and no fixed port, or the crawler did not
  // take the connection within mCrawlerLinkTimeoutMicroseconds); failures of a started
  // crawler's link are thrown. The two hand-over files are gone when it returns. The
  // crawler of an earlier link is collected first (ReapCrawlerProcess).
  bool StartCrawlerAndCrawlerThreads();
  // Creates the crawler's parameters file (four lines: port, index name, index path,
  // daemon mode) in the private hand-over folder and gives its path.
  void WriteCrawlerParams(std::string& paramsPath);
  // Launches the crawler with the two files, waits for its port (unless fixed), connects
  // to 127.0.0.1 and checks its greeting and version. Null when the launch failed or the
  // bound passed (a launched crawler is then killed and collected); throws indexer_error
  // 3, 4 or 5 (when 3) and the connection's failures, after the same clean-up.
  std::unique_ptr<CSSLConnection> LaunchAndConnectToCrawler(const std::string& paramsPath,
                                                            const std::string& resultPath);
  // Collects the crawler of the link that ended, so that no ended crawler stays a zombie;
  // one that still runs a second later is killed (a new one takes its place). Nothing
  // without one.
  void ReapCrawlerProcess();
  // Whether the link's command sender exists (a crawl may be running), and whether both
  // of its threads have ended; each slot is read under its mutex.
  bool CrawlerLinkUp();
  bool CrawlerLinkThreadsGone();
  // The longest the port wait and the connection attempts of one launch may take.
  int64_t mCrawlerLinkTimeoutMicroseconds = 30000000;
  // Killed crawlers that were not collected in time; ReapCrawlerProcess tries again.
  std::vector<int32_t> mCrawlersToReap;

  // ---- Crawler and extractor results (pipeline/CrawlerResults.cpp) ------------------

  // One result element (action kind 2000): hands it to the handler of its name, then
  // resumes a paused crawler once the extraction queue has shrunk to three times the
  // extractor pool, and ends the location's crawl once the crawler is done and no
  // extraction waits. Those two tests follow every result, also one whose handler failed
  // (the failure is thrown on afterwards): a crawl whose last result failed would never
  // end otherwise. name: "kActionCrawlerResult " and the element's name.
  void HandleCrawlerResult(IndexerAction::Action& action, std::string& name);
  // The crawler connection ended (action kind 2001): saves where the crawl is to resume
  // (the first document still waiting for its contents, else the last path crawled),
  // stops the link, relaunches the crawler and queues the saved steps again. A relaunch
  // that fails ends the process (the quit flag).
  void HandleCrawlerExited(std::string& name);

  // The handlers of the results and the end of a crawl. Virtual so that tests can watch
  // the dispatch; the extraction results and the end of a location crawl give the
  // others their work, and until then they leave the index as it is.
  //
  // One "FileReference" (pipeline/FileReferences.cpp): counts the file for the location
  // and the progress, and gives the index what the file needs (file_ref::Decide): nothing,
  // its name only (added at once), new dates in its stored record, or an "Extract" with
  // the file waiting in mExtractionQueue. A replaced document goes only once its
  // successor has an id, so a refused add keeps the file in the index; one waiting for its
  // contents goes when they come. Without a usable extractor program no file is
  // extractable. Dropped whole while the disk is short or the crawl was aborted, and when
  // the element is malformed. name gets "(commit N s) " in front after a periodic commit.
  // Engine failures are thrown; the steps after them are not done.
  virtual void HandleFileRef(mxml_node_t* element, std::string& name);
  // A folder the crawler could not read: listed once in PathsHavingPrivilegeError (and
  // Config), unless it lies below one of the two system folders that no user is meant to
  // read (pipeline/FileReferences.cpp).
  virtual void HandlePrivilegeError(mxml_node_t* element);
  // The results of the extractor threads (pipeline/ExtractionResults.cpp).
  //
  // One "FileContent": the first queued extraction of its path gets its text and metadata
  // and is added to the index (its old version goes once the new one has an id), or, with
  // none queued, the first content request waiting for that path is answered. The text's
  // shared-memory segment is removed whatever becomes of the result, read or not; one that
  // cannot be read gives an empty text (logged). The queued extraction leaves the queue in
  // every case, also when the disk is short, the crawl was aborted or adding failed (the
  // failure is thrown on afterwards). name gets "(commit N s) " in front after a periodic
  // commit.
  virtual void HandleFileContent(mxml_node_t* element, std::string& name);
  // One "BlacklistFile" (text: the path): the file joins IgnoredFiles (Config and the
  // settings snapshot are rewritten) and its first queued extraction is dropped; with none
  // queued, the first content request waiting for it is answered from the stored fields.
  virtual void HandleBlacklist(mxml_node_t* element);
  // One "NoExtraction" (text: the path): its first queued extraction leaves the queue and
  // the file is added by its name only, content flag clear, so that the next update
  // extracts it again; its old version goes only when the add gave an id. A path that is
  // not queued answers the first content request waiting for it from the stored fields.
  virtual void HandleNoExtraction(mxml_node_t* element);
  // The first queued extraction of path (UTF-8, compared byte for byte with its record's
  // path): true with its position from the front, its record's file size and its location.
  // Without one, false; size then holds the last element's size.
  bool SearchInExtractionQueue(const std::string& path, int32_t& position, int64_t& size,
                               std::u16string& locationPath) const;
  virtual void StartAnExtractorIfNeeded();
  // The end of the crawl at the head of the queue, once the crawler is done and no
  // extraction waits (pipeline/CrawlEnd.cpp): commits it (a full disk keeps the step queued
  // to crawl again and disarms pruning), queues the contents phase a names phase owes,
  // records the location's counts and last indexed file types, removes the step and, at an
  // end marker, the documents the update did not meet (committed). A failure part-way is
  // logged and the step removed all the same, so that the queue goes on; nothing is thrown.
  virtual void TerminateCrawlerSession();

  // ---- Adding documents (pipeline/AddToIndex.cpp) ------------------------------------

  // Separates a text from words appended to it in an engine field (the split words after a
  // file name); a title or people text is cut before it when its document data is written.
  static constexpr std::u16string_view kMetadataSeparator = u"\u2016\u2182\u2016";

  // The separator of a path: '\\' when the first '/' or '\\' in it is a backslash, else '/'
  // (also when it has neither). The other character is then an ordinary one.
  static char16_t PathSeparator(std::u16string_view path);
  // Splits path at its last separator: fileName gets what follows it, container the name of
  // the folder before it (empty when that separator is the path's first code unit). With no
  // separator fileName is the whole path and container is left as it was. Both get their
  // decomposed Hangul syllables recomposed; then the words of the file name's ASCII
  // letter-and-digit runs that change case or kind ("MyReport2021" -> "My Report 2021",
  // "XMLParser" -> "XML Parser") are appended after kMetadataSeparator, so that a search
  // for one of them finds the file. A name with no such run is left as it is.
  static void ExtractFileNameAndContainerName(const std::u16string& path, std::u16string& fileName,
                                              std::u16string& container, char16_t separator);
  // Composes each leading consonant + vowel (+ trailing consonant) jamo sequence into its
  // precomposed syllable, in place: file systems may hand names over decomposed.
  static void RecomposeKoreanHangulSyllablesFromJamos(std::u16string& text);
  // The parent-folder field of a document at path in the location at locationPath:
  // useRelativePath: the folders between the location and the file ("a/b"; empty for a file
  // directly in the location or the location itself); else useFullPath: the whole folder
  // path; else the parent folder's name (recomposed as the file name is).
  static std::u16string ParentFolderField(const std::u16string& path,
                                          const std::u16string& locationPath, char16_t separator,
                                          bool useRelativePath, bool useFullPath);

  struct DocData;  // the document-data record, below

  // Adds the file at path (UTF-8) as a new engine document: its nine fields (content, file
  // name with its split words, parent folder as the preferences say, people, keywords,
  // other metadata, title, tags, Spotlight attributes), then its document data built from
  // record (the caller's record of the file: path, dates, size, item type, visible flag,
  // label) with title and people cut before kMetadataSeparator, contentFlag, language, tags
  // and displayName; a raw copy of the file when storeRawFile and the index's StoreRawFiles
  // ask for one and the item type is not 11-15 nor 19 (a file that can no longer be read
  // then only goes without its copy, logged). While an armed first-phase location crawl
  // heads the queue and orphans are pruned, the id joins mSeenDocuments. replacedId (-1
  // none): the older document of the file, removed once the new one has its id and before
  // the periodic commit, so that no commit holds both versions of a file (a process killed
  // before the next commit would leave the file in the index twice). When the periodic
  // commit is due it runs: commitSeconds is its duration (0 otherwise) and the next one is
  // mPeriodicCommitSeconds later. locationPath: the location of the crawl step the file
  // belongs to. Returns the new document's id, or -1 when the engine refused the document
  // (logged with the engine's reason; then nothing else happened, and the older document
  // stays) or when the periodic commit met a full disk, which cancelled the changes since
  // the last commit, this document's and the removal too (logged; the indexer is then in
  // its disk-full state). Engine failures are thrown.
  int32_t AddToIndex(const std::string& path, bool contentFlag, const std::u16string& title,
                     const std::u16string& content, const std::u16string& people,
                     const std::u16string& keywords, const std::u16string& otherMetadata,
                     const std::u16string& spotlightAttributes, const std::string& language,
                     const std::u16string& tags, const std::u16string& displayName,
                     const DocData& record, bool storeRawFile, int64_t& commitSeconds,
                     const std::u16string& locationPath, int32_t replacedId = -1);
  // Appends to ids the documents inside the folder at path (whose paths begin with path and
  // its separator), then those at path itself. A sibling whose name only begins with the
  // folder's ("a/bc" beside "a/b") is not inside it.
  void GetDocsAtAndInsidePath(const std::u16string& path, std::vector<int32_t>& ids);

  // ---- Extraction requests (pipeline/Extraction.cpp) --------------------------------

  // The time an extractor is given for a file of size bytes: the per-megabyte setting
  // for each 1,000,000 bytes, at least the minimum and at most the maximum (the maximum
  // wins when the two cross).
  uint32_t GetExtractionTimeout(int64_t size) const;
  // Queues one "Extract" of path (UTF-8) for the extractor threads, letting the pool grow
  // first (StartAnExtractorIfNeeded).
  void SendExtractCommand(const std::string& path, uint32_t timeoutSeconds);

  // ---- Life of the process (IndexerRun.cpp) ------------------------------------------

  // Start-up, main loop and shutdown; returns when the process is to end.
  void Run();
  // The end of every run that opened the index, also after a failure in the main loop:
  // stops the crawler queue, the query listener and the query connections, and closes
  // the index (committing its pending work). A failing step is logged; the rest run.
  void StopServingAndCloseIndex();

  // Makes the engine's pending changes durable while the status says "committing" (task
  // 2). False when the disk was full: the engine dropped what was pending, the indexer is
  // in its disk-full state, and a crawl whose documents were in that batch must be crawled
  // again rather than counted as done. Other failures are thrown.
  bool Commit();

  // True while the index's volume has room for the index to grow. Unless forced (or
  // assumeFull) it answers from its last check for 10 s. A volume that has just become
  // full sets the status to 1 and aborts the running crawl; room back sets it to 100.
  bool CheckAvailbleDiskSpace(bool force, bool assumeFull);
  // How long the disk-space check answers from its last look.
  static constexpr int64_t kDiskCheckSeconds = 10;
  // The free bytes below which the index's volume counts as full: room for the index to
  // grow tenfold (at most 1,000,000,000 bytes) on the volume of the root folder, which the
  // whole system needs, threefold (at most 100,000,000 bytes) elsewhere. An empty index
  // never makes a volume full.
  static uint64_t DiskSpaceThreshold(bool onStartupVolume, uint64_t indexSize);

  // ---- Action queue and dispatch (IndexerActions.cpp) ---------------------------------

  // One turn: drains the exception queue, sorts waiting actions into the lanes (when none
  // waits, waiting for one at most until the next update time and at most
  // mMaxIdleWaitMicroseconds), then handles lane 0, 1, 2 in order until one handled
  // action does not ask to continue.
  void HandleNextActionByPriority(long& seconds, std::string& name);
  // Virtual so that tests can watch the dispatch order.
  // Takes the action over: what it carries is freed when it returns or throws.
  virtual void HandleAction(IndexerAction::Action action, std::string& name, bool& continueFlag);
  void LogExceptionPipe();
  // The termination request: logs and queues a bare "Quit". Never from a signal handler.
  void Terminate();
  // The next update time from the schedule in the settings and the last update's dates.
  // Virtual so that tests can make a turn of the main loop fail.
  virtual void CalculateNextUpdateTime();

  // ---- Archives and their follow-up (archive/ArchiveFollowUp.cpp) --------------------
  // The archive is written by the engine on its worker thread, which reports it through
  // ArchiveCreated (engine callbacks, below); the rest runs on the indexer thread.

  // Asks the engine for an archive of the open index into the archive folder. False, with
  // the reason logged, without an open index or an existing archive folder, or while an
  // archive is being written already; other engine failures are thrown.
  bool HandleArchive();
  // The archive at archivePath is complete (action kArchiveCreated): rebuilds the catalogue
  // beside it, then hands it on as ArchiveAction says: the archive and the catalogue to the
  // uploader (QueueUploads), or the script to the script runner.
  void HandleArchiveCreated(const std::string& archivePath);
  // Rewrites "KSCatalog.txt" in the folder (temporary file, then rename): one line per
  // archive there. False when the folder does not exist or the catalogue cannot be written
  // (logged).
  bool UpdateCatalog(const std::u16string& folder);
  // Hands the upload requests to the archive uploader.
  void QueueUploads(const std::vector<ArchiveUploaderParam>& requests);
  // An archive status from the script runner (kind kArchiveUploaderMessage). Any thread.
  void PostArchiveStatus(int32_t status, int32_t errorKind);
  // The runner of the archive scripts, which the process's main thread serves; null where
  // no thread does (scripts are then not run, and that is logged).
  ScriptRunner* mScriptRunner = nullptr;
  // The archive that waits for the end of an update (ArchiveAfterQueuedUpdate). Indexer
  // thread only.
  struct ArchiveAfterUpdate {
    bool pending = false;
    bool untilQueueEmpty = false;
  };
  ArchiveAfterUpdate mArchiveAfterUpdate;

  // ---- Administration commands and snapshots (IndexerAdmin.cpp) -----------------------

  void HandleAdmin(IndexerAction::Action& action, std::string& name, bool& continueFlag);
  // Runs one administration command other than "Quit" and "GetIndexStatus"; success is
  // what its reply says. A failure it throws is answered as failed by HandleAdmin.
  // extra: an element the command's "Result" carries after "Success" (FindGarbageDocuments).
  void DispatchAdminCommand(const std::string& commandName, mxml_node_t* command, bool& success,
                            XMLTree& extra);
  // "GarbageDocuments" {Tag, then Path and GarbageFactor per document the engine lists for
  // uniqueWordsCount (0 or less: the engine's 200)}, cut at mMaxGarbageDocuments entries or
  // once its text would pass mMaxGarbageReplyBytes, and then ending with
  // "GarbageDocumentsTruncated" true, so that the reply always fits one message. Tests lower
  // the caps.
  XMLTree FindGarbageDocuments(int32_t tag, int32_t uniqueWordsCount);
  static constexpr int32_t kMaxGarbageDocuments = 100000;
  int32_t mMaxGarbageDocuments = kMaxGarbageDocuments;
  int64_t mMaxGarbageReplyBytes = int64_t(XMLHelper::kMaxDocumentLength) - (int64_t(1) << 20);
  // A new "IndexStatus" element for task (0 none, 1 sorting, 2 committing); may write the
  // progress log line.
  mxml_node_t* DoGetStatus(int32_t task);
  // The engine's words in the meaning administrators read them in the status:
  // "ArchiveStatus" 0 outdated, 1 waiting for the index flush, 2 waiting for a compaction,
  // 3 in progress, 4 archived, 5 failed; "CompactStatus" the reason background work waits
  // (3 machine busy, 4 disk almost full, 5 on battery, 7 another index busy, 0 none);
  // "SanityFlags" bit 0 maintenance required, bit 1 index limits reached.
  static int32_t AdminArchiveStatus(int32_t engineArchiveStatus);
  static int32_t AdminCompactPauseReason(int32_t engineCompactStatus);
  static uint32_t AdminWarningFlags(uint32_t engineSanityFlags);
  void PrepareGetStatus(int32_t task);
  mxml_node_t* CopyStatusNode();  // the caller's
  void PrepareGetSettings();
  // A copy of the settings snapshot, the caller's; secure false (a connection neither
  // under TLS nor local) leaves out what a peer could decrypt.
  mxml_node_t* CopySettingsNode(bool secure);
  void ReplaceSettingsNodeByCopy(mxml_node_t* element);

  // ---- Query connections (query/QueryReceiver.cpp) ---------------------------------

  void AddKestrunCommandReceiver(KestrunCommandReceiver* receiver);
  // Takes the receiver out of the list, then, still under the list's mutex, evaluates
  // QuitAfterUpdateOnLaunch.
  void RemoveKestrunCommandReceiver(KestrunCommandReceiver* receiver);
  int32_t CountKestrunCommandReceivers();
  // Sets the quit flag when the indexer was launched to update, no query connection is
  // open, it is idle with an empty crawl queue and its source is not a background one.
  void QuitAfterUpdateOnLaunch();
  // Puts reply (a whole document root, "KestrunQueryResult" or "KestrunAdminResult") on
  // the receiver's reply pipe while the query listener confirms, under its list mutex,
  // that the connection still exists; otherwise frees it.
  // serial: the receiver serial the request came with (IndexerAction::Action), so that
  // a connection that took over an ended one's address never gets its reply; 0 skips
  // that check.
  void SendReply(KestrunCommandReceiver* receiver, XMLTree reply, uint64_t serial = 0);

  // The TLS material of the server settings, for the query connection threads: the
  // indexer thread publishes it after each reading of the settings (the settings
  // themselves are the indexer thread's alone).
  struct TLSMaterial {
    bool available = false;
    std::string certificate;
    std::string privateKey;
    std::string passphrase;
  };
  void PublishTLSMaterial();
  TLSMaterial GetTLSMaterial();
  // Published with the TLS material: the index asks for no login (LoginType 3), so a query
  // connection's first request admits it as a login would.
  std::atomic<bool> mAsksNoLogin{false};

  // ---- Query requests (query/QueryRequests.cpp) ----------------------------------------------

  void HandleQuery(IndexerAction::Action& action, std::string& name, bool& continueFlag);
  void GetIndexInfo(int32_t tag, KestrunCommandReceiver* receiver, uint64_t serial = 0);
  void Login(int32_t tag, IndexerAction::Action& action);
  // The login type "GetIndexInfo" reports: 2 users, 1 anonymous, 3 none.
  int32_t LoginType();

  // ---- Document requests (query/DocumentRequests.cpp) -------------------------------
  // "GetDocData", "GetDocExcerpt", "GetDocMultipleExcerpts", "GetDocSpotlightAttributes" and
  // "GetMultipleDocsContent": reads the request's fields, serves it and answers receiver (of
  // that serial); false for any other request. Indexer thread.
  bool ServeDocumentRequest(std::string_view request, mxml_node_t* element, int32_t tag,
                            KestrunCommandReceiver* receiver, uint64_t serial);
  // The handlers. Each answers its reply ("DocumentsData", "DocumentsExcerpt",
  // "DocumentsMultipleExcerpts", "DocumentsSpotlightAttributes", "MultipleDocumentsContent")
  // with one "Document" per requested id in request order, the id as the client sent it.
  // The reply holds at most mMaxReplyDocuments documents and stops before its text would
  // pass mMaxReplyBytes; a reply cut short ends with "ResultsTruncated" true. ids and paths
  // of the two multiple-document requests are pairs (the n-th path belongs to the n-th id).
  // Engine failures are thrown (the request then gets no reply).
  struct Query;  // the protocol query, in the query model's section below
  void GetDocsData(int32_t tag, const std::vector<int32_t>& ids, KestrunCommandReceiver* receiver,
                   uint64_t serial);
  void GetDocsExcerpt(int32_t tag, std::vector<Query> queries, bool orOperator,
                      const std::vector<int32_t>& ids, int32_t lengthInWords,
                      KestrunCommandReceiver* receiver, uint64_t serial);
  void GetDocsMultipleExcerpt(int32_t tag, std::vector<Query> queries, bool orOperator,
                              const std::vector<int32_t>& ids,
                              const std::vector<std::string>& paths, int32_t lengthInWords,
                              int32_t maxPerDocument, bool sortByRank, int32_t options,
                              KestrunCommandReceiver* receiver, uint64_t serial);
  void GetDocsSpotlightAttributes(int32_t tag, const std::vector<int32_t>& ids,
                                  KestrunCommandReceiver* receiver, uint64_t serial);
  void GetMultipleDocsContent(int32_t tag, const std::vector<int32_t>& ids,
                              const std::vector<std::string>& paths,
                              KestrunCommandReceiver* receiver, uint64_t serial);
  // Brings ids that went stale up to date, in place: the n-th id stays when its document
  // exists and its record's path equals the n-th path byte for byte; otherwise it becomes
  // the document filed under that path (ids are never reused: a re-indexed file has a new
  // one), or -1 when none is. An id without a path (beyond the paths, or an empty one) stays
  // when its document exists, else -1.
  void GetUpdatedDocIDs(std::vector<int32_t>& ids, const std::vector<std::string>& paths);

  // ---- The contents of one document (query/DocumentContent.cpp) ---------------------
  // "GetDocContent", answered from the stored fields or after a fresh extraction; false for
  // any other request. Indexer thread.
  bool ServeDocumentContentRequest(std::string_view request, mxml_node_t* element, int32_t tag,
                                   KestrunCommandReceiver* receiver, uint64_t serial);
  struct ContentQuery;  // a request waiting for an extraction, below
  // One "GetDocContent" for the document id (docs/wire-format.md, "Document contents"):
  // answered from the stored fields, or, when the file has changed since it was indexed
  // (and extractIfOutdated) or the index holds no text for it (and the main content is
  // wanted), by a fresh extraction: an "Extract" for the file and a ContentQuery that its
  // result answers (pipeline/ExtractionResults.cpp). Only a file ExtractableForClient is
  // extracted. Answered exactly once: a failure still gets "Tag", "Path" and an empty
  // "Content", and is then thrown on, unless the id names no document.
  void GetDocContent(int32_t tag, int32_t id, bool skipMainContent, bool extractIfOutdated,
                     KestrunCommandReceiver* receiver, uint64_t serial);
  // Whether the file at path (UTF-8) may be extracted for a client now: its links resolved,
  // a regular file this process can read, inside an enabled indexed location, neither it
  // nor its target an ignored file, and an extractor program to run. Never throws.
  bool ExtractableForClient(const std::string& path);
  // The first request waiting for path leaves mContentQueries and is answered from the
  // stored fields of the document now indexed at path (or with "Tag", "Path" and an empty
  // "Content" when there are none to read): the extraction it waited for gave no text.
  // False when none waits. Never throws.
  bool AnswerContentQueryFromStoredFields(const std::string& path);
  // Every waiting request, answered so: no extraction result will come for them.
  void AnswerAllContentQueriesFromStoredFields();
  void AnswerFromStoredFields(const ContentQuery& query);
  // A "DocumentContent" reply (root: its "KestrunQueryResult") whose text would pass
  // mMaxContentReplyBytes has its texts cut, "Content" first, until it fits, and ends with
  // "ContentTruncated" true: a reply over the message limit could never be sent, and the
  // client would get no answer at all. Tests lower the cap.
  void FitContentReply(mxml_node_t* root) const;
  static constexpr int64_t kContentReplyMargin = int64_t(64) << 10;
  int64_t mMaxContentReplyBytes = int64_t(XMLHelper::kMaxDocumentLength) - kContentReplyMargin;

  // ---- Suggestions (query/Suggestions.cpp) --------------------------------------------
  // "GetPartialWordSuggestions" and "GetQuerySuggestion"; false for any other request.
  // Indexer thread.
  bool ServeSuggestionRequest(std::string_view request, mxml_node_t* element, int32_t tag,
                              KestrunCommandReceiver* receiver, uint64_t serial);
  // Replies "PartialWordSuggestions": the index's words near partialWord (UTF-8), at most
  // count of them, after the caps below.
  void GetPartialWordSuggestions(int32_t tag, const std::string& partialWord, bool startingWith,
                                 int32_t maxEditDistance, float distanceRankFactor, int32_t count,
                                 KestrunCommandReceiver* receiver, uint64_t serial);
  // Replies "QuerySuggestion": a better word for a word of the queries that the index lacks,
  // when the engine has one. Queries on the Spotlight-attributes field alone take no part.
  void GetQuerySuggestion(int32_t tag, const std::vector<Query>& queries, int32_t maxEditDistance,
                          float distanceRankFactor, KestrunCommandReceiver* receiver,
                          uint64_t serial);
  // The caps that keep one suggestion request from holding the indexer thread, which serves
  // every client and the indexing: larger asks are served at the cap (docs/wire-format.md,
  // "Suggestions"). The engine scans a bounded number of terms for each word it mends; the
  // edit distance bounds the work per term, and the word cap the number of scans.
  static constexpr int32_t kMaxSuggestions = 1000;
  static constexpr int32_t kMaxSuggestionEditDistance = 4;
  static constexpr int32_t kMaxSuggestionQueryWords = 8;

  // ---- Query model and query building (query/QueryBuilding.cpp) ----------------------
  // What a search client sends (docs/wire-format.md, "Search queries") and its translation
  // into the engine's queries. Indexer thread (BuildKSQuery reads the log and its options).

  // One protocol query: a search string, the fields it applies to (bit j: field j of the
  // nine; -1 all), its operator (0-12), the proximity of operator 6 and the ignore-mask
  // bits of operator 7 (Kestrun::kIgnore*).
  struct Query {
    std::u16string String;
    int32_t Fields = -1;
    int32_t SearchOperator = 4;
    int32_t Proximity = 0;
    int32_t ExactStringIgnoreMask = 0;
  };
  // One result filter as the client sends it; the filter passes evaluate it.
  struct Filter {
    int32_t FilterKind = 0;
    int32_t FilterOperator = 0;
    int32_t FilterIgnoreMask = 0;
    int32_t FilterRegexOptions = 0;
    int32_t FilterRegexResultOperator = 0;
    std::u16string FilterRegexResultValue;
    std::u16string FilterString;
    std::u16string FilterTokenSeparator;
    int32_t FilterAge = 0;
    int64_t FilterDate = 0;
    int64_t FilterDateRangeStart = 0;
    int64_t FilterDateRangeEnd = 0;
    int32_t FilterFileType = 0;
  };
  // Append one record per "Query" (or "Filter") child of element, in document order; a
  // child value that is absent or does not read takes the record's default.
  static void GetQuery(mxml_node_t* element, std::vector<Query>& queries);
  static void GetFilter(mxml_node_t* element, std::vector<Filter>& filters);
  // Appends the nine fields' default weights, in field order.
  static void SetDefaultWeights(Kestrun::Query& query);
  // Appends one engine query per protocol query (none for a regular-expression query with
  // an empty or unparsable string) and, when queries are logged, their text to logText.
  // error: 0, or 1 when a search string does not parse; neither list nor text is cleared.
  void BuildKSQuery(const std::vector<Query>& queries, std::vector<Kestrun::Query>& out,
                    int32_t& error, std::string& logText) const;

  // ---- Search execution (query/QuerySearch.cpp) ----------------------------------------
  // One "Search" request: builds the engine queries, runs the engine's search and the
  // filter passes, and replies "FoundDocuments" to receiver (of that serial) through the
  // reply path. Indexer thread.
  void DoSearch(int32_t tag, const std::vector<Query>& queries, bool orOperator,
                const std::vector<Filter>& filters, const std::string& pathRestriction,
                int32_t maxResults, KestrunCommandReceiver* receiver, uint64_t serial);
  // Appends one "Document" for the document to parent; a null record writes "ID" and "Rank"
  // only. The record is never read beyond length.
  void PrepareResult(int32_t id, float rank, const void* record, uint32_t length,
                     mxml_node_t* parent);
  // Adds a retained document to the pending reply (mFiltering.pendingReply), within the
  // reply's caps; the final filter pass calls it for each document it keeps.
  void AddToPendingReply(int32_t id, float rank, const void* record, int32_t length);
  // The reply's caps: at most mMaxReplyDocuments "Document"s, and no more once the reply's
  // text would pass mMaxReplyBytes (the message limit less a margin for the children that
  // follow the documents); a reply cut short says "ResultsTruncated". Tests lower them.
  static constexpr int32_t kMaxReplyDocuments = 100000;
  static constexpr int64_t kReplyTailMargin = int64_t(1) << 20;
  int32_t mMaxReplyDocuments = kMaxReplyDocuments;
  int64_t mMaxReplyBytes = int64_t(XMLHelper::kMaxDocumentLength) - kReplyTailMargin;
  // The pending reply's count and size so far. Indexer thread only.
  struct ReplyFill {
    int32_t documents = 0;
    int64_t bytes = 0;
    bool truncated = false;
  };
  ReplyFill mReplyFill;

  // ---- Result filters (query/QueryFilters.cpp) ----------------------------------------
  // The filters of a search, copied in evaluation order (the cheap kinds first, the ones
  // that can never pass left out), and the queries kept beside them.
  static void CopyAndReorderFilters(const std::vector<Filter>& filters, std::vector<Filter>& copy,
                                    const std::vector<Query>& queries, std::vector<Query>& kept);
  // Splits text at every occurrence of the whole separator into tokens (cleared first); an
  // empty separator gives text whole, an empty text one empty token. Answers the count.
  static int32_t tokenizestring(const std::u16string& text, const std::u16string& separator,
                                std::vector<std::u16string>& tokens);
  // The token that starts at position, which moves past the next separator; false once
  // position is past the end.
  static bool tokenizestring(const std::u16string& text, char16_t separator, size_t& position,
                             std::u16string& token);
  // What the filter callback shares with the running search. Indexer thread only.
  struct SearchFilters {
    std::vector<Filter> copy;
    bool orOperator = false;
    std::string pathRestriction;  // UTF-8; a byte prefix of the kept paths
    int32_t filteredOutByPath = 0;
    // "FoundDocuments" while the final pass adds the documents it keeps, else null.
    mxml_node_t* pendingReply = nullptr;
    bool binaryDates = false;  // the asking connection's choice, for PrepareResult
    // Documents in which a pattern match hit the limits (each rejected by that filter),
    // for the search's timing line; the search resets it, the passes only add.
    int32_t stoppedMatches = 0;
  };
  SearchFilters mFiltering;
  // The per-pass state of the filter callback (from Start to Stop of one pass).
  struct FilterPass;
  std::shared_ptr<FilterPass> mFilterPass;
  // The current time of the date filters, in seconds since 1970; tests set it.
  std::function<int64_t()> mFilterClock;

  // ---- Administration commands that change the index (IndexerAdmin.cpp) ---------------

  bool HandleSetSettings(mxml_node_t* element);
  void HandleResetPathsHavingPrivilegeError();

  // ---- Index opening and closing, extractor pool (IndexerIndex.cpp) -------------------

  void OpenIndex(const std::string& indexPath);
  void CloseIndex();
  void PrepareExtractors();
  // Whether one more extractor thread is to start now (the pool's growth rule); keeps the
  // time since which a request has waited for a free extractor.
  bool ExtractorNeeded();
  // Between actions: while Extract commands wait on the queue and the pool may still grow
  // (PoolMayGrowForWaitingCommands), asks the growth rule again, so that commands stuck
  // behind a busy extractor (one that hangs on a file) get another one after the rule's
  // wait even when no new command or result comes; the idle wait of the main loop lasts at
  // most kPoolGrowthCheckMicroseconds meanwhile.
  void GrowPoolForWaitingCommands();
  bool PoolMayGrowForWaitingCommands();
  static constexpr int64_t kPoolGrowthCheckMicroseconds = 1000000;
  // The end of the pool at the end of the run (pipeline/ExtractorPool.cpp): drops the
  // queued commands, ends every extractor thread (one busy in an exchange has its extractor
  // killed) and waits at most mExtractors.stopMicroseconds for them, each collecting its
  // process; then frees the records of the threads that ended. The command queue stays
  // usable.
  void StopExtractorThreads();

  // ---- Document-data records (Indexer.cpp) -------------------------------------------
  // The record the engine keeps beside each document, in the layout of the open index's
  // version (mIndexVersionMajor.mIndexVersionMinor); the codec is
  // foundation/DocDataRecord.h. Dates are seconds since 1970, kept from 1970 to 2106.

  // A record that owns its bytes (its length is the bytes' size); DeallocDocData empties
  // it, and it frees itself when it goes.
  struct DocData {
    std::string bytes;
    const void* Data() const { return bytes.data(); }
    int32_t Length() const { return int32_t(bytes.size()); }
  };
  // Texts are NUL-terminated UTF-8 (null reads as empty). itemType: the crawler's item
  // type number. A display name equal to a non-empty title takes one byte.
  void AllocDocData(const char* path, const char* title, const char* author,
                    int64_t modificationDate, int64_t creationDate, int64_t attributeDate,
                    int64_t fourthDate, int64_t size, int32_t itemType, bool contentFlag,
                    bool visible, const char* language, const char* tags, uint32_t label,
                    const char* displayName, DocData& out) const;
  // Decodes without copying: the texts point into the record, NUL-terminated, and live as
  // long as it; a part that the record does not hold within length takes its fallback.
  // No byte beyond length is read.
  void ExtractDocData(const void* bytes, int32_t length, const char*& path, const char*& title,
                      const char*& author, int64_t& modificationDate, int64_t& creationDate,
                      int64_t& attributeDate, int64_t& fourthDate, int64_t& size, int32_t& itemType,
                      bool& contentFlag, bool& visible, const char*& language, const char*& tags,
                      uint32_t& label, const char*& displayName) const;
  void ExtractDocData(const DocData& record, const char*& path, const char*& title,
                      const char*& author, int64_t& modificationDate, int64_t& creationDate,
                      int64_t& attributeDate, int64_t& fourthDate, int64_t& size, int32_t& itemType,
                      bool& contentFlag, bool& visible, const char*& language, const char*& tags,
                      uint32_t& label, const char*& displayName) const;
  static void DeallocDocData(DocData& record);
  // The same decoding, as one view of every part.
  DocDataRecord::View DecodeDocData(const void* bytes, int32_t length) const;

  // ---- Engine callbacks ---------------------------------------------------------------
  // The archive follow-up and the search's filters give the others their real work.

  // Records order by their paths alone. With mComparisonMode on (the documents inside a
  // folder are being looked up) a key record compares equal to every record whose path
  // begins with its path, and GetDocDataKey answers kPrefix to match.
  int CompareDocData(Kestrun* engine, const void* a, int32_t aLength, const void* b,
                     int32_t bLength) override;
  // The key of a record is its path.
  KeyMatch GetDocDataKey(Kestrun* engine, const void* data, int32_t length,
                         std::string& key) override;
  void StartFilteringDocData(Kestrun* engine) override;
  bool FilterDocData(Kestrun* engine, int32_t documentId, float rank, const void* data,
                     int32_t length) override;
  void StopFilteringDocData(Kestrun* engine) override;
  // Converts a record written on a machine of the other byte order, in place.
  void SwapDocData(Kestrun* engine, void* data, int64_t length) override;
  // On the engine's archive worker: hands the archive to the indexer thread (an action of
  // kind kArchiveCreated).
  void ArchiveCreated(Kestrun* engine, const std::string& archivePath) override;
  bool SearchProgress(ProgressAction action, float value) override;
  // Folds one filter's result into the list result; true when that decides the list
  // (or-operator: a pass; otherwise: a failure). Virtual so that tests see each call.
  virtual bool EvaluateFilterListResultForFilterResult(bool result, bool& listResult);

  // ---- Members ------------------------------------------------------------------------
  // Public: the object's operations live in several files and its tests set the state a
  // case needs. Only the indexer thread touches them, except where a lock is named.

  CLogFile* mLog = nullptr;  // written by the indexer thread through SetLog only
  CMutex mLogPointerMutex;
  // The log pointer for threads other than the indexer thread (the signal thread may
  // log while the start-up replaces the log).
  void SetLog(CLogFile* log) {
    StMutexLocker locker(&mLogPointerMutex);
    mLog = log;
  }
  CLogFile* LogForOtherThreads() {
    StMutexLocker locker(&mLogPointerMutex);
    return mLog;
  }
  CLogFile* mBenchmarkLog = nullptr;
  // The start-up's log in the product folder, closed once the index's own log is open and
  // kept (the signal thread may still be writing to it).
  CLogFile* mTemporaryLog = nullptr;
  std::string mProgramPath;
  std::vector<std::string> mArguments;
  bool mQuit = false;
  // The process's exit status: 0 after a normal run, 1 when the start-up failed, 2 for a
  // wrong command line.
  int32_t mExitStatus = 0;
  int32_t mPIDInConfig = 0;

  // ---- Parts: state that changes together, each under one owner ---------------------

  // The crawl under way. Indexer thread only.
  struct CrawlState {
    std::string resumePoint;
    bool done = false;
    bool paused = false;
    bool aborted = false;  // the running crawl was told to stop
    // From the "StartCrawling" of the head step until its crawl ends or the crawler exits:
    // only then is there a crawl to abort, and is the head the step being crawled.
    bool running = false;
    int64_t startTime = 0;         // seconds; the running location crawl's start
    int64_t phaseStartTime = 0;    // seconds; 0 while no phase runs
    int32_t phase = kPhaseUpdate;  // the phase the statistics are kept for
    bool phaseOnEmptyIndex = false;
  };
  // The counts the status reports for the crawl. Indexer thread only.
  struct CrawlProgress {
    int32_t locationItemCount = 0;
    int32_t locationExtractableCount = 0;
    int32_t itemsDoneAtStart = 0;  // itemsDone when the current progress period began
    int32_t itemsDone = 0;
    int32_t itemsTotal = 0;
    int32_t itemsNextPhase = 0;
    int64_t startTime = 0;  // seconds; the start of the current progress period
    std::string lastCrawled;
  };
  // The crawler program and how it is run. Indexer thread only; read from the parameters
  // and the Config file.
  struct CrawlerProcess {
    std::u16string path;
    int32_t versionMajor = 0;
    int32_t versionMinor = 0;
    int32_t pid = 0;
    uint16_t port = 0;
    bool portFixed = false;
    int32_t minTimeout = 0;
    int32_t maxTimeout = 0;
    int32_t timeoutByMegabyte = 0;
  };
  // The extractor program and its pool of threads. Indexer thread only; each record of
  // threads has its own mutex for the thread's owner slot.
  struct ExtractorPool {
    std::u16string path;
    // Whether path names a program this process may run, found at the first file that
    // could be extracted and kept for the process (the path comes with the parameters);
    // "missing" is logged once.
    bool programChecked = false;
    bool programUsable = false;
    int32_t count = 0;  // from the parameters file
    int32_t max = 0;
    int32_t running = 0;
    int64_t waitStart = 0;  // microseconds; since when a request waits for an extractor
    std::list<ExtractorThreadInfo*> threads;
    // The longest StopExtractorThreads waits for the threads to end.
    int64_t stopMicroseconds = 5000000;
  };
  // What the last archive upload reported (kArchiveUploaderMessage). Indexer thread only.
  struct ArchiveUpload {
    // kInterrupted: an upload was under way when the last process ended.
    enum Status : int32_t { kNone = 0, kUploading = 1, kDone = 2, kFailed = 3, kInterrupted = 4 };
    struct Failure {
      int32_t kind = 0;
      int32_t libcurlError = 0;
      std::string description;
    };
    int32_t status = kNone;
    Failure failure;  // of a failed upload; an upload under way or done clears it
    int64_t bytesDone = 0;
    int64_t bytesTotal = 0;
  };
  // The running search. The indexer thread writes; a query connection's receiver reads the
  // progress pair (each value whole) for "GetSearchProgress".
  struct SearchState {
    bool running = false;
    int64_t start = 0;  // monotonic microseconds: the search proper began (its time-out)
    int32_t tag = 0;    // the running search's tag, matched against its connection's abort
    // The asking connection's time-out and abort, held while the search runs.
    std::shared_ptr<KestrunSearchControl> control;
    // 1 searching or filtering, 2-5 the engine's filtering and excerpt steps; 0 and -1.0
    // while no search runs.
    std::atomic<int32_t> progressAction{0};
    std::atomic<float> progressValue{-1.0f};
  };
  // The dates of the index's updates, saved in Config. Indexer thread only.
  struct UpdateDates {
    bool skipFirstDate = false;  // from the parameters file
    int64_t firstStop = 0;
    int64_t lastStart = 0;
    int64_t lastStop = 0;
    int64_t next = 0;  // the next scheduled update; 0 none
  };

  CrawlState mCrawl;
  CrawlProgress mProgress;
  CrawlerProcess mCrawler;
  ExtractorPool mExtractors;
  ArchiveUpload mUpload;
  SearchState mSearch;
  UpdateDates mUpdates;

  // ---- Queues and the other threads' owner slots (each slot under its mutex) ---------

  CPipe<CrawlerCommand> mCrawlerCommandQueue{-1};
  CPipe<ExtractorCommand> mExtractorCommandQueue{-1};
  CPipe<IndexerAction::Action> mActionQueue{-1};
  std::array<std::deque<IndexerAction::Action>, 3> mActionLanes;  // priorities 0, 1, 2
  // Queries go before crawler and extractor results, but searches that follow one another
  // without a pause would hold an update back for as long as they come: results that have
  // waited kResultsWaitMicroseconds behind queries get the turns before them for the next
  // kResultsSliceMicroseconds. Monotonic microseconds; indexer thread only.
  static constexpr int64_t kResultsWaitMicroseconds = 100000;
  static constexpr int64_t kResultsSliceMicroseconds = 100000;
  int64_t mResultsWaitingSince = 0;  // 0: no result waits, or one was just handled
  int64_t mResultsSliceEnd = 0;

  CrawlerCommandSender* mCrawlerCommandSender = nullptr;
  CMutex mCrawlerCommandSenderMutex;
  CrawlerResultReceiver* mCrawlerResultReceiver = nullptr;
  CMutex mCrawlerResultReceiverMutex;
  KestrunListener* mQueryListener = nullptr;
  CMutex mQueryListenerMutex;
  std::list<KestrunCommandReceiver*> mQueryConnections;
  CMutex mQueryConnectionsMutex;
  ArchiveUploader* mArchiveUploader = nullptr;
  CMutex mArchiveUploaderMutex;

  ExceptionQueue mExceptionQueue{-1};
  int64_t mExceptionSecond = 0;
  int32_t mExceptionCount = 0;

  // ---- Snapshots for the connection threads ------------------------------------------

  CMutex mStatusMutex;
  int64_t mNextProgressLogTime = 0;
  // The main loop's refresh of the status snapshot. A turn that handled only crawler
  // results (a crawl's turns come by the thousand a second) refreshes it at most every
  // kStatusRefreshMicroseconds; one left stale makes the next idle wait no longer than
  // that, so what a client reads is never older. Indexer thread only.
  static constexpr int64_t kStatusRefreshMicroseconds = 200000;
  bool mTurnOnlyResults = false;  // the last turn handled crawler results and nothing else
  bool mStatusStale = false;
  int64_t mStatusRefreshDue = 0;  // monotonic microseconds
  void RefreshStatusAfterTurn();
  XMLTree mStatusSnapshot;  // under mStatusMutex
  CMutex mSettingsMutex;
  XMLTree mSettingsSnapshot;  // under mSettingsMutex
  CMutex mTLSMaterialMutex;
  TLSMaterial mTLSMaterial;  // under mTLSMaterialMutex

  // ---- The index, its settings and the rest of the indexer thread's state ------------

  Kestrun* mEngine = nullptr;
  uint32_t mIndexVersionMajor = 0;
  uint32_t mIndexVersionMinor = 0;
  std::string mHomePath;
  std::string mIndexPath;
  bool mOnStartupVolume = false;
  int32_t mStatus = 100;  // 100 idle, 1 disk full, 200-202 crawling
  bool mOrphanFilesNotPruned = false;
  int64_t mNextCommitTime = 0;  // seconds; the running crawl's next periodic commit
  // Seconds between two periodic commits of a crawl, and from a crawl's start to its first:
  // the integer preference "PeriodicCommitSeconds" (1 to 600) when set, else 600. Only
  // tests set it, so that commits fall between the moments they stop an indexer at.
  static constexpr int64_t kPeriodicCommitSeconds = 600;
  int64_t mPeriodicCommitSeconds = kPeriodicCommitSeconds;
  std::deque<CrawlerQueueElem> mCrawlerQueue;

  IndexSettings mSettings;
  std::vector<std::string> mPathsHavingPrivilegeError;
  bool mRebuild = false;
  std::vector<int32_t> mSeenDocuments;
  bool mPruneArmed = false;
  bool mKeepOrphans = false;
  std::vector<ResumeItem> mResumeList;
  // A crawled document waiting for its contents in the extraction queue. The per-file
  // decision fills it; the element owns the file's record, which goes with it.
  struct DocExtraction {
    bool existedBefore = false;  // the index holds a version of the document
    int32_t oldDocumentId = -1;  // that version's engine id; -1 none
    std::string path;  // the file, UTF-8 (also in record): where a crawl cut short resumes
    DocData record;    // the new document-data record built from the crawl
    std::u16string locationPath;  // the indexed location it belongs to
  };
  // Documents waiting for their contents, in crawl order; the front is the next one an
  // extractor delivers.
  std::deque<DocExtraction> mExtractionQueue;
  // The paths of the crawl's extractions sent and not answered yet. The queue above is
  // emptied when the crawler dies, the commands are not: the resumed crawl queues those
  // files again without sending them a second time, so that no file takes two extractors
  // (nor is listed twice among the ignored files when it fails). Emptied with the
  // extractor threads' stop, which ends whatever they had not answered.
  std::unordered_set<std::string> mCrawlExtractionsOut;
  // A search client's request for the contents of a file, waiting for the extraction it
  // queued: answered by the first "FileContent" of its path that no queued extraction takes,
  // or from the stored fields by such a "NoExtraction" or "BlacklistFile".
  struct ContentQuery {
    KestrunCommandReceiver* receiver = nullptr;  // the connection that asked; not owned
    uint64_t receiverSerial = 0;                 // that connection's serial (IndexerAction::Action)
    int32_t tag = 0;                             // the request's "Tag", returned in the reply
    std::string path;                            // UTF-8, the file awaited
    bool skipMainContent = false;                // the answer's "Content" stays empty
  };
  // In the order they were made.
  std::vector<ContentQuery> mContentQueries;
  std::string mLastExtractedPath;  // UTF-8; the last document whose contents came
  std::string mResumePath;
  int32_t mResumeProgress = 0;
  bool mBlacklistUpdated = false;
  // Longest wait of an idle turn of the main loop; tests shorten it.
  int64_t mMaxIdleWaitMicroseconds = 60000000;
  bool mDiskFull = false;
  int64_t mLastDiskCheck = 0;
  bool mIgnoreAttributesModificationDate = false;
  std::vector<IndexInfo> mIndexInfos;
  uint16_t mQueryPort = 0;
  std::u16string mIndexName;
  std::string mLocalLoginKey;
  std::string mEncryptionPassword;
  bool mParametersSecretUnreadable = false;  // line 9 or 10 did not decrypt
  int32_t mSourceID = 0;
  StarterSettings mServerSettings;
  // Failed query logins (indexer thread only) and the clock they count with; tests set
  // the clock, an empty one is the system's.
  LoginBackoff mQueryLoginBackoff;
  std::function<int64_t()> mQueryLoginClock;
  bool mLogQuery = false;
  bool mUpdateOnLaunch = false;
  bool mSkipCrawlQueue = false;
  bool mComparisonMode = false;
  std::string mLastNextExtractedPath;
  int64_t mLastNextExtractedChange = 0;
  int32_t mLastLoggedStatus = 100;
  int32_t mLastLoggedTask = 0;
  OSVersion mSystemVersion;  // what definitions' MinOS and MaxOS are compared with
  bool mBinaryDates = false;
  bool mUseRelativePathForParentFolder = false;
  bool mUseFullPathForParentFolder = false;
};

// The extraction queue's element, for code outside the class.
using DocExtraction = Indexer::DocExtraction;

// The system version definitions are compared with: the "SystemVersion" preference
// ("major.minor.patch", shared domain) when set, else the kernel release.
OSVersion KsRunningSystemVersion();

// value in decimal with a comma between groups of three digits ("-" in front when
// negative) into buffer, which must hold 27 characters; returns buffer.
char* groupDigits(int64_t value, char* buffer);
