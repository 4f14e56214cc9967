// A test's way to make the engine refuse documents: while a RefusingEngine lives, the
// engine has used every id and refuses every new document; afterwards it accepts them
// again.
#pragma once

#include <climits>
#include <cstdint>

#include "engine/Kestrun.h"
#include "engine/KestrunImpl.h"
#include "threads/CMutex.h"

namespace indexer_test {

class RefusingEngine {
 public:
  explicit RefusingEngine(Kestrun& engine) : mState(engine.Internals()) {
    StMutexLocker lock(&mState.mutex);
    mSaved = mState.nextId;
    mState.nextId = int64_t(INT32_MAX) + 1;
  }
  ~RefusingEngine() {
    StMutexLocker lock(&mState.mutex);
    mState.nextId = mSaved;
  }
  RefusingEngine(const RefusingEngine&) = delete;
  RefusingEngine& operator=(const RefusingEngine&) = delete;

 private:
  Kestrun::Impl& mState;
  int64_t mSaved = 0;
};

}  // namespace indexer_test
