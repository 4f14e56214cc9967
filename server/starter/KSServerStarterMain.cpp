// KSServerStarter: the server daemon. The main thread only starts the program thread and
// waits for its end; the program thread builds the Starter from the command line, serves
// SIGTERM and SIGCHLD through a waiting thread and runs the daemon. SIGCHLD collects each
// indexer as soon as it ends, so that a stopped indexer leaves the process table at once
// rather than at the action loop's next turn, which may be far off.
#include <cstdio>

#include "base/HierarchicalException.h"
#include "foundation/ProgramThread.h"
#include "runtime/SignalWaiter.h"
#include "starter/Starter.h"
#include "threads/CThread.h"

namespace {

Starter* starter = nullptr;

// 0 after a normal run; 1 when the daemon could not start serving; 2 when a "-quit" run
// could not save the settings. An operator's shell and a service manager look at it, and
// so can a program that runs the daemon with "-quit" to change its settings.
int RunDaemon(int argc, char** argv) {
  try {
    // May end the process with the usage text.
    starter = new Starter(argc, argv);
    // The Starter lives until the process ends: connection and listener threads may
    // still reach it while the process exits.
    KsSignalWaiter signalWaiter([] { starter->Terminate(); }, [] { starter->ReapChildren(); });
    starter->Run();
    if (!starter->SettingsNotSaved().empty()) {
      std::fprintf(stderr, "KSStarter: the settings were not saved: %s\n",
                   starter->SettingsNotSaved().c_str());
      return 2;
    }
    return starter->StartupFailed() ? 1 : 0;
  } catch (...) {
    // The daemon stops either way; what stopped it, whatever it is, must still be seen,
    // in the daemon's log once there is one.
    const HierarchicalException failure = CurrentHierarchicalException();
    if (starter) {
      starter->LogException(failure, "StarterThread::Run");
    } else {
      std::fprintf(stderr, "KSStarter: %s\n", failure.what());
    }
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Before any thread exists, so that every thread inherits the blocked signals and only
    // the waiter receives them.
    KsBlockTerminationSignal();
    KsBlockChildEndSignal();
  } catch (...) {
    // The top of the main thread: whatever failed is the program's last word.
    std::fprintf(stderr, "KSStarter: %s\n", CurrentHierarchicalException().what());
    return 1;
  }
  const int status =
      RunOnProgramThread("KSStarter", [argc, argv] { return RunDaemon(argc, argv); });
  // Run has seen every administration connection unregister itself, but a connection's
  // thread still frees its TLS session after that; the exit that follows frees OpenSSL's
  // global state, which such a thread must not be using any more.
  CThread::Sleep(0.1);
  return status;
}
