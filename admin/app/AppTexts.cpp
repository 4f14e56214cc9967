/*
 * Turns the engine's numeric codes into translated texts for alerts, and a caught exception into a
 * plain report. LaunchFailureTexts and IndexStartErrorDetails both send codes 1006 to 1010 through
 * IndexErrorDescription, so a damaged index is described alike in both. No state is kept between
 * calls.
 */
#include "app/AppTexts.h"

#include <QCoreApplication>

#include "base/HierarchicalException.h"

namespace {

// The context is part of the lookup key: a text moved to another context loses its translation and
// shows as written here.
QString Tr(const char* context, const char* text) {
  return QCoreApplication::translate(context, text);
}

// Holds the source text only; each use passes it through Tr, so the translation installed at that
// moment counts.
const char kAnotherAccount[] =
    "Make sure Kestrun is not already running on another user’s account.";

}  // namespace

QString DisconnectReasonText(int32_t reason) {
  switch (reason) {
    case 2:
      return Tr("Connecting", "The address can’t be resolved");
    case 3:
      return Tr("Connecting", "The connection can’t be established");
    case 4:
      return Tr("Connecting", "Protocol error");
    case 17:
      return Tr("Connecting", "A newer version is required to connect to this server");
    case 18:
      return Tr("Connecting", "The server version is no longer supported");
    case 19:
      return Tr("Connecting",
                "Can’t establish a secured SSL/TLS connection because the server’s certificate "
                "verification failed, or the certificate is not trusted.");
    case 20:
      return Tr("Connecting",
                "Can’t establish a secured SSL/TLS connection because the server’s certificate "
                "address does not match the expected address");
    case 21:
      return Tr("Connecting", "Can’t establish a secured SSL/TLS connection");
    default:
      // A null string, which LaunchFailureTexts tests for with isNull to choose a text of its own.
      return {};
  }
}

QString IndexErrorDescription(int32_t code) {
  QString inner;
  // Two codes have words and the others show their number: 1008 reads "The index appears corrupt
  // (error 1008)." The range is not checked here; both callers in this file do that first.
  if (code == 1006)
    inner = Tr("SearchCenterController", "unexpected file format");
  else if (code == 1007)
    inner = Tr("SearchCenterController",
               "the file seems to have been created by a newer application version");
  else
    inner = Tr("SearchCenterController", "error %1").arg(code);
  return Tr("SearchCenterController", "The index appears corrupt (%1).").arg(inner);
}

QString IndexStartErrorDetails(int32_t code) {
  // Settled before the switch, so that these codes don't end in the general advice to reboot.
  if (code >= 1006 && code <= 1010) return IndexErrorDescription(code);
  switch (code) {
    case 1017:
      return Tr("Connecting", "File permissions error.");
    case 1021:
      return Tr("Connecting", "The index is encrypted.");
    case 1024:
      return Tr("Connecting",
                "File access dead lock.\n\nMake sure that no other process is accessing the index "
                "file (especially cloud synchronization; it is not recommended to store the index "
                "in a folder that is synchronized with a cloud service).");
    case 2006:
      return Tr("Connecting", "The index location is not found.");
    default:
      break;
  }
  // Giving both texts to one arg call fills both places in a single pass, so a place mark inside
  // the first text would not be replaced by the second.
  return QString("%1\n%2").arg(
      Tr("Connecting", "Kestrun error %1").arg(code),
      Tr("Connecting", "You may consider rebooting your computer if the problem persists."));
}

LaunchFailure LaunchFailureTexts(int32_t error, int32_t reason) {
  LaunchFailure failure;
  // Only this branch sets damaged. Its message is a question, so the caller has to offer a choice
  // and not just an OK button.
  if (error >= 1006 && error <= 1010) {
    failure.damaged = true;
    failure.title = Tr("SearchCenterController", "An error occurred when opening the index.");
    failure.message = Tr("SearchCenterController", "%1 Do you want to rebuild it?")
                          .arg(IndexErrorDescription(error));
    return failure;
  }
  QString suffix;
  QString first;
  switch (error) {
    case 100:
      // Each suffix begins with a blank, because the title puts it directly after its last word:
      // code 100 ends in "launched (unavailable port)".
      suffix = Tr("SearchCenterController", " (unavailable port)");
      first = Tr("SearchCenterController", kAnotherAccount);
      break;
    case 101:
      suffix = Tr("SearchCenterController", " (connection failed)");
      // The reason counts for error 101 alone. Reason 19 gives the certificate text, 6 has no text
      // there and gets the one about the disconnected process, and another without a text, such as
      // 1, falls back to the advice about other accounts.
      first = DisconnectReasonText(reason);
      if (first.isNull())
        first = reason == 6 ? Tr("Connecting", "The process has disconnected.")
                            : Tr("SearchCenterController", kAnotherAccount);
      break;
    case 102:
      suffix = Tr("SearchCenterController", " (can’t launch process)");
      first = Tr("SearchCenterController", "The application seems broken. Please reinstall it.");
      break;
    case 1017:
      suffix = Tr("SearchCenterController", " (the index file is not accessible)");
      first = Tr("SearchCenterController",
                 "If Kestrun has just exited, the previous indexer may still be busy (or maybe "
                 "another copy of Kestrun is already launched).");
      break;
    case 2005:
      suffix = Tr("SearchCenterController", " (the crawler can’t be launched)");
      first = Tr("SearchCenterController", kAnotherAccount);
      break;
    default:
      suffix = Tr("SearchCenterController", " (error %1)").arg(error);
      first = Tr("SearchCenterController",
                 "Tip: you can start Kestrun Search Admin with --first-aid for troubleshooting");
      break;
  }
  failure.title = Tr("SearchCenterController", "The indexer could not be launched%1").arg(suffix);
  failure.message = QString("%1\n%2").arg(
      first, Tr("Connecting", "You may consider rebooting your computer if the problem persists."));
  return failure;
}

QString InternalErrorText(const QString& method, const HierarchicalException& failure) {
  QString text = QString("### HIERARCHICAL EXCEPTION CAUGHT in %1 ###\n").arg(method);
  // An exception without levels leaves the header line alone.
  for (const HierarchicalLevel& level : failure.Levels()) {
    // Chained arg calls fill the lowest place still open, so the values must stay in the order of
    // the places. The name goes in last, so a place mark inside it is left as it is.
    text += QString("    class=%1, what=%2, when=%3, err=%4, name=%5\n")
                .arg(QString::fromStdString(KsClassCodeText(level.classCode)))
                .arg(level.what)
                .arg(level.when)
                .arg(level.error)
                .arg(QString::fromStdString(level.name));
  }
  return text;
}
