#include "foundation/ProgramThread.h"

#include <cstdio>
#include <utility>

#include "base/HierarchicalException.h"
#include "net/CSSLConnection.h"
#include "threads/CJoinableThread.h"

int RunOnProgramThread(const char* name, std::function<int()> body,
                       const std::function<void()>& mainWork,
                       const std::function<void()>& stopMainWork) {
  int status = 0;
  try {
    // Joined, not only waited for: the thread's own exit (OpenSSL's per-thread state among
    // it) must be over before the main thread frees what OpenSSL shares.
    CJoinableThread program([&] {
      try {
        status = body();
      } catch (...) {
        // The program handles its own failures; one that still gets here ends it and must
        // be seen, whatever it is.
        std::fprintf(stderr, "%s: %s\n", name, CurrentHierarchicalException().what());
        status = 1;
      }
      // However the program ended, the main thread must come back to wait for it.
      if (stopMainWork) stopMainWork();
    });
    if (mainWork) {
      try {
        mainWork();
      } catch (...) {
        // The main thread's work has failed; the program goes on without it.
        std::fprintf(stderr, "%s: %s\n", name, CurrentHierarchicalException().what());
      }
    }
    program.Join();
    CSSLConnection::CleanupSSL();
  } catch (...) {
    // The top of the main thread: whatever failed is the program's last word.
    std::fprintf(stderr, "%s: %s\n", name, CurrentHierarchicalException().what());
    return 1;
  }
  return status;
}
