/*
 * Polls the overall progress and mirrors it on the launcher icon. Tick reads a record, Apply
 * reduces it to a LauncherState and sends a signal only if that state is new, and Tick then sets
 * the delay to the next reading.
 */
#include "app/LauncherProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include "app/AppPaths.h"
#include "ui/OverallProgress.h"

namespace {

constexpr int kFirstDelayMs = 100;
constexpr int kIndexingDelayMs = 1000;
constexpr int kIdleDelayMs = 15000;

}  // namespace

LauncherState LauncherStateFor(const KSIndexingProgress& progress) {
  LauncherState state;
  if (progress.status <= 100) return state;
  state.visible = true;
  const int32_t total = progress.filesTotal;
  const int32_t done = progress.filesDone;
  // 50 of 200 files gives 0.25. A total of 0, or a count outside the total such as 250 of 200,
  // leaves progress at 0 while the bar stays visible.
  if (total > 0 && done <= total && done >= 0)
    state.progress = static_cast<double>(done) / static_cast<double>(total);
  return state;
}

QVariantMap LauncherProperties(const LauncherState& state) {
  return {{"progress", state.progress}, {"progress-visible", state.visible}};
}

LauncherProgress::LauncherProgress(QObject* parent) : QObject(parent) {
  mTimer.setSingleShot(true);
  connect(&mTimer, &QTimer::timeout, this, &LauncherProgress::Tick);
  mTimer.start(kFirstDelayMs);
}

void LauncherProgress::Tick() {
  KSIndexingProgress progress;
  ReadOverallProgress(&progress, false);
  Apply(progress);
  // The single-shot timer is set again after each reading, so the delay follows the latest status.
  // Indexing that begins while idle can therefore take up to 15 seconds to show.
  mTimer.start(progress.status <= 100 ? kIdleDelayMs : kIndexingDelayMs);
}

// For the readings idle, 50 of 200, 50 of 200, idle, only the second and the last send a signal:
// one shows the bar, the other hides it.
bool LauncherProgress::Apply(const KSIndexingProgress& progress) {
  const LauncherState state = LauncherStateFor(progress);
  // The launcher starts without a bar: an idle first reading has nothing to clear.
  if (state == mShown && (mSentOnce || !state.visible)) return false;
  mShown = state;
  mSentOnce = true;
  ++mUpdates;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage signal = QDBusMessage::createSignal("/com/velmordev/KestrunSearchAdmin",
                                                     "com.canonical.Unity.LauncherEntry", "Update");
    signal << QString("application://%1.desktop").arg(kAdminApplicationId)
           << LauncherProperties(state);
    bus.send(signal);
  }
  return true;
}
