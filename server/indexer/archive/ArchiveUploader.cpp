/*
 * Sends finished archives and their catalogue on a thread of its own and tells the indexer how the
 * files went. A request passes from AddRequest through mRequests to Turn, which starts it with
 * AddItem or parks it in mWaiting. Turn then drives the session, and RemoveItem takes out what has
 * ended, reports it or queues its retry, and starts a waiting request once nothing is in flight.
 * The session and both lists belong to this thread and need no lock. The Indexer methods start the
 * thread and stop it by aborting the request queue and watching the owner slot.
 */
#include "indexer/archive/ArchiveUploader.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/CPreferences.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "threads/CMutex.h"
#include "upload/KsUpload.h"

namespace {

constexpr char kPreferencesDomain[] = "com.velmordev.KestrunPro";
constexpr char kArchiveExtension[] = ".ksarchive";
constexpr long long kIdleWaitMicroseconds = 1000000;
// Bounds the wait in Perform, and so roughly how long a new request or the abort goes unnoticed
// while files are in flight.
constexpr int32_t kBusyWaitMilliseconds = 100;
// The longest the index closing waits for the thread to report what was in flight and end.
constexpr int64_t kStopMicroseconds = 10000000;

// The size test comes first because the subtraction would wrap for a text shorter than end.
// "Data.ksarchive" (14 characters) is compared from position 4 with the 10 of ".ksarchive"; case
// counts.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Returns false and leaves scheme untouched for an action outside 1000 to 1005, such as 1100, the
// first script action.
bool SchemeOf(int32_t action, KsUploadScheme& scheme) {
  switch (action) {
    case ArchiveUploaderParam::kFtp:
      scheme = KsUploadScheme::kFtp;
      return true;
    case ArchiveUploaderParam::kFtps:
      scheme = KsUploadScheme::kFtps;
      return true;
    case ArchiveUploaderParam::kFtpControlTls:
      scheme = KsUploadScheme::kFtpControlTls;
      return true;
    case ArchiveUploaderParam::kSftp:
      scheme = KsUploadScheme::kSftp;
      return true;
    case ArchiveUploaderParam::kHttp:
      scheme = KsUploadScheme::kHttp;
      return true;
    case ArchiveUploaderParam::kHttps:
      scheme = KsUploadScheme::kHttps;
      return true;
    default:
      return false;
  }
}

}  // namespace

// The default takes in a time-out that gets no further retry (28) and the abort at shutdown (42),
// so both reach the indexer as kind 4.
int32_t ArchiveUploader::ErrorKindOf(int32_t libcurlCode) {
  switch (libcurlCode) {
    case upload_code::kOk:
      return kNoError;
    case upload_code::kUnsupportedProtocol:
    case upload_code::kUrlMalformat:
    case upload_code::kCouldntResolveProxy:
    case upload_code::kCouldntResolveHost:
    case upload_code::kCouldntConnect:
      return kUnreachable;
    case upload_code::kLoginDenied:
      return kLoginRefused;
    default:
      return kOtherFailure;
  }
}

void ArchiveUploader::Init() { KsUploadGlobalInit(); }

ArchiveUploader::ArchiveUploader(ArchiveUploader** slot, CMutex* mutex,
                                 ExceptionQueue* exceptionQueue,
                                 CPipe<IndexerAction::Action>* actionQueue)
    : CThread(slot, mutex, nullptr), mExceptionQueue(exceptionQueue), mActionQueue(actionQueue) {}

// Defined here because the header only declares KsUploadSession, and destroying the unique_ptr
// needs the complete type.
ArchiveUploader::~ArchiveUploader() = default;

void ArchiveUploader::AddRequest(ArchiveUploaderParam request) {
  mRequests.Put(std::move(request));
}

// Touches no transfer itself: the aborted queue makes the thread's next TimedGet throw, and Run
// does the clearing up.
void ArchiveUploader::Abort() { mRequests.Abort(); }

void ArchiveUploader::PostStatus(const std::string& path, int32_t status, int32_t code,
                                 const std::string& description, int64_t done, int64_t total) {
  IndexerAction::Action action;
  action.kind = IndexerAction::kArchiveUploaderMessage;
  action.priority = 0;
  action.path = path;
  action.status = status;
  // Progress and success carry no error kind; only status 3 has its code translated.
  action.errorKind = status == 3 ? ErrorKindOf(code) : kNoError;
  action.libcurlError = code;
  action.description = description;
  action.bytesDone = done;
  action.bytesTotal = total;
  mActionQueue->Put(std::move(action));
}

// False means that nothing was started, either for an unknown action (status 3 already posted) or
// because the session gave no transfer (no status). RemoveItem's loop then goes on to the next
// waiting request.
bool ArchiveUploader::AddItem(ArchiveUploaderParam request, bool fromWaitingList) {
  Item item;
  item.localPath = request.localFolder + request.fileName;
  item.fromWaitingList = fromWaitingList;
  KsUploadTarget target;
  if (!SchemeOf(request.action, target.scheme)) {
    // Not an upload this thread knows: failed at once, as libcurl fails an unknown scheme.
    PostStatus(item.localPath, 3, upload_code::kUnsupportedProtocol,
               KsUploadCodeText(upload_code::kUnsupportedProtocol), 0, 0);
    return false;
  }
  target.host = request.server;
  target.port = request.port;
  target.folder = request.uploadPath;
  target.fileName = request.fileName;
  target.user = request.user;
  target.password = request.password;

  // Read for each file, so that a changed preference needs no restart.
  CPreferences preferences(kPreferencesDomain);
  preferences.AddKestrunSharedPrefsSuite();
  KsUploadLimits limits;
  limits.connectSeconds = kConnectSeconds;
  int64_t stall = 0;
  // A missing preference, 0 or a negative number gives the default of 60 seconds.
  limits.stallSeconds =
      preferences.GetInt(kStallTimePreference, stall) && stall > 0 ? stall : kDefaultStallSeconds;
  KsUploadTrust trust;
  preferences.GetString(kCAFilePreference, trust.caFile);
  trust.knownHostsFile = KsJoinPath(KsStandardFolder(kKsHomeFolder, false), ".ssh/known_hosts");

  // Shared with the progress callback, because item is moved into mInFlight below and may move
  // again as that vector grows or shrinks; a reference into the item would dangle.
  item.progress = std::make_shared<ProgressState>();
  item.progress->path = item.localPath;
  item.progress->nextSeconds = CDateTime::CurrentSeconds() + 1;
  if (!mSession) mSession = std::make_unique<KsUploadSession>();
  item.transfer = mSession->Start(item.localPath, target, limits, trust,
                                  [this, state = item.progress](int64_t done, int64_t total) {
                                    if (total <= 0) return;
                                    const int64_t now = CDateTime::CurrentSeconds();
                                    // A file started at second 100 has nextSeconds 101, so its
                                    // first progress goes out at 102 at the earliest; that sets
                                    // 103, and the next follows at 104 or later.
                                    if (now <= state->nextSeconds) return;
                                    PostStatus(state->path, 1, 0, "", done, total);
                                    state->nextSeconds = now + 1;
                                  });
  if (item.transfer == 0) {
    // A session made just for this file must not outlive the failed start, as mSession is null
    // while nothing is in flight.
    if (mInFlight.empty()) mSession.reset();
    return false;
  }
  // Moved only now, after the target was filled from it; the item keeps the request for a possible
  // retry.
  item.request = std::move(request);
  mInFlight.push_back(std::move(item));
  return true;
}

void ArchiveUploader::RemoveItem(uint64_t transfer, int32_t code, const KsUploadResult* result,
                                 bool fromTransfer) {
  const auto found =
      std::find_if(mInFlight.rbegin(), mInFlight.rend(),
                   [transfer](const Item& item) { return item.transfer == transfer; });
  if (found == mInFlight.rend()) return;
  Item item = std::move(*found);
  // A reverse iterator's base() points one element past its own, so it is advanced first to make
  // erase hit the item found.
  mInFlight.erase(std::next(found).base());
  // At shutdown the transfer is still libcurl's; an ended one is gone from the session.
  if (!fromTransfer && mSession) mSession->Cancel(transfer);

  // Only a transfer that timed out by itself and did not come from the waiting list is queued
  // again, which keeps a dead server from being retried for ever.
  if (code == upload_code::kOperationTimedOut && fromTransfer && !item.fromWaitingList) {
    mWaiting.push_back(std::move(item.request));
  } else {
    // Emptied before the status goes out: whoever reads a 2 finds the archive as it stays.
    if (code == upload_code::kOk && result != nullptr &&
        EndsWith(item.localPath, kArchiveExtension)) {
      KsEmptySentFile(item.localPath, result->file);
    }
    PostStatus(item.localPath, code == upload_code::kOk ? 2 : 3, code,
               result != nullptr ? result->description : KsUploadCodeText(code),
               result != nullptr ? result->bytesSent : 0,
               result != nullptr ? result->file.size : 0);
  }

  // Waiting requests stay put until the last transfer has ended.
  if (!mInFlight.empty()) return;
  if (fromTransfer) {
    // One waiting request at a time, each alone; one whose file has gone is skipped.
    while (!mWaiting.empty()) {
      ArchiveUploaderParam next = std::move(mWaiting.front());
      mWaiting.erase(mWaiting.begin());
      if (AddItem(std::move(next), true)) return;
    }
  }
  mSession.reset();
}

void ArchiveUploader::Turn() {
  ArchiveUploaderParam request;
  // With transfers in flight the queue is only glanced at, since Perform below does the waiting;
  // when idle, the thread sleeps here for up to a second.
  if (mRequests.TimedGet(&request, mInFlight.empty() ? kIdleWaitMicroseconds : 0)) {
    // Looking at the front is enough: a waiting request starts only when nothing is in flight, and
    // no other joins it while it runs.
    if (!mInFlight.empty() && mInFlight.front().fromWaitingList) {
      mWaiting.push_back(std::move(request));
    } else {
      AddItem(std::move(request), false);
    }
  }
  if (!mSession) return;
  for (auto& [transfer, result] : mSession->Perform(kBusyWaitMilliseconds)) {
    RemoveItem(transfer, result.code, &result, true);
  }
}

int ArchiveUploader::Run() {
  for (;;) {
    try {
      Turn();
    } catch (...) {
      // Whatever a turn fails with is reported and the thread goes on; only the abort of
      // the request queue ends it.
      const HierarchicalException failure = CurrentHierarchicalException();
      // Code 5 of "thre" is what the aborted request queue throws.
      if (failure.FirstIs(KsClassCode("thre"), 5)) break;
      KsQueueFailure(*mExceptionQueue, failure, kClass, "ArchiveUploader");
      CThread::Sleep(0.01);  // a failure that repeats at once must not spin the processor
    }
  }
  // What is still in flight has failed, the last started first; what waits is dropped.
  while (!mInFlight.empty()) {
    try {
      // A null result and fromTransfer false make RemoveItem cancel the transfer, report 42 with
      // zero byte counts and start nothing from the waiting list.
      RemoveItem(mInFlight.back().transfer, upload_code::kAbortedByCallback, nullptr, false);
    } catch (...) {
      // Each file in flight still gets its report whatever the one before failed with.
      KsQueueFailure(*mExceptionQueue, CurrentHierarchicalException(), kClass, "ArchiveUploader");
      if (!mInFlight.empty()) mInFlight.pop_back();
    }
  }
  mWaiting.clear();
  mSession.reset();
  return 0;
}

// ---- The indexer's uploader (started with the index, stopped with it) ------------------

void Indexer::StartArchiveUploader() {
  StMutexLocker locker(&mArchiveUploaderMutex);
  // A second call while the slot is filled changes nothing.
  if (mArchiveUploader != nullptr) return;
  CThread::Launch(std::make_unique<ArchiveUploader>(&mArchiveUploader, &mArchiveUploaderMutex,
                                                    &mExceptionQueue, &mActionQueue));
}

void Indexer::StopArchiveUploader() {
  // Takes the mutex anew for each look and releases it between them, so that the ending thread can
  // clear its slot. Aborting again on each look also reaches an uploader that entered the slot
  // late.
  auto running = [this] {
    StMutexLocker locker(&mArchiveUploaderMutex);
    if (mArchiveUploader != nullptr) mArchiveUploader->Abort();
    return mArchiveUploader != nullptr;
  };
  const int64_t deadline = CDateTime::MonotonicMicroseconds() + kStopMicroseconds;
  while (running() && CDateTime::MonotonicMicroseconds() < deadline) CThread::Sleep(0.01);
  if (running() && mLog != nullptr) {
    mLog->TimedLog("the archive uploader thread did not end within %d s\n",
                   int(kStopMicroseconds / 1000000));
  }
}
