// KSServerFileIndexer: the indexer process of one index. The main thread starts the
// program thread, which does all of the indexer's work, and waits for its end; SIGTERM is
// served by a waiting thread that asks the indexer to quit through its action queue.
#include <cstdio>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/ProgramThread.h"
#include "indexer/Indexer.h"
#include "runtime/SignalWaiter.h"

namespace {

Indexer* sIndexer = nullptr;

int RunIndexer(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // The Indexer lives until the process ends: threads it started may still reach it.
  sIndexer = new Indexer(argv[0], arguments);
  KsSignalWaiter terminationWaiter([] { sIndexer->Terminate(); });
  sIndexer->Run();
  return sIndexer->mExitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Before any thread exists, so that every thread inherits the blocked signal and only
    // the waiter receives it.
    KsBlockTerminationSignal();
  } catch (...) {
    // The top of the main thread: whatever failed is the program's last word.
    std::fprintf(stderr, "KSServerFileIndexer: %s\n", CurrentHierarchicalException().what());
    return 1;
  }
  return RunOnProgramThread("KSServerFileIndexer", [argc, argv] { return RunIndexer(argc, argv); });
}
