// KSServerFileIndexer: the indexer process of one index. The main thread starts the
// indexer thread, which does all of the indexer's work, and waits for its end; SIGTERM is
// served by a waiting thread that asks the indexer to quit through its action queue.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"
#include "net/CSSLConnection.h"
#include "runtime/SignalWaiter.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"
#include "threads/CThread.h"

namespace {

class IndexerThread;

Indexer* sIndexer = nullptr;
IndexerThread* sIndexerThread = nullptr;
CMutex sIndexerThreadMutex;
CSemaphore sIndexerThreadDone;
int sExitStatus = 0;

int indexerMain(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // The Indexer lives until the process ends: threads it started may still reach it.
  sIndexer = new Indexer(argv[0], arguments);
  KsSignalWaiter terminationWaiter([] { sIndexer->Terminate(); });
  sIndexer->Run();
  return sIndexer->mExitStatus;
}

class IndexerThread : public CThread {
 public:
  IndexerThread(int argc, char** argv)
      : CThread(&sIndexerThread, &sIndexerThreadMutex, &sIndexerThreadDone),
        mArgc(argc),
        mArgv(argv) {}

 protected:
  int Run() override {
    try {
      sExitStatus = indexerMain(mArgc, mArgv);
    } catch (...) {
      // Run handles its own failures; one that still gets here must be seen.
      std::fprintf(stderr, "KSServerFileIndexer: %s\n", CurrentHierarchicalException().what());
      sExitStatus = 1;
    }
    return 0;
  }

 private:
  int32_t mArgc;
  char** mArgv;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    // Before any thread exists, so that every thread inherits the blocked signal and only
    // the waiter receives it.
    KsBlockTerminationSignal();
    CThread::Launch(std::make_unique<IndexerThread>(argc, argv));
    sIndexerThreadDone.Wait();
    CSSLConnection::CleanupSSL();
  } catch (...) {
    std::fprintf(stderr, "KSServerFileIndexer: %s\n", CurrentHierarchicalException().what());
    return 1;
  }
  return sExitStatus;
}
