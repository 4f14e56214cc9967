#include "app/SearchCenterController.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>
#include <QVariantMap>

#include "app/AppPaths.h"
#include "app/FirstAid.h"
#include "app/FirstTime.h"
#include "app/LauncherProgress.h"
#include "app/StartupRepairs.h"
#include "settings/SettingsController.h"
#include "ui/Alerts.h"

namespace {

SearchCenterController* sController = nullptr;

// The values used for keys the user never set.
const QVariantMap& RegisteredDefaults() {
  static const QVariantMap defaults{
      {"SearchAsYouType", false},
      {"ResultListDoubleClick", 2},
      {"ResultListSpace", 3},
      {"ResultListEnter", 2},
      {"ResultListCommandEnter", 0},
      {"ResultListMiddleClick", 1},
      {"LaunchLocalIndexer", true},
      {"VersionCheckingBeta", false},
      {"OpenDocumentsInTabs", 3},
      {"OpenDocumentsInTabsReverseOnControlKey", false},
      {"SearchInNewTabs", false},
      {"ShowThumbnailPopover", true},
      {"AutocompleteDistanceRankFactor", 100.0},
      {"AutocompleteSuggestMaxEditDistance", 0},
      {"AutocompleteSuggestStartingWith", true},
      {"ProposeFixingTypos", true},
  };
  return defaults;
}

}  // namespace

SearchCenterController::SearchCenterController(Defaults& defaults, const QString& mountInfo)
    : mDefaults(defaults),
      mPump(mCollectionListeners, mServerListeners,
            [this](const QString& report) { ShowInternalError(report); }) {
  mRunningFromDiskImage =
      isRunningFromDiskImage(QCoreApplication::applicationFilePath(), mountInfo);
  if (mRunningFromDiskImage) mQuitAtStart = !ContinueFromDiskImage();
  mHasAlreadyRunAnyVersion = mDefaults.Bool("FirstTimeAssistantRun");
  sController = this;
}

SearchCenterController::~SearchCenterController() {
  if (mCenter) WillTerminate();
  if (sController == this) sController = nullptr;
}

SearchCenterController* SearchCenterController::sharedInstance() { return sController; }

void SearchCenterController::RegisterDefaults(std::initializer_list<const char*> keys) {
  QVariantMap values;
  for (const char* key : keys) values.insert(key, RegisteredDefaults().value(key));
  mDefaults.Register(values);
}

void SearchCenterController::WillFinishLaunching() {
  if (mQuitAtStart) return;
  cleanupOldLogFiles(mDefaults, QFileInfo(AdminLogPath()).absolutePath());
  // 2: the URL handler comes with the opening of documents.
  RegisterDefaults({"SearchAsYouType", "ResultListDoubleClick", "ResultListSpace",
                    "ResultListEnter", "ResultListCommandEnter", "ResultListMiddleClick"});
  mRecentSearchFolders = mDefaults.List("RecentSearchFolders");
  mRecentMoveToFolders = mDefaults.List("RecentMoveToFolders");
  // 5, 6: the option upgrades come with their code.
  // 7: the user unit folder and the daemon's unit, this user's alone to change.
  mRepairProblems = RepairUnitPermissions(geteuid());
  // 8: before the engine exists, so that a rebuild asked for here is taken by step 14 and
  // passed to this start's launch of the local indexer.
  const Qt::KeyboardModifiers held = QGuiApplication::queryKeyboardModifiers();
  const bool firstAidKeys = held.testFlag(Qt::ControlModifier) && held.testFlag(Qt::AltModifier);
  if (mFirstAidRequested || firstAidKeys || mDefaults.Bool("ShowFirstAidOnStartup")) {
    mDefaults.Remove("ShowFirstAidOnStartup");
    FirstAid::run(mDefaults);
  }

  mCenter = KSInitSearchCenter(&IdlePump::NeedIdleNotification, &mPump, true, true,
                               IndexCommands::maxConcurrentIndexUpdates(mDefaults));
  mPump.SetSearchCenter(mCenter);
  ShellServices::SetShared(this);
  mChanges = std::make_unique<SourceChanges>(mCenter);
  mChanges->SetInternalErrorHandler([this](const QString& report) { ShowInternalError(report); });
  mInteractions = std::make_unique<LoginInteractions>(mCenter);
  mChanges->SetInteractions(mInteractions.get());
  mLocalStarter = std::make_unique<LocalStarter>(mCenter, [] { QCoreApplication::quit(); });
  mIndexCommands = std::make_unique<IndexCommands>(mCollectionListeners, mDefaults);
  mMenus = std::make_unique<Menus>(*mIndexCommands);

  uint8_t localStale = 0;
  KSSetLocalStarterProgram(mCenter, QFile::encodeName(LocalStarter::DefaultProgram()).constData());
  KSReadSearchCenterSettings(mCenter, AdminEngineSettingsPath().toUtf8().constData(), &localStale);
  KSSetLogPath(mCenter, AdminLogPath().toUtf8().constData());
  KSTimedLog(mCenter,
             (QString("%1 %2 starts\n").arg(kAdminApplicationName, qApp->applicationVersion()))
                 .toUtf8()
                 .constData());
  // The repairs of step 7 and the stop of step 12 are logged: they wait for the log.
  for (const QString& problem : mRepairProblems)
    KSTimedLog(mCenter, (problem + "\n").toUtf8().constData());
  mRepairProblems.clear();
  if (localStale) killStarterAndCrawler(mCenter);

  // Kept, not acted on here: the launch of the local indexer asks for the rebuild, so that
  // a rebuild asked for before a restart happens once, when the indexer next starts.
  mRebuildIndexAtStartup = mDefaults.Bool("rebuildIndexAtStartup");
  if (mDefaults.Contains("rebuildIndexAtStartup")) mDefaults.Remove("rebuildIndexAtStartup");

  RegisterDefaults({"LaunchLocalIndexer"});
  mShouldHaveLocalIndexer = false;
  RegisterDefaults({"VersionCheckingBeta"});
  mUpdateCheck = std::make_unique<UpdateCheck>(mDefaults);
  mUpdateCheck->setupVersionChecking();
  // The server version checker this step also configures comes with its own code.

  if (SettingsController* settings = SettingsController::getSettings(true)) {
    mMenus->AttachTo(settings->Window());
    connect(settings->Gear(), &ProgressGear::diskFull, mIndexCommands.get(),
            &IndexCommands::indexerDiskFull);
    connect(settings->Gear(), &ProgressGear::blacklistUpdated, mIndexCommands.get(),
            &IndexCommands::blacklistUpdated);
    settings->open();
  }
  // This user's daemon: launched when it does not run (with the rebuild asked for above),
  // logged in to with its local key either way. Without the local indexer it is only
  // connected to, and needs a login.
  if (mDefaults.Bool("LaunchLocalIndexer"))
    mLocalStarter->Launch(mRebuildIndexAtStartup);
  else if (KSSourceRef local = KSGetLocalStarter(mCenter))
    KSConnectSource(local, true, false);

  RegisterDefaults(
      {"OpenDocumentsInTabs", "OpenDocumentsInTabsReverseOnControlKey", "SearchInNewTabs"});
  if (mDefaults.Int("OpenDocumentsInTabs") == 1) {
    mDefaults.Set("OpenDocumentsInTabs", 0);
    mDefaults.Set("OpenDocumentsInTabsReverseOnControlKey", true);
  }
  RegisterDefaults({"ShowThumbnailPopover"});
  mShowThumbnailPopover = mDefaults.Bool("ShowThumbnailPopover");
  RegisterDefaults({"AutocompleteDistanceRankFactor", "AutocompleteSuggestMaxEditDistance",
                    "AutocompleteSuggestStartingWith", "ProposeFixingTypos"});
  new LauncherProgress(this);
  // 24: the tag list comes with its code.
  mScripting = std::make_unique<Scripting>(*mIndexCommands, mCenter);

  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          &SearchCenterController::OnApplicationStateChanged);
  mInitialized = true;
  // The deferred step: what the command line asked for, once the event loop runs.
  QTimer::singleShot(0, this, [this] {
    if (!mFilesToOpen.isEmpty() || !mFoldersToUpdate.isEmpty())
      OpenFiles(mFilesToOpen, mFoldersToUpdate);
    mFilesToOpen.clear();
    mFoldersToUpdate.clear();
    // The first-run assistant, whose first check ends it in this application.
    FirstTime(*this).runFirstTime(false);
  });
}

void SearchCenterController::OpenFiles(const QStringList& files,
                                       const QStringList& foldersToUpdate) {
  if (!mCenter) return;
  // A later start with nothing to open: the user is looking for this application.
  if (files.isEmpty() && foldersToUpdate.isEmpty()) {
    if (SettingsController* settings = SettingsController::getSettings(true)) settings->open();
    return;
  }
  AddIndexPackagesToLocalServer(mCenter, files);
  if (foldersToUpdate.isEmpty()) return;
  if (!mFolderUpdates) mFolderUpdates = std::make_unique<FolderUpdates>(mCenter);
  mFolderUpdates->Update(foldersToUpdate);
}

void SearchCenterController::OnApplicationStateChanged(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive && mCenter) KSWriteSearchCenterSettings(mCenter);
}

void SearchCenterController::WillTerminate() {
  if (!mCenter) return;
  int32_t historyDays = 0;
  KSSearchCenterGetHistorySettings(mCenter, &historyDays, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
  if (historyDays <= 0) KSClearHistory(mCenter);
  if (SettingsController* settings = SettingsController::getSettings(false)) settings->close(false);
  // A copy run from a disk image leaves no daemon behind that runs from the image.
  if (mRunningFromDiskImage) KSQuitLocalStarterAndIndexers(mCenter);
  mDefaults.Sync();
  KSTimedLog(mCenter, (QString("%1 quits\n").arg(kAdminApplicationName)).toUtf8().constData());
  KSWriteSearchCenterSettings(mCenter);
  mScripting.reset();
  mFolderUpdates.reset();
  mPump.SetSearchCenter(nullptr);
  ShellServices::SetShared(nullptr);
  KSReleaseSearchCenter(mCenter);
  mCenter = nullptr;
  // No engine callback comes any more: the listeners of the engine may go.
  SettingsController::DestroyAfterRelease();
  mMenus.reset();
  mChanges.reset();
  mInteractions.reset();
  mLocalStarter.reset();
  mUpdateCheck.reset();
}

void SearchCenterController::ShowInternalError(const QString& report) {
  if (mCenter) KSTimedLog(mCenter, report.toUtf8().constData());
  if (mShowingInternalError) return;
  mShowingInternalError = true;
  ModernRunAlertPanel(tr("An internal error occurred"), report, tr("Continue"));
  mShowingInternalError = false;
}
