// SourceChanges: the controller's handling of the engine's source changes. The engine's
// notification callback only posts to the main thread; there every pending change is
// drained in the engine's order and turned into the user interaction it asks for: the alert
// of an index that cannot start (a server's error code only comes with its login reason), a
// disconnect alert or the certificate dialog, the retry, force and login questions, the reboot
// suggestion.
//
// While a modal dialog or alert runs, changes wait: they are handled, in order, once the
// last modal window has closed (the handler watches modal windows hide). Changes that come
// while the handler's own alerts are up are drained by the same run.
//
// The login, certificate and index-password dialogs are SourceInteractions: until they are
// set, a change that would open one does what the engine left: a reason that needs a login
// opens nothing, a certificate change shows its alert, an encrypted index its error alert.
//
// The engine cannot unregister a listener: the handler must outlive the engine handle.
#pragma once

#include <functional>

#include <QObject>
#include <QString>

#include "client/engine/KSClientEngine.h"

class SourceInteractions {
 public:
  // The certificate dialog for a source whose certificate was refused (the trust stays the
  // caller's).
  virtual void ShowTrust(KSSourceRef source, const QString& host, KSTrustRef trust) = 0;
  // The login dialog; phrase names the source ("to the server “X”").
  virtual void OpenLogin(KSSourceRef source, const QString& phrase) = 0;
  // The password of an encrypted index of a server whose settings are known; false when it
  // cannot be asked.
  virtual bool AskIndexPassword(KSSourceRef index, const KSSourceInfos& server) = 0;

 protected:
  ~SourceInteractions() = default;
};

class SourceChanges : public QObject {
  Q_OBJECT

 public:
  // Registers with the engine as a listener of its own.
  explicit SourceChanges(KSSearchCenterRef center);

  void SetInteractions(SourceInteractions* interactions) { mInteractions = interactions; }
  // Where an engine failure met while handling goes (the internal-error dialog).
  void SetInternalErrorHandler(std::function<void(const QString&)> handler) {
    mOnInternalError = std::move(handler);
  }
  // Changes handled so far.
  int Handled() const { return mHandled; }

 public slots:
  // Drains and handles every pending change, unless a modal window runs.
  void HandlePending();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static void Notification(KSSearchCenterRef center, void* user);
  void Handle(KSSourceRef source, KSDisconnectReason reason, KSTrustRef trust, int32_t error);
  void SuggestReboot();

  KSSearchCenterRef mCenter;
  SourceInteractions* mInteractions = nullptr;
  std::function<void(const QString&)> mOnInternalError;
  bool mHandling = false;
  bool mWaitingForModal = false;
  bool mSuggestRebootAlertPending = false;
  int mHandled = 0;
};
