/*
 * Asks for the credentials of a server or index and hands them to the engine. In a login run the
 * source's description fills the widgets, a modal loop waits, and accept holds the panel open
 * while a requested new password is unconfirmed. The answer is then read, sent and followed by a
 * connect; it must be read before the fields are wiped, since they are its only store. The panel
 * for encrypted indexes works alike, but puts the password in the server's settings and launches
 * the index again.
 */
#include "app/LoginPanel.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/TrustDialog.h"
#include "ui/Alerts.h"
#include "ui/ShellServices.h"

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("Connecting", text); }
QString TrController(const char* text) {
  return QCoreApplication::translate("SearchCenterController", text);
}

QLineEdit* PasswordField(QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setEchoMode(QLineEdit::Password);
  return field;
}

}  // namespace

// Names without a special case here are shown as the engine gives them. For example, TLSv1.3 with
// TLS_AES_256_GCM_SHA384 and X25519 gives the details "TLS 1.3, AES 256, secure key exchange -
// classical forward secrecy (X25519)"; with an empty group they end after "AES 256".
ConnectionSecurity DescribeConnectionSecurity(const KSSourceInfos& infos) {
  ConnectionSecurity security;
  if (!infos.encrypted) return security;
  const QString protocol = QString::fromUtf8(infos.tlsProtocol);
  security.protocol = protocol == "TLSv1.3" ? QString("TLS 1.3") : protocol;
  const QString cipher = QString::fromUtf8(infos.tlsCipher);
  QString cipherText = cipher == "TLS_AES_256_GCM_SHA384" ? QString("AES 256") : cipher;
  const QString group = QString::fromUtf8(infos.tlsGroup);
  if (!group.isEmpty()) {
    // The whole name is compared, ignoring case, so the hybrid group is not taken for plain X25519
    // although it begins with the same letters.
    if (group.compare("X25519MLKEM768", Qt::CaseInsensitive) == 0)
      cipherText +=
          QString(", %1 (%2)")
              .arg(TrController("secure key exchange - hybrid post-quantum forward secrecy"),
                   group);
    else if (group.compare("X25519", Qt::CaseInsensitive) == 0)
      cipherText +=
          QString(", %1 (%2)")
              .arg(TrController("secure key exchange - classical forward secrecy"), group);
    else
      cipherText += QString(", %1").arg(group);
  }
  security.details = QString("%1, %2").arg(security.protocol, cipherText);
  return security;
}

LoginPanel::LoginPanel(KSSearchCenterRef center, QWidget* parent)
    : QDialog(parent),
      mCenter(center),
      mTitle(new QLabel(this)),
      mGuest(new QLabel(Tr("Guest"), this)),
      mName(new QLineEdit(this)),
      mPassword(PasswordField(this)),
      mChangePasswordView(new QWidget(this)),
      mChangePassword(new QCheckBox(Tr("Change password"), mChangePasswordView)),
      mNewPassword(PasswordField(mChangePasswordView)),
      mConfirmNewPassword(PasswordField(mChangePasswordView)),
      mRemember(new QCheckBox(Tr("Remember this password"), this)),
      mSecurity(new QLabel(this)),
      mTrusted(new QLabel(this)),
      mShowCertificate(new QPushButton(Tr("Show Certificate"), this)) {
  setObjectName("Login");
  setWindowTitle(Tr("Login"));
  mTitle->setWordWrap(true);
  auto* form = new QFormLayout;
  auto* nameRow = new QWidget(this);
  auto* nameLayout = new QVBoxLayout(nameRow);
  nameLayout->setContentsMargins(0, 0, 0, 0);
  nameLayout->addWidget(mName);
  nameLayout->addWidget(mGuest);
  form->addRow(Tr("Name:"), nameRow);
  form->addRow(Tr("Password:"), mPassword);

  auto* change = new QFormLayout(mChangePasswordView);
  change->setContentsMargins(0, 0, 0, 0);
  change->addRow(mChangePassword);
  change->addRow(Tr("New password:"), mNewPassword);
  change->addRow(Tr("Confirm:"), mConfirmNewPassword);
  connect(mChangePassword, &QCheckBox::toggled, this, &LoginPanel::ToggleNewPassword);
  connect(mShowCertificate, &QPushButton::clicked, this, &LoginPanel::ShowTrust);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(Tr("Log In"));
  connect(buttons, &QDialogButtonBox::accepted, this, &LoginPanel::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &LoginPanel::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(mTitle);
  layout->addLayout(form);
  layout->addWidget(mChangePasswordView);
  layout->addWidget(mRemember);
  layout->addWidget(mSecurity);
  layout->addWidget(mTrusted);
  layout->addWidget(mShowCertificate, 0, Qt::AlignLeft);
  layout->addWidget(buttons);
}

void LoginPanel::Fill(KSSourceRef source, const QString& phrase) {
  KSSourceInfos infos;
  KSGetSourceInfos(source, &infos);
  Fill(source, infos, phrase);
}

void LoginPanel::Fill(KSSourceRef source, const KSSourceInfos& infos, const QString& phrase) {
  mSource = source;
  mTitle->setText(Tr("Log in %1").arg(phrase));
  mGuestLogin = infos.loginKind == 1;
  mName->setVisible(!mGuestLogin);
  mGuest->setVisible(mGuestLogin);
  // A name already in the field wins over the one in the description, and Clear leaves it there:
  // after "ann" was typed, a source whose user is "bob" still shows "ann".
  if (!mGuestLogin && mName->text().isEmpty()) mName->setText(QString::fromUtf8(infos.user));
  mChangePasswordView->setVisible(infos.allowsPasswordChange);
  mChangePassword->setChecked(false);
  // setChecked emits toggled only on a change, so with a box already unchecked, as on the first
  // use, the two fields would stay enabled without this call.
  ToggleNewPassword();
  // The source may be null, so it is tested before the engine is asked; the box is then unticked.
  mRemember->setChecked(source && KSHasSourcePersistentLogin(source));

  const ConnectionSecurity security = DescribeConnectionSecurity(infos);
  if (infos.encrypted) {
    mTlsDetails = security.details;
    mSecurity->setText(Tr("Encrypted connection (%1)").arg(security.protocol));
    mSecurity->setToolTip(mTlsDetails);
    mTrustedConnection = infos.trusted;
    mTrusted->setText(infos.trusted ? Tr("Trusted certificate") : Tr("Untrusted certificate"));
    mShowCertificate->setVisible(infos.trust != nullptr);
  } else {
    // The panel is reused, so what an earlier encrypted source left in these fields and labels has
    // to be reset.
    mTlsDetails.clear();
    mSecurity->setText(Tr("Clear-text connection: the password is sent unencrypted"));
    mSecurity->setToolTip(QString());
    mTrustedConnection = false;
    mTrusted->clear();
    mShowCertificate->setVisible(false);
  }
  mTrust = infos.trust;
  mHostName = LocalizedSourceName(infos.name);
}

LoginPanel::Login LoginPanel::Answer() const {
  Login login;
  login.user = mGuestLogin ? QString() : mName->text();
  login.password = mPassword->text();
  // Run reads the answer after exec has returned, when the dialog is hidden and isVisible would be
  // false for its children too. isVisibleTo(this) tells only whether Fill hid the view. Without a
  // ticked box newPassword stays empty.
  if (mChangePasswordView->isVisibleTo(this) && mChangePassword->isChecked())
    login.newPassword = mNewPassword->text();
  login.remember = mRemember->isChecked();
  return login;
}

// Returning without the base call keeps exec running and the typed text in place. With the box
// ticked, "ab" against "ac" brings the alert, and so do two empty fields; with it unticked the two
// fields are not looked at.
void LoginPanel::accept() {
  if (mChangePasswordView->isVisibleTo(this) && mChangePassword->isChecked() &&
      (mNewPassword->text().isEmpty() || mNewPassword->text() != mConfirmNewPassword->text())) {
    ModernRunAlertPanel(TrController("New password verification does not match"), QString(""),
                        TrController("OK"));
    return;
  }
  QDialog::accept();
}

bool LoginPanel::Run(KSSourceRef source, const QString& phrase) {
  Fill(source, phrase);
  // exec shows the panel itself: a panel already shown would not be modal.
  const bool ok = exec() == QDialog::Accepted;
  // The login is set before the connect, so that it is in place for the attempt. On Cancel neither
  // call is made.
  if (ok) {
    const Login login = Answer();
    KSSetSourceLogin(source, login.user.toUtf8().constData(), login.password.toUtf8().constData(),
                     login.newPassword.toUtf8().constData(), login.remember);
    KSConnectSource(source, true, false);
  }
  Clear();
  return ok;
}

void LoginPanel::ToggleNewPassword() {
  const bool on = mChangePassword->isChecked();
  mNewPassword->setEnabled(on);
  mConfirmNewPassword->setEnabled(on);
  if (on) mNewPassword->setFocus();
}

void LoginPanel::ShowTrust() {
  // This method is public and Clear drops the trust, so it can be reached with none to show.
  if (!mTrust) return;
  TrustDialog dialog(mCenter, mSource, mTrustedConnection, mHostName, mTrust, this);
  dialog.exec();
}

// Ends one use of the panel: the passwords, the source and the borrowed trust must not stay behind
// in a panel that lives on. The user name is kept for the next login.
void LoginPanel::Clear() {
  hide();
  mPassword->clear();
  mNewPassword->clear();
  mConfirmNewPassword->clear();
  mTrust = nullptr;
  mHostName.clear();
  mSource = nullptr;
}

EncryptionPasswordPanel::EncryptionPasswordPanel(QWidget* parent)
    : QDialog(parent), mTitle(new QLabel(this)), mPassword(PasswordField(this)) {
  setWindowTitle(Tr("Encrypted Index"));
  mTitle->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &EncryptionPasswordPanel::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &EncryptionPasswordPanel::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(mTitle);
  layout->addWidget(mPassword);
  layout->addWidget(buttons);
}

bool EncryptionPasswordPanel::Run(KSSourceRef index, KSServerSettingsRef server,
                                  const QString& name) {
  mPassword->clear();
  mTitle->setText(Tr("The index “%1” is encrypted: enter its password").arg(name));
  const bool ok = exec() == QDialog::Accepted;
  // The typed text must reach Apply before the field is emptied, which happens on Cancel as well.
  if (ok) Apply(index, server, mPassword->text());
  mPassword->clear();
  hide();
  return ok;
}

// Files the password under the index's collection ID, read from the engine at the time of the
// call. The settings are changed first, then saved, and only then is the index launched.
void EncryptionPasswordPanel::Apply(KSSourceRef index, KSServerSettingsRef server,
                                    const QString& password) {
  KSSourceInfos infos;
  KSGetSourceInfos(index, &infos);
  KSServerSettingsSetEncryptionPassword(server, infos.collectionID, true,
                                        password.toUtf8().constData());
  KSSaveServerSettings(server);
  KSLaunchSource(index, false, 0, false);
}
