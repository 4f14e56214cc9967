// The server configuration window: start mode, port, first administrator, certificate
// reset, status (checked every 5 s), start, stop and the logs menu, over one ServerConfig.
// Main thread only.
#pragma once

#include <QApplication>
#include <QStringList>
#include <QWidget>
#include <memory>

#include "ServerConfig.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QTimer;
class QToolButton;

class ServerConfigWindow : public QWidget {
  Q_OBJECT

 public:
  explicit ServerConfigWindow(ServerConfigPlaces places, QWidget* parent = nullptr);
  ~ServerConfigWindow() override;

  ServerConfig& Config() { return mConfig; }
  // Loads and shows the choices and the status.
  void Reload();

  static constexpr int kStatusMilliseconds = 5000;

 private:
  void BuildControls();
  // The controls from the configuration (after a load).
  void ShowChoices();
  // The configuration's choices from the controls, marking them changed.
  void TakeChoices();
  void UpdateControls();
  void RebuildLogsMenu();
  void OpenFile(const QString& path);
  void Apply();
  void Start();
  void Stop();

  ServerConfig mConfig;
  bool mShowing = false;  // the controls are being set from the configuration
  QCheckBox* mStartAutoCheck = nullptr;
  QCheckBox* mAtBootCheck = nullptr;
  QLabel* mRunModeHelp = nullptr;
  QRadioButton* mVariablePort = nullptr;
  QRadioButton* mFixedPort = nullptr;
  QLineEdit* mPortField = nullptr;
  QCheckBox* mAddUserCheck = nullptr;
  QLineEdit* mLoginField = nullptr;
  QLineEdit* mPasswordField = nullptr;
  QCheckBox* mResetCertificateCheck = nullptr;
  QLabel* mStatusField = nullptr;
  QLabel* mApplyNote = nullptr;
  QPushButton* mRevertButton = nullptr;
  QPushButton* mApplyButton = nullptr;
  QPushButton* mStartButton = nullptr;
  QPushButton* mStopButton = nullptr;
  QToolButton* mLogsButton = nullptr;
  QMenu* mLogsMenu = nullptr;
  QTimer* mStatusTimer = nullptr;
};

// The program's window form: shows the window; "--screenshot FILE" saves a picture of it
// once loaded and quits, "--reset-alerts" first brings back every silenced alert.
int RunServerConfigWindow(QApplication& application, const QStringList& arguments);
