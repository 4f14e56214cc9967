#include "app/StartupRepairs.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include "runtime/ProcessStatus.h"
#include "ui/Alerts.h"
#include "ui/Defaults.h"
#include "ui/UnitFolderChecks.h"

namespace {

constexpr char kStarterProgram[] = "KSServerStarter";
// How long a stopped daemon has to end before the start goes on.
constexpr int kStopWaitMs = 1500;

QString Tr(const char* text) { return QCoreApplication::translate("SearchCenterController", text); }

// The program a running process of this user executes, when its executable file is named
// exactly KSServerStarter (" (deleted)" when replaced on disk since it started); empty
// otherwise. Never the process's own name or command line: anyone may set those.
QString StarterProgramOf(int32_t pid) {
  if (!KsProcessIsRunning(pid)) return {};
  const QString folder = QString("/proc/%1").arg(pid);
  struct stat status {};
  if (stat(QFile::encodeName(folder).constData(), &status) != 0 || status.st_uid != geteuid())
    return {};
  QString program = QFile::symLinkTarget(folder + "/exe");
  program.remove(QRegularExpression(" \\(deleted\\)$"));
  return QFileInfo(program).fileName() == kStarterProgram ? program : QString();
}

}  // namespace

void cleanupOldLogFiles(Defaults& defaults, const QString& logFolder) {
  if (defaults.Bool("OldLogsCleanedUp")) return;
  const QDir folder(logFolder);
  for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    // The names as the earlier versions wrote them, in that case; "KestrunIndexer temp.log"
    // is not one of theirs to remove.
    if (!name.startsWith("KestrunCrawler") && !name.startsWith("KestrunIndexer")) continue;
    if (QFileInfo(name).suffix() != "log" || name == "KestrunIndexer temp.log") continue;
    QFile::remove(folder.filePath(name));
  }
  defaults.Set("OldLogsCleanedUp", true);
}

QStringList RepairUnitPermissions(uid_t uid) { return RepairUnitPermissions(UserUnitPaths(), uid); }

QStringList RepairUnitPermissions(const QStringList& paths, uid_t uid) {
  return RepairOwnFolders(paths, uid);
}

bool killStarterAndCrawler(KSSearchCenterRef center) {
  const int32_t pid = KSGetStaleLocalStarter(center, nullptr);
  if (pid <= 0) return false;
  // Checked again just before the signal: the pid may have ended and been given to
  // another program since the engine looked.
  const QString program = StarterProgramOf(pid);
  if (program.isEmpty()) return false;
  KSTimedLog(center, QString("stopping the daemon of another installation (pid %1, %2)\n")
                         .arg(pid)
                         .arg(program)
                         .toUtf8()
                         .constData());
  if (kill(pid_t(pid), SIGTERM) != 0) return false;
  QElapsedTimer waited;
  waited.start();
  while (KsProcessIsRunning(pid) && waited.elapsed() < kStopWaitMs) QThread::msleep(20);
  const bool stopped = !KsProcessIsRunning(pid);
  if (!stopped)
    KSTimedLog(center, QString("the daemon of another installation (pid %1) still runs\n")
                           .arg(pid)
                           .toUtf8()
                           .constData());
  return stopped;
}

bool isRunningFromDiskImage(const QString& program, const QString& mountInfo) {
  return IsOnLoopMount(program, mountInfo);
}

bool ContinueFromDiskImage() {
  return ModernRunAlertPanel(Tr("Running Kestrun from a disk image"),
                             Tr("This copy of Kestrun appears to be running from its "
                                "installation disk image, and could work incorrectly. Please "
                                "copy it to the Applications folder."),
                             QCoreApplication::translate("Default", "Quit"),
                             QCoreApplication::translate("Default", "Continue")) != 1;
}
