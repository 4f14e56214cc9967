// ExtractorWork: one file's extraction on a worker thread of its own, and the bounded wait
// for it. The worker opens the file safely (runtime/ExtractionFile.h), reads it whole,
// picks its format and lets the format's reader fill the job's document; the protocol
// thread waits until the worker is done or the file's time limit has passed, whichever
// comes first. The limit follows the file's size, which the worker reports as soon as it
// has opened the file (until then the limit of an empty file holds).
//
// Threads: the job is shared by the worker and the protocol thread (shared_ptr: a worker
// stuck past its limit keeps the job alive until the process ends). Under the job's mutex:
// the size and the end of the work. The document belongs to the worker until done is set,
// to the protocol thread afterwards; before that the protocol thread touches only its text
// sink (Snapshot, Stop), which is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "extractor/ExtractorCommandLine.h"
#include "formats/FormatDocument.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"

// The largest file read: a file is read whole into memory, and the extractor's address
// space is 2 GiB; a larger file is indexed by its name alone.
inline constexpr uint64_t kMaxExtractedFileBytes = uint64_t(256) << 20;

struct KsExtractionJob {
  KsExtractionJob(std::string filePath, const KsExtractorTestHooks& testHooks)
      : path(std::move(filePath)), hooks(testHooks), document(KsExtractionLimits{}) {
    changed.SetExternalMutex(&mutex);
  }

  const std::string path;
  const KsExtractorTestHooks hooks;
  KsExtractedDocument document;

  CMutex mutex;
  CSemaphore changed;  // bound to mutex; posted when the size is known and when done
  // Guarded by mutex.
  bool sizeKnown = false;
  uint64_t size = 0;
  bool done = false;
  // Written by the worker before done; read by the protocol thread after it.
  bool outOfMemory = false;
  // The reader refused the file (KsFormatError): what it read before is not sent, so that
  // a damaged file is indexed by its name alone, as a missing one is.
  bool damaged = false;
  std::string outcome;  // "text", "empty", "missing", "damaged: ...", ...
};

// Starts the worker for job. Throws "thre" when no thread can be made.
void KsStartExtraction(const std::shared_ptr<KsExtractionJob>& job);

// Waits until the worker is done (true) or the time limit has passed since startMicroseconds
// (false): the hooks' limit when set, else the size's (KsExtractorTimeLimitSeconds).
bool KsWaitForExtraction(KsExtractionJob& job, int64_t startMicroseconds);
