// ConnectPanel: adds a server by its address. The address is a host name, an IPv4 address,
// or an IPv6 address in brackets, each optionally followed by ":port"; an IPv6 address
// without brackets is taken whole. A missing or zero port is the daemon's default; a port
// outside 1 to 65535 is refused with an alert and the panel stays open.
#pragma once

#include <cstdint>

#include <QDialog>
#include <QString>

#include "client/engine/KSClientEngine.h"

class QLineEdit;

struct ServerAddress {
  QString host;
  uint16_t port = kKSDefaultServerPort;
  bool valid = true;  // false: the port typed is outside 1 to 65535
};
ServerAddress ParseServerAddress(const QString& text);

class ConnectPanel : public QDialog {
  Q_OBJECT

 public:
  explicit ConnectPanel(KSSearchCenterRef center, QWidget* parent = nullptr);

  QLineEdit* AddressField() const { return mAddress; }
  // The server the last accepted address added (null before one).
  KSSourceRef Added() const { return mAdded; }

  // Checks the address, then closes and adds the server; a refused port keeps the panel.
  void accept() override;

 private:
  KSSearchCenterRef mCenter;
  QLineEdit* mAddress;
  KSSourceRef mAdded = nullptr;
};
