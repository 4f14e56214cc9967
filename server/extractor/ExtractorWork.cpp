// The worker's steps for one file and the protocol thread's bounded wait for them.
#include "extractor/ExtractorWork.h"

#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <new>
#include <string_view>

#include "base/HierarchicalException.h"
#include "runtime/CDateTime.h"
#include "runtime/ExtractionFile.h"
#include "threads/CThread.h"

namespace {

// Formats are told apart by their first bytes; 64 KiB also covers the text formats'
// encoding detection.
constexpr size_t kHeadBytes = size_t(64) << 10;

// A hook's marker ends the file's stem, or its name: "stuck.ks-test-hang.txt", which the
// crawler hands on for its extension, or "stuck.ks-test-hang" sent directly.
bool MarkedFor(const std::string& name, std::string_view marker) {
  const size_t at = name.rfind(marker);
  if (at == std::string::npos) return false;
  const size_t after = at + marker.size();
  return after == name.size() ||
         (name[after] == '.' && name.find('.', after + 1) == std::string::npos);
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class ExtractionWorker : public CThread {
 public:
  explicit ExtractionWorker(std::shared_ptr<KsExtractionJob> job)
      : CThread(nullptr, nullptr, nullptr), mJob(std::move(job)) {}

 protected:
  int Run() override {
    KsExtractionJob& job = *mJob;
    std::string outcome;
    try {
      outcome = Extract(job);
    } catch (const std::bad_alloc&) {
      job.outOfMemory = true;
      outcome = "out of memory";
    } catch (const KsFormatError& failure) {
      job.damaged = true;
      outcome = "damaged: " + failure.reason;
    } catch (...) {
      outcome = std::string("failed: ") + CurrentHierarchicalException().what();
    }
    job.outcome = std::move(outcome);
    StMutexLocker lock(&job.mutex);
    job.done = true;
    job.changed.Post();
    return 0;
  }

 private:
  static std::string Extract(KsExtractionJob& job) {
    KsExtractionFile file;
    KsExtractionOpen status = file.Open(job.path);
    if (status != KsExtractionOpen::kOpen) return KsExtractionOpenName(status);
    {
      StMutexLocker lock(&job.mutex);
      job.sizeKnown = true;
      job.size = file.Size();
      job.changed.Post();
    }
    std::string bytes;
    status = file.Read(kMaxExtractedFileBytes, bytes);
    if (status != KsExtractionOpen::kOpen) return KsExtractionOpenName(status);
    if (bytes.empty()) return "empty";
    const std::string name = FileName(job.path);
    // Test hooks: a parse that never returns, one that runs out of memory and one that
    // crashes, for the time limit, the allocation failure and the indexer's recovery,
    // which real files cannot produce on demand.
    if (job.hooks.hang && MarkedFor(name, ".ks-test-hang")) {
      job.document.text.AppendUTF8("words before the hang");
      for (;;) CThread::Sleep(3600);
    }
    if (job.hooks.badAlloc && MarkedFor(name, ".ks-test-bad-alloc")) throw std::bad_alloc();
    if (job.hooks.crash && MarkedFor(name, ".ks-test-crash")) ::kill(::getpid(), SIGKILL);
    const KsFormat format =
        KsFormatOfFile(name, std::string_view(bytes).substr(0, std::min(bytes.size(), kHeadBytes)));
    if (format == KsFormat::kNone) return "no known format";
    KsReadDocument(format, bytes, name, job.document);
    return job.document.text.Cut() ? "text (cut at the bound)" : "text";
  }

  std::shared_ptr<KsExtractionJob> mJob;
};

}  // namespace

void KsStartExtraction(const std::shared_ptr<KsExtractionJob>& job) {
  CThread::Launch(std::make_unique<ExtractionWorker>(job));
}

bool KsWaitForExtraction(KsExtractionJob& job, int64_t startMicroseconds) {
  StMutexLocker lock(&job.mutex);
  while (!job.done) {
    const int32_t seconds = job.hooks.limitSeconds > 0
                                ? job.hooks.limitSeconds
                                : KsExtractorTimeLimitSeconds(job.sizeKnown ? job.size : 0);
    const int64_t left =
        startMicroseconds + int64_t(seconds) * 1000000 - CDateTime::MonotonicMicroseconds();
    if (left <= 0) return false;
    job.changed.TimedWait(left);
  }
  return true;
}
