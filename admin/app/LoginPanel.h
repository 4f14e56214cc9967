// LoginPanel: logs in to a server or index that asked for it. A guest login (login kind 1)
// shows no name field and sends an empty user name; the password change shows only when the
// server allows it, and a new password that is empty or differs from its confirmation never
// leaves the panel. The connection's security shows below: clear text, or the TLS protocol
// with the certificate's trust, the cipher and key exchange in the details, and the
// certificate itself behind "Show Certificate". Every password field echoes as a password,
// and each is emptied when the panel closes.
//
// EncryptionPasswordPanel: the password of an encrypted index.
#pragma once

#include <QDialog>
#include <QString>

#include "client/engine/KSClientEngine.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// The security texts of a connection: the protocol as shown ("TLS 1.3"), and the details
// "protocol, cipher[, key exchange]"; both empty for clear text.
struct ConnectionSecurity {
  QString protocol;
  QString details;
};
ConnectionSecurity DescribeConnectionSecurity(const KSSourceInfos& infos);

class LoginPanel : public QDialog {
  Q_OBJECT

 public:
  explicit LoginPanel(KSSearchCenterRef center, QWidget* parent = nullptr);

  // Fills the panel for a source; phrase names it ("to the server “X”").
  void Fill(KSSourceRef source, const QString& phrase);
  // The same from a description already read (source may then be null).
  void Fill(KSSourceRef source, const KSSourceInfos& infos, const QString& phrase);
  // Fills, runs, and on OK hands the login to the engine and connects; whether it was OK.
  bool Run(KSSourceRef source, const QString& phrase);

  // What OK sends.
  struct Login {
    QString user;
    QString password;
    QString newPassword;
    bool remember = false;
  };
  Login Answer() const;

  // Checks the new password first.
  void accept() override;

  QLabel* Title() const { return mTitle; }
  QLabel* Guest() const { return mGuest; }
  QLineEdit* Name() const { return mName; }
  QLineEdit* Password() const { return mPassword; }
  QWidget* ChangePasswordView() const { return mChangePasswordView; }
  QCheckBox* ChangePassword() const { return mChangePassword; }
  QLineEdit* NewPassword() const { return mNewPassword; }
  QLineEdit* ConfirmNewPassword() const { return mConfirmNewPassword; }
  QCheckBox* Remember() const { return mRemember; }
  QLabel* Security() const { return mSecurity; }
  QLabel* Trusted() const { return mTrusted; }
  QPushButton* ShowCertificate() const { return mShowCertificate; }
  QString TlsDetails() const { return mTlsDetails; }

  void ShowTrust();

 private:
  void ToggleNewPassword();
  void Clear();

  KSSearchCenterRef mCenter;
  KSSourceRef mSource = nullptr;
  bool mGuestLogin = false;
  bool mTrustedConnection = false;
  KSTrustRef mTrust = nullptr;  // borrowed from the source's description
  QString mHostName;
  QString mTlsDetails;
  QLabel* mTitle;
  QLabel* mGuest;
  QLineEdit* mName;
  QLineEdit* mPassword;
  QWidget* mChangePasswordView;
  QCheckBox* mChangePassword;
  QLineEdit* mNewPassword;
  QLineEdit* mConfirmNewPassword;
  QCheckBox* mRemember;
  QLabel* mSecurity;
  QLabel* mTrusted;
  QPushButton* mShowCertificate;
};

class EncryptionPasswordPanel : public QDialog {
  Q_OBJECT

 public:
  explicit EncryptionPasswordPanel(QWidget* parent = nullptr);

  // Asks for the password of the index named name; OK: it is set in the server's settings,
  // which are saved, and the index is started again. Whether it was OK.
  bool Run(KSSourceRef index, KSServerSettingsRef server, const QString& name);
  // Without running: the same for a typed password.
  static void Apply(KSSourceRef index, KSServerSettingsRef server, const QString& password);

  QLabel* Title() const { return mTitle; }
  QLineEdit* Password() const { return mPassword; }

 private:
  QLabel* mTitle;
  QLineEdit* mPassword;
};
