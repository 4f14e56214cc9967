// TrustDialog: a server's TLS certificate as the engine checked it: whether it is trusted
// for the host, the chain (subject and PEM of each certificate), the SHA-256 fingerprint and
// OpenSSL's verification text. "Trust This Certificate" pins the certificate for the
// server's address through the engine (kept in the engine settings) and connects again.
#pragma once

#include <QDialog>
#include <QString>

#include "client/engine/KSClientEngine.h"

class QPlainTextEdit;
class QPushButton;

class TrustDialog : public QDialog {
  Q_OBJECT

 public:
  // trust is borrowed: it must live while the dialog does. source may be null (nothing to
  // pin it for).
  TrustDialog(KSSearchCenterRef center, KSSourceRef source, bool trusted, const QString& host,
              KSTrustRef trust, QWidget* parent = nullptr);

  QString Message() const;
  QString Details() const;
  QPushButton* TrustButton() const { return mTrustButton; }
  // Pins the certificate for the source's address and connects the source again.
  void TrustCertificate();

 private:
  KSSearchCenterRef mCenter;
  KSSourceRef mSource;
  KSTrustRef mTrust;
  QString mMessage;
  QPlainTextEdit* mDetails;
  QPushButton* mTrustButton = nullptr;
};
