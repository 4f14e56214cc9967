// ArchiveUploader: the indexer's upload thread. After an archive is made, the archive
// follow-up hands it the archive and the catalogue "KSCatalog.txt"; the thread sends them
// to the server of the index settings (platform/upload: one libcurl multi handle, several
// files at once), retries a timed-out upload once, empties the local archive once the
// server holds all of it, and reports to the indexer thread with archive status actions
// (kind kArchiveUploaderMessage, priority 0).
//
// Status of one file: 1 while it is sent (bytes done and total, at most about once every
// two seconds, never in its first second nor for a file of 0 bytes), then 2 sent, or 3
// failed with an error kind (1 the server could not be reached: libcurl codes 1, 3, 5, 6,
// 7; 2 the login was refused: 67; 4 any other failure), libcurl's code and its text. A
// file counts as sent only when the server holds its whole size (platform/upload); only
// then, and only while the archive's path still names the file that was sent, is the
// archive emptied (it stays in its folder, so the catalogue still lists it); the catalogue
// is never emptied. A first time-out (28) gives no status: the request waits for its one
// retry, which starts once nothing else is in flight, and while it runs every new request
// waits behind it. A request whose local file cannot be opened is dropped without a
// status (a catalogue that could not be written).
//
// Trust and limits, read from the indexer's preferences for each file: an sftp server's
// key must be in ~/.ssh/known_hosts of the user the indexer runs as; TLS servers are
// checked against the system's authorities plus the PEM file of ArchiveUploadCAFile;
// connecting may take 30 s, and a transfer that moves nothing for ArchiveUploadStallTime
// seconds (default 60) times out.
//
// Threads: built and started by the index opening (Indexer::StartArchiveUploader); runs
// until its request queue is aborted (Abort, at the index closing), then reports each file
// still in flight as failed with 42 (kind 4), drops the waiting ones and ends. Only this
// thread touches the transfers and both lists; other threads only put requests (AddRequest)
// or abort, while the owner slot holds the uploader, under the slot's mutex. Failures of a
// turn go to the exception queue with a level "ArUp" 100/1/0 and the thread goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CPipe.h"
#include "foundation/ExceptionQueue.h"
#include "indexer/IndexerAction.h"
#include "indexer/archive/ArchiveUploadRequest.h"
#include "threads/CThread.h"

class CMutex;
class KsUploadSession;
struct KsUploadResult;

class ArchiveUploader : public CThread {
 public:
  using ArchiveUploaderParam = ::ArchiveUploaderParam;

  static constexpr uint32_t kClass = KsClassCode("ArUp");
  // Preferences of the indexer's domain (and the shared suite).
  static constexpr char kStallTimePreference[] = "ArchiveUploadStallTime";  // int, seconds
  static constexpr char kCAFilePreference[] = "ArchiveUploadCAFile";        // string, a PEM path
  static constexpr int64_t kDefaultStallSeconds = 60;
  static constexpr int64_t kConnectSeconds = 30;

  // The error kinds of a failed file's status.
  enum ErrorKind : int32_t { kNoError = 0, kUnreachable = 1, kLoginRefused = 2, kOtherFailure = 4 };
  static int32_t ErrorKindOf(int32_t libcurlCode);

  // libcurl's global set-up; once per process, before the first uploader (the indexer's
  // start). Calling it again is harmless.
  static void Init();

  ArchiveUploader(ArchiveUploader** slot, CMutex* mutex, ExceptionQueue* exceptionQueue,
                  CPipe<IndexerAction::Action>* actionQueue);
  ~ArchiveUploader() override;

  // Queues one file to send. Any thread, under the slot's mutex while the slot holds this
  // uploader. Throws "thre" 5 once the uploader was aborted.
  void AddRequest(ArchiveUploaderParam request);
  // Makes the thread end: queued requests are dropped and files in flight reported as
  // failed (42). Any thread, under the slot's mutex while the slot holds this uploader.
  void Abort();

 protected:
  int Run() override;

 private:
  struct ProgressState {
    std::string path;
    int64_t nextSeconds = 0;  // a progress status goes only once the time is past this
  };
  struct Item {
    ArchiveUploaderParam request;
    std::string localPath;
    uint64_t transfer = 0;
    bool fromWaitingList = false;
    std::shared_ptr<ProgressState> progress;
  };

  void Turn();
  // Starts the request; false when its local file cannot be opened (dropped, no status).
  bool AddItem(ArchiveUploaderParam request, bool fromWaitingList);
  // Ends the item of transfer with code (result: the transfer's, null at shutdown).
  void RemoveItem(uint64_t transfer, int32_t code, const KsUploadResult* result, bool fromTransfer);
  void PostStatus(const std::string& path, int32_t status, int32_t code,
                  const std::string& description, int64_t done, int64_t total);

  ExceptionQueue* mExceptionQueue;
  CPipe<ArchiveUploaderParam> mRequests{-1};
  std::vector<ArchiveUploaderParam> mWaiting;  // in arrival order
  CPipe<IndexerAction::Action>* mActionQueue;
  std::unique_ptr<KsUploadSession> mSession;  // null while nothing is in flight
  std::vector<Item> mInFlight;                // in start order
};
