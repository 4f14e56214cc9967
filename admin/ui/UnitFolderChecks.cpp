/*
 * Answers two questions at launch: whether a path lies on a loop-mounted image, and whether the
 * user's unit folder and unit file are closed to writing by others. UserUnitPaths supplies the
 * list that RepairOwnFolders takes, which mends the modes itself and returns sentences only for
 * what it could not mend. No state is kept between calls.
 */
#include "ui/UnitFolderChecks.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "runtime/StartupRegistration.h"

namespace {

QString Tr(const char* table, const char* text) { return QCoreApplication::translate(table, text); }

// A mount table field with its octal escapes ("\040" for a space) undone.
QString Unescaped(const QByteArray& field) {
  QByteArray text;
  for (int i = 0; i < field.size(); ++i) {
    // An escape needs three characters after the backslash; if they are not octal, the backslash
    // is kept as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      bool ok = false;
      const int value = field.mid(i + 1, 3).toInt(&ok, 8);
      if (ok) {
        text += char(value);
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return QString::fromUtf8(text);
}

}  // namespace

bool IsOnLoopMount(const QString& path, const QString& mountInfo) {
  QFile file(mountInfo);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QString real = QFileInfo(path).canonicalFilePath();
  if (real.isEmpty()) return false;
  int longest = -1;
  bool loop = false;
  for (const QByteArray& line : file.readAll().split('\n')) {
    // id parent major:minor root mount-point options [optional...] - type source options
    const QList<QByteArray> fields = line.split(' ');
    // The number of optional fields varies, so the source is found by counting two places on from
    // the lone dash.
    const int separator = int(fields.indexOf("-"));
    if (fields.size() < 5 || separator < 0 || separator + 2 >= fields.size()) continue;
    const QString point = Unescaped(fields[4]);
    // The added slash keeps a mount at "/media/a" from claiming "/media/ab".
    const bool above = point == "/" || real == point || real.startsWith(point + "/");
    if (!above || point.size() <= longest) continue;
    longest = int(point.size());
    loop = Unescaped(fields[separator + 2]).startsWith("/dev/loop");
  }
  return loop;
}

QStringList UserUnitPaths() {
  return UserUnitPaths(QString::fromStdString(KsStartupUnitFoldersFor("").user));
}

// The folder comes first so that RepairOwnFolders restores its search permission before it calls
// lstat on the unit inside.
QStringList UserUnitPaths(const QString& userUnitFolder) {
  return {userUnitFolder, userUnitFolder + "/" + kServerStarterUnitLabel + ".service"};
}

QStringList RepairOwnFolders(const QStringList& paths, uid_t uid) {
  QStringList problems;
  for (const QString& path : paths) {
    struct stat status {};
    const QByteArray name = QFile::encodeName(path);
    // lstat: a link is not followed to whatever it names.
    if (lstat(name.constData(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
    if (status.st_uid != uid) {
      problems << Tr("ServerConfig",
                     "%1 belongs to another user: give it back to %2, or "
                     "remove it, so that no other user can change what "
                     "Kestrun Server runs.")
                      .arg(path)
                      .arg(uid);
      continue;
    }
    // A folder at 0575 becomes 0775 with the owner's bits added, then 0755 once group and other
    // lose write.
    mode_t wanted = status.st_mode & 07777;
    wanted |= S_IRUSR | S_IWUSR;
    if (S_ISDIR(status.st_mode)) wanted |= S_IXUSR;
    wanted &= ~mode_t(S_IWGRP | S_IWOTH);
    if (wanted != (status.st_mode & 07777) && chmod(name.constData(), wanted) != 0) {
      problems << Tr("ServerConfig", "The permissions of %1 could not be set right.").arg(path);
    }
  }
  return problems;
}
