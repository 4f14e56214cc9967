/*
 * Splits the given paths into folders that an index accepts at once and folders that must wait.
 * The waiting ones sit in mPending, and a one-second timer runs only while that list holds
 * something.
 */
#include "app/FolderUpdates.h"

#include <QDir>
#include <QFileInfo>

FolderUpdates::FolderUpdates(KSSearchCenterRef center, int retrySeconds, QObject* parent)
    : QObject(parent), mCenter(center), mRetrySeconds(retrySeconds) {
  mTimer.setInterval(1000);
  connect(&mTimer, &QTimer::timeout, this, &FolderUpdates::Retry);
}

void FolderUpdates::Update(const QStringList& paths) {
  for (const QString& path : paths) {
    const QFileInfo file(path);
    if (!file.isDir()) {
      Log(QString("Not updated: \"%1\" is no folder").arg(path));
      continue;
    }
    // By its absolute name, "." and ".." resolved: the name decides which index holds it.
    const QString folder = QDir::cleanPath(file.absoluteFilePath());
    if (KSUpdatePathForRelevantCollections(mCenter, nullptr, folder.toUtf8().constData())) continue;
    mPending.push_back({folder, mRetrySeconds});
  }
  // A running timer is left alone, because starting it again would push back the next try of the
  // folders already waiting. A folder added meanwhile gets its first retry in under a second.
  if (!mPending.isEmpty() && !mTimer.isActive()) mTimer.start();
}

QStringList FolderUpdates::Waiting() const {
  QStringList folders;
  for (const Pending& pending : mPending) folders << pending.folder;
  return folders;
}

void FolderUpdates::Retry() {
  for (auto it = mPending.begin(); it != mPending.end();) {
    if (Send(it->folder)) {
      // erase returns the next entry, so only the branch that keeps a folder advances the
      // iterator. With 30 tries, the 30th failed tick brings triesLeft to 0 and drops the folder.
      it = mPending.erase(it);
    } else if (--it->triesLeft <= 0) {
      Log(QString("Not updated: no index holds \"%1\"").arg(it->folder));
      it = mPending.erase(it);
    } else {
      ++it;
    }
  }
  if (mPending.isEmpty()) mTimer.stop();
}

bool FolderUpdates::Send(const QString& folder) const {
  if (!KSUpdatePathForRelevantCollections(mCenter, nullptr, folder.toUtf8().constData()))
    return false;
  Log(QString("Updating \"%1\" alone").arg(folder));
  return true;
}

void FolderUpdates::Log(const QString& text) const {
  KSTimedLog(mCenter, (text + "\n").toUtf8().constData());
}
