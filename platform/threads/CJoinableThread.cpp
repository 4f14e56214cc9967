/*
 * Runs a function on a new thread and carries its exception back to the thread that joins. Body
 * stores the exception in mFailure, which needs no lock because it is read only after the join.
 */
#include "threads/CJoinableThread.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "base/HierarchicalException.h"

CJoinableThread::CJoinableThread(std::function<void()> body) : mBody(std::move(body)) {
  try {
    mThread = std::thread(&CJoinableThread::Body, this);
  } catch (const std::system_error& e) {
    throw HierarchicalException(
        KsClassCode("thre"), 1, 1, e.code().value(),
        std::string("the system could not start a new thread: ") + e.what());
  }
}

CJoinableThread::~CJoinableThread() {
  if (mThread.joinable()) mThread.join();
  // An exception must not leave a destructor, so an untaken failure is printed instead of thrown.
  if (!mFailure) return;
  try {
    std::fprintf(stderr, "joined worker thread had failed: %s\n",
                 ToHierarchicalException(mFailure).what());
  } catch (...) {
    std::fprintf(stderr, "joined worker thread had failed (the failure could not be described)\n");
  }
}

void CJoinableThread::Join() {
  if (mThread.joinable()) mThread.join();
  // Emptying mFailure marks the failure as taken, so neither a second Join nor the destructor
  // reports it again.
  if (mFailure) std::rethrow_exception(std::exchange(mFailure, nullptr));
}

int32_t CJoinableThread::HardwareConcurrency() {
  const unsigned count = std::thread::hardware_concurrency();
  return count > INT32_MAX ? INT32_MAX : int32_t(count);
}

void CJoinableThread::Body() noexcept {
  try {
    mBody();
  } catch (...) {
    mFailure = std::current_exception();
  }
}
