// SearchCenterController: the application's controller. It owns the one engine handle of
// the process, the command-result registries, the idle pump and the handling of source
// changes, runs the start-up steps in their order and the quit, and provides the shell's
// services to the windows.
//
// Start-up (WillFinishLaunching) runs the steps below in this order; a step whose work
// belongs to code not built yet is named where it goes, and does nothing until then:
//   1 old log clean-up (start-up repairs)      2 URL handler (opening documents)
//   3 the first six defaults                   4 the recent folders
//   5-7 option upgrades and repairs            8 the troubleshooting dialog (Ctrl+Alt held,
//                                                 --first-aid, "ShowFirstAidOnStartup")
//   9 the engine handle                        10 the source change listener
//   11 menus and index commands                12 the engine settings (a stale local
//   13 the engine log                             starter is stopped by the repairs)
//   14 "rebuildIndexAtStartup": taken out and kept for the launch of the local indexer
//   15 "LaunchLocalIndexer"                    16 "VersionCheckingBeta" (version checks)
//   17 (no importer check on this platform)    18 the settings window, and the local
//                                                 server launched with its key
//   19 the tab defaults and their upgrade      20 -
//   21 "ShowThumbnailPopover"                  22 the completion defaults
//   23 the launcher progress                   24 the tag list
//   25 initialised
//
// Construction asks, for a copy run from a disk image (a loop-mounted file system), whether
// to go on; "Quit" ends the application before the engine exists (QuitAtStart).
//
// Quit (WillTerminate, from aboutToQuit: also after SIGTERM): the settings window closes at
// once, a copy run from a disk image quits the local daemon and its indexers, the engine
// settings are written and the handle released. The engine settings are
// also written each time the application stops being active.
#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>

#include "app/FolderUpdates.h"
#include "app/IdlePump.h"
#include "app/IndexCommands.h"
#include "app/LocalStarter.h"
#include "app/LoginInteractions.h"
#include "app/Menus.h"
#include "app/Scripting.h"
#include "app/SourceChanges.h"
#include "app/UpdateCheck.h"
#include "ui/Defaults.h"
#include "ui/ListenerRegistry.h"
#include "ui/ShellServices.h"

class SearchCenterController : public QObject, public ShellServices {
  Q_OBJECT

 public:
  // defaults: the user defaults the controller reads and registers (kept, not owned);
  // mountInfo: the mount table that tells a copy run from a disk image.
  explicit SearchCenterController(Defaults& defaults,
                                  const QString& mountInfo = "/proc/self/mountinfo");
  ~SearchCenterController() override;

  static SearchCenterController* sharedInstance();

  // The user chose to quit at the disk-image question: WillFinishLaunching does nothing.
  bool QuitAtStart() const { return mQuitAtStart; }
  bool RunningFromDiskImage() const { return mRunningFromDiskImage; }
  void WillFinishLaunching();
  void WillTerminate();
  bool Initialized() const { return mInitialized; }

  // ShellServices
  KSSearchCenterRef SearchCenter() const override { return mCenter; }
  CollectionListenerRegistry& CollectionListeners() override { return mCollectionListeners; }
  ServerListenerRegistry& ServerListeners() override { return mServerListeners; }
  void DelayedIdle() override { mPump.DelayedIdle(); }

  // The registration calls of the windows.
  template <class T>
  void setCollectionListener(T* listener, KSCollectionRef collection, KSCommandTag tag) {
    mCollectionListeners.Add(listener, collection, tag);
  }
  template <class T>
  void setServerListener(T* listener, KSServerSettingsRef server, KSCommandTag tag) {
    mServerListeners.Add(listener, server, tag);
  }
  void removeCollectionListener(const QObject* listener) { mCollectionListeners.Remove(listener); }
  void removeServerListener(const QObject* listener) { mServerListeners.Remove(listener); }

  // The stored "rebuildIndexAtStartup" as start-up found it (the default itself is gone):
  // the launch of the local indexer asks for a rebuild with it.
  bool RebuildIndexAtStartup() const { return mRebuildIndexAtStartup; }
  bool shouldHaveLocalIndexer() const { return mShouldHaveLocalIndexer; }
  // Index packages given on the command line, for the step that opens them.
  void SetFilesToOpen(const QStringList& files) { mFilesToOpen = files; }
  QStringList FilesToOpen() const { return mFilesToOpen; }
  void SetFoldersToUpdate(const QStringList& folders) { mFoldersToUpdate = folders; }
  // --first-aid: start-up shows the troubleshooting dialog as when Ctrl and Alt are held.
  void SetFirstAidRequested(bool requested) { mFirstAidRequested = requested; }
  // What the command line or a later start asks for: index packages are added to the local
  // server; folders are updated alone in the indexes that hold them (FolderUpdates).
  void OpenFiles(const QStringList& files, const QStringList& foldersToUpdate);

  // One internal-error dialog for a failure that reached the event loop's edge; a failure
  // met while it is open is only logged.
  void ShowInternalError(const QString& report);

  IdlePump& Pump() { return mPump; }
  IndexCommands* Commands() { return mIndexCommands.get(); }
  Menus* MainMenu() { return mMenus.get(); }
  SourceChanges* Changes() { return mChanges.get(); }
  LocalStarter* Starter() { return mLocalStarter.get(); }
  UpdateCheck* Updates() { return mUpdateCheck.get(); }

 private:
  void RegisterDefaults(std::initializer_list<const char*> keys);
  void OnApplicationStateChanged(Qt::ApplicationState state);

  Defaults& mDefaults;
  CollectionListenerRegistry mCollectionListeners;
  ServerListenerRegistry mServerListeners;
  IdlePump mPump;
  std::unique_ptr<SourceChanges> mChanges;
  std::unique_ptr<IndexCommands> mIndexCommands;
  std::unique_ptr<Menus> mMenus;
  std::unique_ptr<LoginInteractions> mInteractions;
  std::unique_ptr<LocalStarter> mLocalStarter;
  std::unique_ptr<UpdateCheck> mUpdateCheck;
  std::unique_ptr<Scripting> mScripting;
  std::unique_ptr<FolderUpdates> mFolderUpdates;
  KSSearchCenterRef mCenter = nullptr;
  QStringList mRecentSearchFolders;
  QStringList mRecentMoveToFolders;
  QStringList mFilesToOpen;
  QStringList mFoldersToUpdate;
  bool mInitialized = false;
  bool mHasAlreadyRunAnyVersion = false;
  bool mShouldHaveLocalIndexer = false;
  bool mShowThumbnailPopover = true;
  bool mRebuildIndexAtStartup = false;
  bool mShowingInternalError = false;
  bool mFirstAidRequested = false;
  bool mRunningFromDiskImage = false;
  bool mQuitAtStart = false;
  QStringList mRepairProblems;  // logged once the engine has its log
};
