/*
 * Sends index commands to the engine and turns the answers into alerts. The engine handle is
 * fetched anew through Center for each command, and without one the command does nothing.
 * updateIndex starts a chain that ListenCollection continues by comparing tags, while rebuildIndex
 * only leaves a flag in the defaults and restarts.
 */
#include "app/IndexCommands.h"

#include <thread>

#include <QCoreApplication>
#include <QProcess>

#include "ui/Alerts.h"
#include "ui/OverallProgress.h"
#include "ui/ShellServices.h"

namespace {

QString Texts(const char* key) {
  return QCoreApplication::translate("SearchCenterController", key);
}
QString Common(const char* key) { return QCoreApplication::translate("Common", key); }

}  // namespace

IndexCommands::IndexCommands(CollectionListenerRegistry& listeners, Defaults& defaults,
                             QObject* parent)
    : QObject(parent), mListeners(listeners), mDefaults(defaults) {
  mRestart = [] {
    // The new process gets an empty argument list, so options given to this one are not repeated.
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
    QCoreApplication::quit();
  };
}

int32_t IndexCommands::maxConcurrentIndexUpdates(const Defaults& defaults) {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the number of cores cannot be told; one update at a time
  // is then the count.
  int32_t count = cores == 0 ? 1 : static_cast<int32_t>(cores);
  // Only a number replaces the count; text that happens to read as one does not.
  const QVariant stored = defaults.Value("MaxConcurrentIndexUpdates");
  const auto type = stored.typeId();
  // The stored type decides, not its text: the number 4 replaces the count, the string "4" leaves
  // it as it was.
  if (type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::Double ||
      type == QMetaType::UInt || type == QMetaType::ULongLong)
    count = stored.toInt();
  return count;
}

KSSearchCenterRef IndexCommands::Center() const {
  ShellServices* shell = ShellServices::Shared();
  return shell ? shell->SearchCenter() : nullptr;
}

void IndexCommands::updateRunningIndices() {
  if (KSSearchCenterRef center = Center()) KSUpdateAllRunningIndices(center, nullptr);
}

void IndexCommands::abortUpdateRunningIndices() {
  if (KSSearchCenterRef center = Center()) KSAbortUpdateAllRunningIndices(center);
}

bool IndexCommands::CanAbort() const {
  KSIndexingProgress progress;
  ReadOverallProgress(&progress, false);
  return progress.status >= 200;
}

void IndexCommands::updateIndex() {
  KSSearchCenterRef center = Center();
  KSCollectionRef collection = center ? KSGetUniqueCollection(center) : nullptr;
  if (!collection) return;
  KSUpdateIndex(collection);
  KSIndexingProgress progress;
  // The tag is kept before the listener is registered, because ListenCollection recognises the
  // answer by it. Calling updateIndex again overwrites it; a late answer to the earlier first
  // request then no longer leads to a second one.
  mFirstStatusTag = KSGetIndexingProgress(collection, &progress);
  if (progress.blacklistUpdated) blacklistUpdated();
  mListeners.Add(this, collection, mFirstStatusTag);
}

void IndexCommands::ListenCollection(KSCollectionRef collection, KSCommandTag tag, bool ok) {
  KSSearchCenterRef center = Center();
  if (!center || collection != KSGetUniqueCollection(center)) return;
  // The tag fields start at 0, so the test against 0 keeps a result with tag 0 from passing for
  // the first answer before any update was asked.
  if (tag != 0 && tag == mFirstStatusTag) {
    // The second request goes out whatever the first answer was.
    KSIndexingProgress progress;
    mSecondStatusTag = KSGetIndexingProgress(collection, &progress);
    if (progress.blacklistUpdated) blacklistUpdated();
    mListeners.Add(this, collection, mSecondStatusTag);
  } else if (tag == mSecondStatusTag) {
    indexerDiskFull(false);
  }
  if (!ok)
    ModernRunAlertPanel(QCoreApplication::translate("PrefsUpdate", "An error occured"), {},
                        Common("OK"));
}

void IndexCommands::rebuildIndex() {
  // 1 is the answer for the first button, here OK; any other answer leaves the defaults untouched.
  if (ModernRunAlertPanel(Texts("Do you wish to reindex all your documents?"),
                          Texts("This may take a while."), Common("OK"), Common("Cancel")) != 1)
    return;
  mDefaults.Set("rebuildIndexAtStartup", true);
  // The flag must be written out before the restart, since the new process reads it from the
  // stored defaults and not from this one's memory.
  mDefaults.Sync();
  if (mRestart) mRestart();
}

void IndexCommands::blacklistUpdated() {
  ModernRunAlertPanel(
      QCoreApplication::translate("Blacklist", "Some files have not been indexed"),
      QCoreApplication::translate("Blacklist",
                                  "The files that have caused troubles to the indexer have been "
                                  "added to the blacklist. Kestrun will ignore them."),
      Common("OK"));
}

// Only a change gets past the first test. Readings of true, true, false, true alert on the first
// and the fourth; the false in between stays silent but makes the next alert possible.
void IndexCommands::indexerDiskFull(bool full) {
  if (full == mIndexDiskFull) return;
  mIndexDiskFull = full;
  if (full)
    ModernRunAlertPanel(Texts("The disk is almost full."),
                        Texts("Indexing has been stopped. You can update the index manually "
                              "after having made room on your disk."),
                        Common("OK"));
}
