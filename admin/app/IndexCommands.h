// IndexCommands: the controller's commands on indexes (update every running index, abort
// those updates, update this user's index, rebuild it at the next start) and the two alerts
// that progress readings raise (an updated blacklist, a full disk). The update of this
// user's index follows the update with two progress requests: the answer to the second
// clears the remembered full disk; a failed answer to either shows an error.
//
// Its results come through the controller's collection listener registry; it lives as long
// as the controller.
#pragma once

#include <functional>

#include <QObject>

#include "ui/Defaults.h"
#include "ui/ListenerRegistry.h"

class IndexCommands : public QObject, public CollectionResultListener {
  Q_OBJECT

 public:
  IndexCommands(CollectionListenerRegistry& listeners, Defaults& defaults,
                QObject* parent = nullptr);

  // How many index updates the engine may run at once: the processor cores, or the number
  // stored under "MaxConcurrentIndexUpdates" (unchecked: 0 and below are passed on).
  static int32_t maxConcurrentIndexUpdates(const Defaults& defaults);

  void updateRunningIndices();
  void abortUpdateRunningIndices();
  // Whether an update runs somewhere, which is when aborting means something.
  bool CanAbort() const;
  void updateIndex();
  // After the user agrees: the rebuild is asked for the next start-up and the application
  // starts again through restart (by default a new process of this program, then quit).
  void rebuildIndex();
  void SetRestart(std::function<void()> restart) { mRestart = std::move(restart); }

  // The controller's alerts on progress readings; the full disk alerts only when it turns on.
  void blacklistUpdated();
  void indexerDiskFull(bool full);
  bool DiskFull() const { return mIndexDiskFull; }

  void ListenCollection(KSCollectionRef collection, KSCommandTag tag, bool ok) override;

 private:
  KSSearchCenterRef Center() const;

  CollectionListenerRegistry& mListeners;
  Defaults& mDefaults;
  std::function<void()> mRestart;
  KSCommandTag mFirstStatusTag = 0;
  KSCommandTag mSecondStatusTag = 0;
  bool mIndexDiskFull = false;
};
