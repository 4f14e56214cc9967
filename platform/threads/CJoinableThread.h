// CJoinableThread: a worker that one call starts and joins before it returns, for work cut
// into pieces that run side by side while the caller waits (the indexer's parallel sort).
//
// Unlike CThread the object stays its creator's: no owner slot, no self-disposal. The thread
// that builds it joins and destroys it; the body runs on the worker's own OS thread and must
// touch only what no one else touches until the join.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

class CJoinableThread {
 public:
  // Starts body on a new thread. Throws HierarchicalException "thre" 1 1 (error: the
  // system's error number), as CThread::Start does, when the system cannot create one.
  explicit CJoinableThread(std::function<void()> body);
  // Joins the thread when Join was not called (a caller unwinding after a failure of its
  // own); a failure of the body that nobody took is then written to stderr as one line.
  ~CJoinableThread();
  CJoinableThread(const CJoinableThread&) = delete;
  CJoinableThread& operator=(const CJoinableThread&) = delete;

  // Waits until the body has ended, then throws again what left the body, if anything.
  // A second call returns at once and throws nothing.
  void Join();

  // The processors the machine has online, as the thread count rules of parallel work take
  // it; 0 when the system does not say.
  static int32_t HardwareConcurrency();

 private:
  void Body() noexcept;

  std::function<void()> mBody;
  std::exception_ptr mFailure;  // written by the worker, read after the join
  std::thread mThread;
};
