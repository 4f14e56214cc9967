// StarterSettingsWatcher: the indexer's thread that notices every rewrite of the server
// settings file and asks the indexer thread, through the action queue, to read it again.
//
// Threads: built on the indexer thread (which looks the settings file up, so the watcher
// never touches the indexer's settings); runs on its own thread for the life of the
// process and touches only its own watcher, the action queue and the exception queue.
// Each change gives one action of kind kStarterSettingsFileChanged, priority 1; failures
// go to the exception queue with a level "SSWa" 100/1/0. When the settings file does not
// exist at the start, the thread ends at once and this process never reloads them.
#pragma once

#include <atomic>
#include <exception>
#include <memory>

#include "foundation/CPipe.h"
#include "foundation/ExceptionQueue.h"
#include "indexer/IndexerAction.h"
#include "runtime/FileChangeWatcher.h"
#include "threads/CThread.h"

class CMutex;
class Indexer;

class StarterSettingsWatcher : public CThread {
 public:
  static constexpr uint32_t kClass = KsClassCode("SSWa");

  StarterSettingsWatcher(StarterSettingsWatcher** slot, CMutex* mutex, Indexer* indexer);

  ~StarterSettingsWatcher() override;

  // Makes the thread return (tests; the indexer lets it run until the process ends). Call
  // it while the owner slot still holds the watcher, under the slot's mutex.
  void Stop();

 protected:
  int Run() override;

 private:
  void PostFailure(std::exception_ptr failure);

  std::unique_ptr<KsFileChangeWatcher> mWatcher;  // null: no settings file at the start
  std::exception_ptr mStartFailure;
  CPipe<IndexerAction::Action>* mActionQueue;
  ExceptionQueue* mExceptionQueue;
  std::atomic<bool> mStop{false};
};
