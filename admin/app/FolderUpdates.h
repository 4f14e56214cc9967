// FolderUpdates: the folders the command line (or a later start) asks to update alone. Only
// folders count; each is updated in the indexes whose locations hold it
// (KSUpdatePathForRelevantCollections). At start-up the indexes may still be connecting and
// their locations unknown: a folder that no index holds yet is tried again every second for
// a while, then the log says that no index holds it.
//
// Main thread only; the engine handle must outlive the object.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

#include "client/engine/KSClientEngine.h"

class FolderUpdates : public QObject {
  Q_OBJECT

 public:
  // retrySeconds: how long a folder that no index holds is tried again.
  explicit FolderUpdates(KSSearchCenterRef center, int retrySeconds = 30,
                         QObject* parent = nullptr);

  // Updates the folders among paths (other paths are logged and left aside), now or once an
  // index holding them is connected.
  void Update(const QStringList& paths);
  // Folders still waiting for an index that holds them.
  QStringList Waiting() const;

 private:
  struct Pending {
    QString folder;
    int triesLeft;
  };
  void Retry();
  // Asks the indexes that hold the folder to update it; whether one does.
  bool Send(const QString& folder) const;
  void Log(const QString& text) const;

  KSSearchCenterRef mCenter;
  int mRetrySeconds;
  QList<Pending> mPending;
  QTimer mTimer;
};
