// LaunchNotifications: what the user is told when the local server could not be launched.
// The engine's launch callback only posts the error code and the reason to the main thread.
// There a damaged index (1006 to 1010) offers to rebuild it; every other failure ends the
// application once the user has read why, the half-started indexer stopped first.
//
// The two actions are given by whoever launches the local server (the launch call and its
// rebuild flag, the abort of the local indexer and the quit), since only that code registers
// the callback.
#pragma once

#include <functional>

#include <QObject>

#include "client/engine/KSClientEngine.h"

class LaunchNotifications : public QObject {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void(bool rebuild)> launchIndexer;
    std::function<void()> abortIndexerAndQuit;
  };
  explicit LaunchNotifications(Actions actions) : mActions(std::move(actions)) {}

  // The engine's launch callback, user data this object: any thread, posts only.
  static void Notification(KSSearchCenterRef center, void* user, KSErrorCode error,
                           KSDisconnectReason reason);

 public slots:
  void Handle(int error, int reason);

 private:
  Actions mActions;
};
