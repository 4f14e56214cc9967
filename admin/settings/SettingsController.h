// SettingsController: the server and index settings window's controller, one per
// application. Its outline lists the servers and, under each, the indexes it shares, by
// their display names, as the engine's source changes report them; a server or index that
// runs but is not connected is connected, as long as the engine counts at most one
// completed connection for it (and this window connected it at most twice), so that a
// source refusing the login is not asked again and again.
//
// It listens to the engine's source changes with its own queue (KSRegisterSourceNotification
// with itself as listener): the engine's callback only posts to the main thread. The engine
// has no way to unregister a listener, so the controller lives until DestroyAfterRelease,
// which the application calls once the engine handle is released.
//
// The panes of the window (server, index, users) come with the window's own code; this is
// its frame: the outline, the selected server, the progress gear and the status view.
#pragma once

#include <map>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "client/engine/KSClientEngine.h"
#include "ui/IndexStatus.h"
#include "ui/ProgressGear.h"

class QLabel;
class QTreeWidget;
class QWidget;

class SettingsController : public QObject {
  Q_OBJECT

 public:
  // The one controller; with create false the existing one or null, with create true it is
  // made first when there is none (needs ShellServices::Shared()).
  static SettingsController* getSettings(bool create);
  // Deletes the controller, if any; only after KSReleaseSearchCenter.
  static void DestroyAfterRelease();

  // Brings the window to the front.
  void open();
  // Closes the window: asIfClicked closes it as its close button does (the window may
  // refuse), else at once.
  void close(bool asIfClicked);

  QWidget* Window() const;
  IndexStatus* StatusView() const { return mIndexStatus; }
  ProgressGear* Gear() const { return mGear; }
  // The rows of the outline, depth first: (depth, text), for diagnostics and tests.
  std::vector<std::pair<int, QString>> Rows() const;

  KSSourceRef mSelectedServer = nullptr;

 private slots:
  void OnSourcesChanged();
  void OnSelectionChanged();

 private:
  explicit SettingsController(KSSearchCenterRef center);
  ~SettingsController() override;
  static void SourceNotification(KSSearchCenterRef center, void* user);
  void ConnectIfRunning(KSSourceRef source);
  void Reload();

  KSSearchCenterRef mCenter;
  QPointer<QWidget> mWindow;
  QTreeWidget* mOutline = nullptr;
  QLabel* mStatus = nullptr;
  QPointer<IndexStatus> mIndexStatus;
  QPointer<ProgressGear> mGear;
  std::map<KSSourceRef, int> mAutoConnects;
};
