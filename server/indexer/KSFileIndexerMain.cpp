// KSServerFileIndexer: the indexer process of one index. The main thread starts the
// program thread, which does all of the indexer's work, runs the archive scripts the
// indexer hands it (ScriptRunner) and, once the program thread has ended, waits for it;
// SIGTERM is served by a waiting thread that asks the indexer to quit through its action
// queue.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/ProgramThread.h"
#include "indexer/Indexer.h"
#include "indexer/archive/ScriptRunner.h"
#include "runtime/SignalWaiter.h"

namespace {

Indexer* sIndexer = nullptr;

int RunIndexer(int argc, char** argv, ScriptRunner* scripts) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // The Indexer lives until the process ends: threads it started may still reach it.
  sIndexer = new Indexer(argv[0], arguments);
  sIndexer->mScriptRunner = scripts;
  KsSignalWaiter terminationWaiter([] { sIndexer->Terminate(); });
  sIndexer->Run();
  return sIndexer->mExitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<ScriptRunner> scripts;
  try {
    // Before any thread exists, so that every thread inherits the blocked signal and only
    // the waiter receives it.
    KsBlockTerminationSignal();
  } catch (...) {
    // The top of the main thread: whatever failed is the program's last word.
    std::fprintf(stderr, "KSServerFileIndexer: %s\n", CurrentHierarchicalException().what());
    return 1;
  }
  try {
    // Runs are handed over by the Indexer only, after it exists; their reports go back to
    // its action queue.
    scripts = std::make_unique<ScriptRunner>(
        [](int32_t status, int32_t errorKind) { sIndexer->PostArchiveStatus(status, errorKind); });
  } catch (...) {
    // An indexer without the runner still indexes; it logs each script it cannot run.
    std::fprintf(stderr, "KSServerFileIndexer: no archive scripts: %s\n",
                 CurrentHierarchicalException().what());
  }
  ScriptRunner* runner = scripts.get();
  return RunOnProgramThread(
      "KSServerFileIndexer", [argc, argv, runner] { return RunIndexer(argc, argv, runner); },
      [runner] {
        if (runner) runner->Serve();
      },
      [runner] {
        if (runner) runner->Stop();
      });
}
