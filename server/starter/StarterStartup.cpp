// The start at login or boot: the daemon keeps its systemd units in line with its
// settings at every start and after every settings change.
#include <exception>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "runtime/CLogFile.h"
#include "runtime/CPreferences.h"
#include "runtime/StartupRegistration.h"
#include "runtime/ToolRunner.h"
#include "starter/Starter.h"
#include "threads/CMutex.h"

namespace {

constexpr char kLabel[] = "com.velmordev.kestrun.serverstarter";
// An earlier version's label; its units are removed at every start.
constexpr char kOlderLabel[] = "com.velmordev.kestrun.starter";
constexpr char kPreferencesDomain[] = "com.velmordev.KestrunPro";

// The system unit folder: the preference "SystemUnitFolder" (for tests), else systemd's.
KsStartupUnitFolders UnitFolders() {
  std::string systemFolder;
  try {
    CPreferences preferences(kPreferencesDomain);
    preferences.AddKestrunSharedPrefsSuite();
    preferences.GetString("SystemUnitFolder", systemFolder);
  } catch (const HierarchicalException&) {
    systemFolder.clear();
  }
  return KsStartupUnitFoldersFor(systemFolder);
}

}  // namespace

bool Starter::IsStartupProcess() {
  StMutexLocker locker(&mMutex);
  return mStartupProcess;
}

void Starter::UpdateStartupProcessStatus() {
  StMutexLocker locker(&mMutex);
  const KsStartupUnitFolders folders = UnitFolders();
  KsSystemToolRunner runner;
  const std::vector<std::string> arguments = {"-launcher", "launchd"};
  std::string text;
  try {
    if (!mSettings.DisableLaunchAtStartup) {
      const KsStartupOutcome system =
          KsRegisterStartupProcess(runner, folders, mPath, kLabel, true, arguments);
      if (system.done) {
        mStartupProcess = true;
        const KsStartupOutcome user = KsUnregisterStartupProcess(runner, folders, kLabel, false);
        text = "start at boot: " + system.text + "; " + user.text;
      } else {
        mStartupProcess = false;
        const KsStartupOutcome user =
            KsRegisterStartupProcess(runner, folders, mPath, kLabel, false, arguments);
        text = std::string(user.done ? "start at login: " : "no start at login or boot: ") +
               user.text + "; " + system.text;
      }
    } else {
      mStartupProcess = false;
      const KsStartupOutcome system = KsUnregisterStartupProcess(runner, folders, kLabel, true);
      const KsStartupOutcome user = KsUnregisterStartupProcess(runner, folders, kLabel, false);
      text = "start at login or boot off: " + system.text + "; " + user.text;
    }
    for (const bool forSystem : {false, true}) {
      const KsStartupUnitFile older = KsGetStartupUnitFile(folders, kOlderLabel, forSystem);
      if (older.regularFile && older.namesStarter) {
        KsDeleteStartupUnitFile(runner, folders, older, forSystem);
      }
    }
  } catch (const std::exception&) {
    // The daemon serves all the same; DaemonMode tells what is in place.
    const KsStartupUnitFile unit = KsGetStartupUnitFile(folders, kLabel, true);
    mStartupProcess = unit.ours && unit.linked;
    text =
        std::string("start at login or boot not updated: ") + CurrentHierarchicalException().what();
  }
  mSettings.DaemonMode = mStartupProcess;
  if (CLogFile* log = GetLog()) {
    log->TimedLog("%s\n", text.c_str());
  } else {
    mStartupStatusText = text;
  }
}
