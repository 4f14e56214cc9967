// KSServerStarter: the server daemon. The main thread only starts the starter thread and
// waits for its end; the starter thread builds the Starter from the command line, serves
// SIGTERM and SIGCHLD through a waiting thread and runs the daemon. SIGCHLD collects each
// indexer as soon as it ends, so that a stopped indexer leaves the process table at once
// rather than at the action loop's next turn, which may be far off.
#include <cstdint>
#include <cstdio>

#include "base/HierarchicalException.h"
#include "net/CSSLConnection.h"
#include "runtime/SignalWaiter.h"
#include "starter/Starter.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"
#include "threads/CThread.h"

namespace {

class StarterThread;

Starter* starter = nullptr;
StarterThread* sStarterThread = nullptr;
CMutex sStarterThreadMutex;
CSemaphore sStarterThreadDone;
// 0 after a normal run; 1 when the daemon could not start serving; 2 when a "-quit" run
// could not save the settings. An operator's shell and a service manager look at it, and
// so can a program that runs the daemon with "-quit" to change its settings.
int sExitStatus = 0;

class StarterThread : public CThread {
 public:
  StarterThread(int argc, char** argv)
      : CThread(&sStarterThread, &sStarterThreadMutex, &sStarterThreadDone),
        mArgc(argc),
        mArgv(argv) {}

 protected:
  int Run() override {
    try {
      // May end the process with the usage text.
      starter = new Starter(mArgc, mArgv);
      // The Starter lives until the process ends: connection and listener threads may
      // still reach it while the process exits.
      KsSignalWaiter signalWaiter([] { starter->Terminate(); },
                                  [] { starter->ReapChildren(); });
      starter->Run();
      if (!starter->SettingsNotSaved().empty()) {
        std::fprintf(stderr, "KSStarter: the settings were not saved: %s\n",
                     starter->SettingsNotSaved().c_str());
        sExitStatus = 2;
      } else if (starter->StartupFailed()) {
        sExitStatus = 1;
      }
    } catch (...) {
      sExitStatus = 1;
      // The daemon stops either way; what stopped it must still be seen.
      const HierarchicalException failure = CurrentHierarchicalException();
      if (starter) {
        starter->LogException(failure, "StarterThread::Run");
      } else {
        std::fprintf(stderr, "KSStarter: %s\n", failure.what());
      }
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
    // Before any thread exists, so that every thread inherits the blocked signals and only
    // the waiter receives them.
    KsBlockTerminationSignal();
    KsBlockChildEndSignal();
    CThread::Launch(std::make_unique<StarterThread>(argc, argv));
    sStarterThreadDone.Wait();
    CThread::Sleep(0.1);
    CSSLConnection::CleanupSSL();
  } catch (...) {
    std::fprintf(stderr, "KSStarter: %s\n", CurrentHierarchicalException().what());
    return 1;
  }
  return sExitStatus;
}
