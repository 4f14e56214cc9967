/*
 * Asks once, before an older index is updated, whether to go on, and shows a path in the desktop's
 * file manager. Declining the update uses the second to reveal the data folder, so that it can be
 * backed up.
 */
#include "LaunchChecks.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "DefaultApplication.h"
#include "ui/Alerts.h"
#include "ui/Defaults.h"

namespace {

QString Tr(const char* table, const char* text) { return QCoreApplication::translate(table, text); }

}  // namespace

bool AskAboutOlderIndex(Defaults& defaults, const QString& dataFolder) {
  bool goOn = true;
  if (QFileInfo(dataFolder).isDir() && !defaults.Bool("Kestrun5.1Flag")) {
    const int answer = ModernRunAlertPanel(
        Tr("SearchCenterController", "Update index for Kestrun 5.1?"),
        Tr("SearchCenterController",
           "Your index needs to be updated for Kestrun 5.1. This can take a while (but you can "
           "still use Kestrun during this process), and once done, the index will no longer "
           "work with previous versions, so you may want to backup the \u201c%1\u201d folder "
           "before proceeding.")
            .arg(QFileInfo(dataFolder).fileName()),
        Tr("Default", "Update"), Tr("Default", "Quit"));
    // 0 is the Quit answer: the caller is told not to go on.
    if (answer == 0) {
      RevealInFileManager(dataFolder);
      goOn = false;
    }
  }
  // Also set when there was no data folder, so a folder created later does not bring up the
  // question.
  defaults.Set("Kestrun5.1Flag", true);
  defaults.Sync();
  return goOn;
}

void RevealInFileManager(const QString& path) {
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  // The encoded URL is pure ASCII, so the Latin-1 conversion loses nothing. The empty second
  // argument is the startup ID.
  call << QStringList{QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded())} << QString();
  // Blocks the caller for up to 5 seconds; an error or a time-out leads to opening the enclosing
  // folder instead.
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  if (reply.type() == QDBusMessage::ReplyMessage) return;
  OpenWithDefaultApplication(QFileInfo(path).absolutePath());
}
