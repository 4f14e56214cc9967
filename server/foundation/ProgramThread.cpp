#include "foundation/ProgramThread.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "base/HierarchicalException.h"
#include "net/CSSLConnection.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"
#include "threads/CThread.h"

namespace {

class ProgramThread;

// Static: the thread posts the semaphore as its very last step, and the main thread may
// return from main as soon as it has seen the post.
ProgramThread* sProgramThread = nullptr;
CMutex sProgramThreadMutex;
CSemaphore sProgramThreadDone;
int sExitStatus = 0;

class ProgramThread : public CThread {
 public:
  ProgramThread(const char* name, std::function<int()> body)
      : CThread(&sProgramThread, &sProgramThreadMutex, &sProgramThreadDone),
        mName(name),
        mBody(std::move(body)) {}

 protected:
  int Run() override {
    try {
      sExitStatus = mBody();
    } catch (...) {
      // The program handles its own failures; one that still gets here ends it and must be
      // seen, whatever it is.
      std::fprintf(stderr, "%s: %s\n", mName, CurrentHierarchicalException().what());
      sExitStatus = 1;
    }
    return 0;
  }

 private:
  const char* mName;
  std::function<int()> mBody;
};

}  // namespace

int RunOnProgramThread(const char* name, std::function<int()> body) {
  try {
    CThread::Launch(std::make_unique<ProgramThread>(name, std::move(body)));
    sProgramThreadDone.Wait();
    CSSLConnection::CleanupSSL();
  } catch (...) {
    // The top of the main thread: whatever failed is the program's last word.
    std::fprintf(stderr, "%s: %s\n", name, CurrentHierarchicalException().what());
    return 1;
  }
  return sExitStatus;
}
