/*
 * Shows a server's certificate and, where it is untrusted and a source is given, offers to pin it.
 * The constructor copies the host, the verification text, the fingerprint and the PEM chain out of
 * the trust object into one read-only text, which Details() reads back. The trust object is needed
 * again later, when the button runs TrustCertificate(), which takes the fingerprint from it and
 * the address from the source.
 */
#include "app/TrustDialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("Connecting", text); }

}  // namespace

TrustDialog::TrustDialog(KSSearchCenterRef center, KSSourceRef source, bool trusted,
                         const QString& host, KSTrustRef trust, QWidget* parent)
    : QDialog(parent),
      mCenter(center),
      mSource(source),
      mTrust(trust),
      mMessage((trusted ? Tr("“%1” has a trusted certificate.")
                        : Tr("“%1” does not have a trusted certificate."))
                   .arg(host)),
      mDetails(new QPlainTextEdit(this)) {
  setWindowTitle(Tr("Certificate"));
  auto* message = new QLabel(mMessage, this);
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  auto* informative = new QLabel(
      Tr("A Kestrun Server that has been discovered automatically on your local network can be "
         "used with an untrusted certificate.\nA remote Kestrun Server to which you have "
         "manually connected requires a trusted certificate: either install a CA-issued "
         "certificate server side, or manually trust the default self-signed certificate by "
         "clicking “Trust This Certificate” below."),
      this);
  informative->setWordWrap(true);

  QStringList lines;
  lines << Tr("Host: %1").arg(QString::fromUtf8(KSTrustGetHost(trust)));
  lines << Tr("Verification: %1").arg(QString::fromUtf8(KSTrustGetVerificationText(trust)));
  lines << Tr("SHA-256: %1").arg(QString::fromUtf8(KSTrustGetSHA256(trust)));
  const int32_t count = KSTrustCountCertificates(trust);
  lines << Tr("Subject: %1").arg(QString::fromUtf8(KSTrustGetSubject(trust)));
  // Positions count from 0 but are shown from 1, as in “Certificate 1 of 2”. With no certificates
  // the text ends after the subject line.
  for (int32_t position = 0; position < count; ++position) {
    lines << QString();
    lines << Tr("Certificate %1 of %2").arg(position + 1).arg(count);
    lines << QString::fromUtf8(KSTrustGetCertificatePEM(trust, position)).trimmed();
  }
  mDetails->setReadOnly(true);
  mDetails->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  mDetails->setPlainText(lines.join('\n'));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &TrustDialog::accept);
  // In the other cases no button is made and TrustButton() stays null, so callers must check it.
  if (!trusted && source) {
    mTrustButton = buttons->addButton(Tr("Trust This Certificate"), QDialogButtonBox::ActionRole);
    connect(mTrustButton, &QPushButton::clicked, this, [this] {
      // A button with the action role does not make the box emit accepted, so the dialog has to be
      // closed here by hand.
      TrustCertificate();
      accept();
    });
  }
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(message);
  layout->addWidget(informative);
  layout->addWidget(mDetails, 1);
  layout->addWidget(buttons);
  resize(620, 480);
}

QString TrustDialog::Message() const { return mMessage; }

QString TrustDialog::Details() const { return mDetails->toPlainText(); }

void TrustDialog::TrustCertificate() {
  if (!mSource) return;
  KSSourceInfos infos;
  KSGetSourceInfos(mSource, &infos);
  // The pin is stored before connecting again, so that the new attempt can already find it.
  KSAddTrustedCertificate(mCenter, infos.host, infos.port, KSTrustGetSHA256(mTrust));
  KSConnectSource(mSource, true, false);
}
