/*
 * Builds each path from an environment variable or a fallback under the home folder, making the
 * application's own folders on the way, so merely asking for a path can touch the disk.
 */
#include "app/AppPaths.h"

#include <sys/stat.h>

#include <QDir>

namespace {

QString FromEnvironment(const char* variable, const char* fallbackUnderHome) {
  QString value = qEnvironmentVariable(variable);
  // The XDG rules: only an absolute path counts.
  if (!value.isEmpty() && QDir::isAbsolutePath(value)) return value;
  return QDir::homePath() + "/" + fallbackUnderHome;
}

QString MadeFolder(const QString& path) {
  QDir().mkpath(path);
  // Done on each call, so a folder that already exists is narrowed to its owner too. Parents that
  // mkpath had to make keep their default mode.
  chmod(QFile::encodeName(path).constData(), 0700);
  return path;
}

QString ConfigFolder() {
  return MadeFolder(FromEnvironment("XDG_CONFIG_HOME", ".config") + "/kestrun");
}

}  // namespace

QString AdminDefaultsPath() { return ConfigFolder() + "/" + kAdminApplicationId + ".conf"; }

QString AdminEngineSettingsPath() { return ConfigFolder() + "/" + kAdminApplicationId + ".prefs"; }

QString AdminLogPath() {
  return MadeFolder(FromEnvironment("XDG_STATE_HOME", ".local/state") + "/Kestrun") +
         "/Kestrun Admin.log";
}

QString AdminRuntimeFolder() {
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return runtime;
  return ConfigFolder();
}
