// LauncherProgress: the overall indexing progress on the application's launcher icon, sent
// as the com.canonical.Unity.LauncherEntry "Update" signal (read by docks and task bars) when
// a session bus exists, and only when what it shows changes. It reads the engine's
// synthetic progress a tenth of a second after start, then every second while indexing and
// every 15 seconds while idle; its timer also runs while a modal dialog is open.
#pragma once

#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include "client/engine/KSClientEngine.h"

struct LauncherState {
  bool visible = false;   // indexing runs
  double progress = 0.0;  // 0-1; 0 while the count is unknown
  bool operator==(const LauncherState&) const = default;
};

LauncherState LauncherStateFor(const KSIndexingProgress& progress);
// The properties of the signal for a state.
QVariantMap LauncherProperties(const LauncherState& state);

class LauncherProgress : public QObject {
  Q_OBJECT

 public:
  explicit LauncherProgress(QObject* parent = nullptr);

  // One reading of the engine; the next comes after the delay the state asks for.
  void Tick();
  // Shows the state of a record; whether it differed from the one shown.
  bool Apply(const KSIndexingProgress& progress);
  // Signals sent, or that would have been sent without a session bus.
  int Updates() const { return mUpdates; }
  int NextDelayMs() const { return mTimer.interval(); }

 private:
  QTimer mTimer;
  LauncherState mShown;
  bool mSentOnce = false;
  int mUpdates = 0;
};
