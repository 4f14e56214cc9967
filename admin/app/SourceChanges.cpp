/*
 * Turns source changes queued in the engine into alerts, dialogs and retries, one at a time on the
 * handler object's own thread. The engine's callback only posts a call to HandlePending, which
 * pulls changes until none is left and passes each to Handle. Handle blocks in its alerts, whose
 * nested event loops may call HandlePending again, so mHandling keeps one drain running at a time.
 * When another modal window is up, nothing is pulled and mWaitingForModal lets the
 * application-wide event filter start the drain later.
 */
#include "app/SourceChanges.h"

#include <cstring>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include "app/AppTexts.h"
#include "base/HierarchicalException.h"
#include "ui/Alerts.h"
#include "ui/ShellServices.h"

namespace {

QString Tr(const char* context, const char* text) {
  return QCoreApplication::translate(context, text);
}

bool ModalRunning() { return QApplication::activeModalWidget() != nullptr; }

}  // namespace

// The filter sits on the application object so that it sees the Hide event of any window. The same
// pointer goes to the engine as user data for the callback and, in HandlePending, as the listener
// whose changes are asked for.
SourceChanges::SourceChanges(KSSearchCenterRef center) : mCenter(center) {
  qApp->installEventFilter(this);
  KSRegisterSourceNotification(mCenter, &SourceChanges::Notification, this);
}

// The slot is found by its name at run time, so HandlePending must stay a slot and keep this
// spelling. Queueing returns to the engine at once and runs the handling in the thread this object
// lives in.
void SourceChanges::Notification(KSSearchCenterRef, void* user) {
  QMetaObject::invokeMethod(static_cast<SourceChanges*>(user), "HandlePending",
                            Qt::QueuedConnection);
}

bool SourceChanges::eventFilter(QObject* watched, QEvent* event) {
  // The flag is tested first because this runs for every event of the application.
  if (mWaitingForModal && event->type() == QEvent::Hide && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    // Once the modal stack has been updated for this window, see whether it was the last.
    if (widget->isWindow() && widget->isModal())
      QTimer::singleShot(0, this, &SourceChanges::HandlePending);
  }
  // The event is only observed; returning true would keep the window from receiving its own Hide.
  return false;
}

void SourceChanges::HandlePending() {
  // This test has to precede the modal one: the handler's own alerts are modal, and a nested call
  // would otherwise take them for a foreign window and set mWaitingForModal.
  if (mHandling) return;  // the run in progress drains what came meanwhile
  if (ModalRunning()) {
    // The change stays in the engine until the retry. If another modal window is still open by
    // then, the flag is simply set again.
    mWaitingForModal = true;
    return;
  }
  mWaitingForModal = false;
  mHandling = true;
  bool added = false;
  bool removed = false;
  KSDisconnectReason reason = kKSReasonNone;
  KSTrustRef trust = nullptr;
  KSErrorCode error = kKSErrorNone;
  const char* detail = nullptr;
  const char* serverName = nullptr;
  int32_t number = 0;
  try {
    while (KSSourceRef source = KSGetSourceChangeAndUserInteractions(
               mCenter, this, &added, &removed, &reason, &trust, &error, &detail, &serverName,
               &number)) {
      // The trust is ours whatever the handling does.
      struct TrustRelease {
        KSTrustRef trust;
        // Runs at the end of each round and also when Handle throws.
        ~TrustRelease() {
          if (trust) KSReleaseTrust(trust);
        }
      } release{trust};
      Handle(source, reason, trust, error);
      ++mHandled;
      // The guard holds its own copy, so this does not stop the release. It keeps a stale pointer
      // from being released twice should the next call leave trust unset.
      trust = nullptr;
    }
  } catch (...) {
    // Nothing crosses the event loop: the run stops here and the failure is reported.
    const QString report = InternalErrorText("[SearchCenterController sourceNotificationCallback:]",
                                             CurrentHierarchicalException());
    // Cleared before the report, which may open a dialog with its own event loop, so that later
    // calls can drain again. The failed change is not counted in mHandled.
    mHandling = false;
    if (mOnInternalError) mOnInternalError(report);
    return;
  }
  mHandling = false;
}

void SourceChanges::Handle(KSSourceRef source, KSDisconnectReason reason, KSTrustRef trust,
                           int32_t error) {
  KSSourceInfos infos;
  KSGetSourceInfos(source, &infos);
  const QString name = LocalizedSourceName(infos.name);
  const bool server = infos.kind == kKSSourceServer;

  if (infos.noIndexShared) {
    RunIgnorableAlertPanel(
        Tr("Connecting", "No index is shared for you from server “%1”").arg(name), QString(),
        Tr("SearchCenterController", "OK"), {}, {},
        Tr("Connecting", "Do not show this message again for this server"));
  }

  // Once the password question could be asked, the error is cleared and the start alert below is
  // skipped; without mInteractions it stays 1021 and that alert appears.
  if (error == 1021 && infos.parent) {
    KSSourceInfos parent;
    KSGetSourceInfos(infos.parent, &parent);
    if (parent.serverSettings && mInteractions && mInteractions->AskIndexPassword(source, parent))
      error = 0;
  }
  // A server's error code comes with its login reason, handled below: the alert of an index
  // that cannot start is for indexes only.
  if (error != 0 && !server) {
    const QString title =
        Tr("Connecting", "An error occurred when starting the index “%1”").arg(name);
    // "Send a Report" (1001) hands over to the problem report once that exists.
    RunIgnorableAlertPanel(title, IndexStartErrorDetails(error), Tr("SearchCenterController", "OK"),
                           Tr("SearchCenterController", "Send a Report"), {},
                           Tr("Connecting", "Do not show this message again for this index"), 1000);
  }

  // For a server named X the phrase is "to the server “X”", giving the title "Can’t connect to the
  // server “X”"; the login dialog gets the same phrase.
  const QString phrase =
      (server ? Tr("Connecting", "to the server “%1”") : Tr("Connecting", "to the index “%1”"))
          .arg(name);
  const QString reasonText = DisconnectReasonText(reason);
  QString title;
  QString details("");
  if (!reasonText.isNull()) {
    details = reasonText;
    title = Tr("Connecting", "Can’t connect %1").arg(phrase);
  } else if (reason == kKSReasonClosed) {
    title =
        Tr("Connecting", "%1 has disconnected.")
            .arg((server ? Tr("Connecting", "The server “%1”") : Tr("Connecting", "The index “%1”"))
                     .arg(name));
  }
  // The title stays empty for a reason that has no text and is not a close; such a change goes
  // straight on to the login handling.
  if (!title.isEmpty()) {
    if (trust && (reason == kKSReasonUntrusted || reason == kKSReasonNameMismatch) && mInteractions)
      mInteractions->ShowTrust(source, name, trust);
    else
      ModernRunAlertPanel(title, details, Tr("Connecting", "OK"));
  }

  // Compares the engine's raw name, since name has been localized. The flag allows one suggestion
  // at a time, and the login question below still follows.
  if (reason == kKSReasonLoginNeeded && server &&
      std::strcmp(infos.name, kKSLocalStarterName) == 0 && !mSuggestRebootAlertPending) {
    mSuggestRebootAlertPending = true;
    QTimer::singleShot(100, this, &SourceChanges::SuggestReboot);
  }

  const QString loginFailed = Tr("SearchCenterController", "Login failed on “%1”").arg(name);
  QString retryText;
  // Cases that break share the Retry question at the end; the others finish here.
  switch (reason) {
    case kKSReasonBadLogin:
      retryText = Tr("SearchCenterController", "Unknown login name, or invalid password");
      break;
    case kKSReasonNotAdministrator:
      retryText = Tr("SearchCenterController",
                     "The specified login name does not have administrator privileges");
      break;
    case kKSReasonNotAuthorized:
      retryText = Tr("SearchCenterController", "The specified login name is not authorized");
      break;
    case kKSReasonTooManyAttempts:
      retryText = Tr("SearchCenterController",
                     "Sorry, too many password errors for this name.\nAfter 5 attempts, login is "
                     "disabled for 15 seconds, then each new attempt doubles the delay.");
      break;
    case kKSReasonOtherAdministrator:
      if (RunCriticalAlertPanel(loginFailed,
                                Tr("SearchCenterController",
                                   "An administrator is already logged in. You can force the "
                                   "connection, but this will disconnect the currently logged "
                                   "administrator."),
                                Tr("SearchCenterController", "Force"),
                                Tr("SearchCenterController", "Cancel"), {}, 0) == 1)
        KSConnectSource(source, true, true);
      return;
    case kKSReasonLoginNeeded:
      if (mInteractions) mInteractions->OpenLogin(source, phrase);
      return;
    default:
      return;
  }
  if (ModernRunAlertPanel(loginFailed, retryText, Tr("SearchCenterController", "Retry…"),
                          Tr("SearchCenterController", "Cancel")) == 1 &&
      mInteractions)
    mInteractions->OpenLogin(source, phrase);
}

void SourceChanges::SuggestReboot() {
  ModernRunAlertPanel(Tr("SearchCenterController", "An unexpected situation occurred"),
                      Tr("SearchCenterController",
                         "It is recommended that you restart your computer. If the problem "
                         "persists, please report it to Kestrun Support via the Help menu or our "
                         "website."),
                      Tr("SearchCenterController", "Continue"));
  // Cleared only after the alert is closed, so repeated login requests do not stack further alerts
  // meanwhile.
  mSuggestRebootAlertPending = false;
}
