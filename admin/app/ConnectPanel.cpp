/*
 * Splits a typed server address into host and port, and adds the server to the search center once
 * both are usable. ParseServerAddress judges only the port; accept also holds back an empty host.
 * The dialog closes before the engine is called, and the source that call returns stays readable
 * through Added.
 */
#include "app/ConnectPanel.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/Alerts.h"

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("Connecting", text); }

// The number a port text starts with, as people type it: leading blanks and a sign allowed,
// the digits up to the first other character; no digit at all is 0. Large values saturate,
// so that they stay out of range.
int64_t LeadingInteger(const QString& text) {
  int position = 0;
  while (position < text.size() && text[position].isSpace()) ++position;
  bool negative = false;
  if (position < text.size() && (text[position] == '-' || text[position] == '+'))
    negative = text[position++] == '-';
  // Capped at 2^40, so that ten times the value stays far inside 64 bits however many digits
  // follow. "8080x" gives 8080, "-5" gives -5 and "abc" gives 0.
  int64_t value = 0;
  for (; position < text.size() && text[position].isDigit(); ++position)
    value = std::min<int64_t>(value * 10 + text[position].digitValue(), int64_t(1) << 40);
  return negative ? -value : value;
}

ServerAddress WithPort(const QString& host, int64_t port) {
  ServerAddress address;
  address.host = host;
  // A missing port, ":0" and a port without digits all arrive as 0 and keep the struct's default
  // port.
  if (port == 0) return address;
  address.valid = port >= 1 && port <= 65535;
  // Narrowed only after the range check: 65537 cut to 16 bits would pass as port 1.
  if (address.valid) address.port = uint16_t(port);
  return address;
}

}  // namespace

ServerAddress ParseServerAddress(const QString& text) {
  const qsizetype firstColon = text.indexOf(':');
  const qsizetype lastColon = text.lastIndexOf(':');
  const qsizetype open = text.indexOf('[');
  const qsizetype close = text.indexOf(']');
  // In "[::1]:9000" the brackets stand at 0 and 4, so the host is "::1", and the last colon, at 5,
  // starts the port. In "[::1]" the last colon lies inside the brackets and no port is read.
  if (open >= 0 && close >= 0 && open < close) {
    const QString host = text.mid(open + 1, close - open - 1);
    return WithPort(host, lastColon > close ? LeadingInteger(text.mid(lastColon + 1)) : 0);
  }
  // Only a single colon marks a port; "fe80::1" has two and stays whole as the host.
  if (firstColon >= 0 && firstColon == lastColon)
    return WithPort(text.left(firstColon), LeadingInteger(text.mid(firstColon + 1)));
  return WithPort(text, 0);
}

ConnectPanel::ConnectPanel(KSSearchCenterRef center, QWidget* parent)
    : QDialog(parent), mCenter(center), mAddress(new QLineEdit(this)) {
  setObjectName("ConectToServer");
  setWindowTitle(Tr("Connect to Server"));
  mAddress->setPlaceholderText(Tr("host name or address, and :port when not the default"));
  auto* form = new QFormLayout;
  form->addRow(Tr("Server address:"), mAddress);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(Tr("Connect"));
  connect(buttons, &QDialogButtonBox::accepted, this, &ConnectPanel::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ConnectPanel::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

void ConnectPanel::accept() {
  const ServerAddress address = ParseServerAddress(mAddress->text().trimmed());
  if (!address.valid) {
    ModernRunAlertPanel(Tr("The port must be a number from 1 to 65535."), QString(), Tr("OK"));
    return;
  }
  // A blank field or ":8080" leaves the panel open without an alert.
  if (address.host.isEmpty()) return;
  QDialog::accept();
  // The new server reports through the source changes, as any other.
  mAdded = KSAddSource(mCenter, address.host.toUtf8().constData(), address.port, true, true, true);
}
