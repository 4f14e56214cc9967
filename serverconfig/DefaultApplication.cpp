#include "DefaultApplication.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

bool OpenWithDefaultApplication(const QString& path) {
  // An absolute path: xdg-open takes nothing that begins with "-" for a file.
  const QString absolute = QFileInfo(path).absoluteFilePath();
  // xdg-open itself rather than Qt's opener, which only some platforms have (not the
  // offscreen one of a server without a display) and which runs xdg-open where it has one.
  const QString opener = QStandardPaths::findExecutable("xdg-open");
  if (!opener.isEmpty() && QProcess::startDetached(opener, {absolute})) return true;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(absolute));
}
