// Fixtures of the shard tests: the layout of indexes of earlier engines, and a gate that
// holds the writer threads.
#pragma once

#include <gtest/gtest.h>
#include <xapian.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "engine/KestrunImpl.h"
#include "platform/engine/KestrunCoreTestSupport.h"

namespace kestrun_test {

// Turns the closed one-shard index in package into what engines before shards wrote: the
// glass files directly in Database/, and no shard or batch keys in its metadata.
inline void ToSingleDatabaseLayout(const std::string& package) {
  namespace fs = std::filesystem;
  const fs::path database = fs::path(package) / "Database";
  ASSERT_TRUE(fs::exists(database / "0" / "iamglass"));
  ASSERT_FALSE(fs::exists(database / "1"));
  for (const auto& entry : fs::directory_iterator(database / "0")) {
    fs::rename(entry.path(), database / entry.path().filename());
  }
  fs::remove(database / "0");
  Xapian::WritableDatabase db(database.string(), Xapian::DB_BACKEND_GLASS | Xapian::DB_OPEN);
  for (const char* key : {kestrun::meta::kShards, kestrun::meta::kShard, kestrun::meta::kIndexId,
                          kestrun::meta::kBatch}) {
    db.set_metadata(key, "");
  }
  db.commit();
}

// Holds every writer before each job until Open (or until 10 s have passed, so that a
// call that waits for the writers cannot hang a test: TimedOut then tells). Set up while
// no job is queued; the destructor opens and waits for the writers before it lets go.
class WriterGate {
 public:
  explicit WriterGate(Kestrun& engine) : mEngine(engine) {
    engine.Internals().beforeWrite = [this](int32_t) {
      std::unique_lock<std::mutex> lock(mMutex);
      ++mHeld;
      mChanged.notify_all();
      if (!mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mOpen; })) {
        mTimedOut = true;
      }
    };
  }
  ~WriterGate() {
    Open();
    Kestrun::Impl& d = mEngine.Internals();
    StMutexLocker lock(&d.mutex);
    d.WaitForWriters(true);
    d.beforeWrite = nullptr;
  }
  WriterGate(const WriterGate&) = delete;
  WriterGate& operator=(const WriterGate&) = delete;

  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  // Whether a writer is held now, waiting at most 10 s for one.
  bool WriterHeld() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mHeld > 0; });
  }
  bool TimedOut() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTimedOut;
  }

 private:
  Kestrun& mEngine;
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mHeld = 0;
  bool mOpen = false;
  bool mTimedOut = false;
};

}  // namespace kestrun_test
