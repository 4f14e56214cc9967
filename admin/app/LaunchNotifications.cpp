/*
 * Brings a launch error from the engine's callback to the main thread, shows it, and then either
 * launches again with a rebuild or ends the application.
 */
#include "app/LaunchNotifications.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app/AppTexts.h"
#include "ui/Alerts.h"

void LaunchNotifications::Notification(KSSearchCenterRef, void* user, KSErrorCode error,
                                       KSDisconnectReason reason) {
  // The method is looked up by name and argument types, so both enums are cast to int to match
  // Handle(int, int).
  QMetaObject::invokeMethod(static_cast<LaunchNotifications*>(user), "Handle", Qt::QueuedConnection,
                            Q_ARG(int, int(error)), Q_ARG(int, int(reason)));
}

void LaunchNotifications::Handle(int error, int reason) {
  // Code 0 means that the launch succeeded, so there is nothing to tell.
  if (error == 0) return;
  const LaunchFailure failure = LaunchFailureTexts(error, reason);
  const QString quit = QCoreApplication::translate("SearchCenterController", "Quit");
  // "Send a Report" hands the failure over to the problem report once that exists; the
  // application then quits as for "Quit".
  const QString report = QCoreApplication::translate("SearchCenterController", "Send a Report");
  if (failure.damaged) {
    const int answer =
        ModernRunAlertPanel(failure.title, failure.message, quit, report,
                            QCoreApplication::translate("SearchCenterController", "Rebuild Index"));
    // -1 is the answer for the third button, Rebuild Index. Returning here keeps the application
    // running for the new launch; the other answers fall through to the quit.
    if (answer == -1) {
      if (mActions.launchIndexer) mActions.launchIndexer(true);
      return;
    }
  } else {
    ModernRunAlertPanel(failure.title, failure.message, quit, report);
  }
  if (mActions.abortIndexerAndQuit) mActions.abortIndexerAndQuit();
}
