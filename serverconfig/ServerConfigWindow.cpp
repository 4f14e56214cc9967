/*
 * The window is a view over one ServerConfig, which holds the choices and decides what may be
 * used. Reload loads it, ShowChoices copies its choices into the widgets, and an edit travels back
 * through TakeChoices. Both ways end in UpdateControls, which sets the enabled states, the help
 * text and the status line. mShowing marks the time when code, not the user, is changing the
 * widgets, so that filling them is not taken for an edit. RunServerConfigWindow sets up the shared
 * defaults and asks its launch questions before it builds the window, then reloads the window at
 * each activation.
 */
#include "ServerConfigWindow.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "DefaultApplication.h"
#include "LaunchChecks.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "ui/Alerts.h"
#include "ui/Defaults.h"

namespace {

// Gives the free functions and the window one translation context. Button texts such as "OK" are
// looked up in the context "Default" instead, so they do not go through here.
QString Tr(const char* text) { return QCoreApplication::translate("ServerConfig", text); }

}  // namespace

// The widgets are built but not filled here: the choices appear only with the first Reload. The
// timer's tick checks the server and calls UpdateControls, not ShowChoices, so it never writes
// over text the user is typing.
ServerConfigWindow::ServerConfigWindow(ServerConfigPlaces places, QWidget* parent)
    : QWidget(parent), mConfig(std::move(places)) {
  setWindowTitle(Tr("Kestrun Server Configuration"));
  BuildControls();
  mStatusTimer = new QTimer(this);
  connect(mStatusTimer, &QTimer::timeout, this, [this] {
    mConfig.CheckRunning();
    UpdateControls();
  });
  mStatusTimer->start(kStatusMilliseconds);
}

ServerConfigWindow::~ServerConfigWindow() = default;

// Creates the widgets first and connects their signals last, because TakeChoices and
// UpdateControls touch widgets from every group and would meet null pointers if a signal came in
// between.
void ServerConfigWindow::BuildControls() {
  auto* layout = new QVBoxLayout(this);

  auto* startBox = new QGroupBox(Tr("Start"), this);
  auto* startLayout = new QVBoxLayout(startBox);
  mStartAutoCheck = new QCheckBox(Tr("Start Kestrun Server automatically"), startBox);
  mAtBootCheck = new QCheckBox(Tr("At boot, even when nobody logs in"), startBox);
  mRunModeHelp = new QLabel(startBox);
  mRunModeHelp->setWordWrap(true);
  startLayout->addWidget(mStartAutoCheck);
  startLayout->addWidget(mAtBootCheck);
  startLayout->addWidget(mRunModeHelp);
  layout->addWidget(startBox);

  auto* portBox = new QGroupBox(Tr("Connection"), this);
  auto* portLayout = new QVBoxLayout(portBox);
  // The two radio buttons exclude each other because they share portBox as their parent. A button
  // moved to another parent would leave that pairing.
  mVariablePort = new QRadioButton(Tr("Variable port, announced on the local network"), portBox);
  auto* fixedRow = new QHBoxLayout;
  mFixedPort = new QRadioButton(Tr("Fixed port:"), portBox);
  mPortField = new QLineEdit(portBox);
  // Limits the length only: 65535 fits, but so do 99999 and letters, which reach the configuration
  // as typed.
  mPortField->setMaxLength(5);
  fixedRow->addWidget(mFixedPort);
  fixedRow->addWidget(mPortField);
  portLayout->addWidget(mVariablePort);
  portLayout->addLayout(fixedRow);
  layout->addWidget(portBox);

  auto* userBox = new QGroupBox(Tr("Administrator"), this);
  auto* userLayout = new QFormLayout(userBox);
  mAddUserCheck = new QCheckBox(Tr("Create or update an administrator login"), userBox);
  mLoginField = new QLineEdit(userBox);
  mPasswordField = new QLineEdit(userBox);
  mPasswordField->setEchoMode(QLineEdit::Password);
  mResetCertificateCheck = new QCheckBox(Tr("Reset the TLS certificate"), userBox);
  userLayout->addRow(mAddUserCheck);
  userLayout->addRow(Tr("Login name:"), mLoginField);
  userLayout->addRow(Tr("Password:"), mPasswordField);
  userLayout->addRow(mResetCertificateCheck);
  layout->addWidget(userBox);

  auto* statusRow = new QHBoxLayout;
  mStatusField = new QLabel(this);
  mLogsButton = new QToolButton(this);
  mLogsButton->setText(Tr("Logs"));
  mLogsButton->setPopupMode(QToolButton::InstantPopup);
  mLogsMenu = new QMenu(mLogsButton);
  mLogsButton->setMenu(mLogsMenu);
  statusRow->addWidget(mStatusField, 1);
  statusRow->addWidget(mLogsButton);
  layout->addLayout(statusRow);
  mApplyNote = new QLabel(Tr("Stop Kestrun Server to change its settings."), this);
  layout->addWidget(mApplyNote);

  auto* buttons = new QHBoxLayout;
  mRevertButton = new QPushButton(Tr("Revert"), this);
  mApplyButton = new QPushButton(Tr("Apply"), this);
  mStartButton = new QPushButton(Tr("Start"), this);
  mStopButton = new QPushButton(Tr("Stop"), this);
  buttons->addWidget(mRevertButton);
  buttons->addWidget(mApplyButton);
  buttons->addStretch(1);
  buttons->addWidget(mStartButton);
  buttons->addWidget(mStopButton);
  layout->addLayout(buttons);

  // toggled is also emitted when code calls setChecked, which is why TakeChoices has to test
  // mShowing.
  for (QCheckBox* box : {mStartAutoCheck, mAtBootCheck, mAddUserCheck, mResetCertificateCheck}) {
    connect(box, &QCheckBox::toggled, this, [this] { TakeChoices(); });
  }
  connect(mVariablePort, &QRadioButton::toggled, this, [this] { TakeChoices(); });
  // The choice is stored before the alert opens, so the configuration is already up to date while
  // the user reads. Loading a fixed port raises no alert, as mShowing is set then, and neither
  // does switching back to a variable port, as on is false.
  connect(mFixedPort, &QRadioButton::toggled, this, [this](bool on) {
    TakeChoices();
    if (on && !mShowing) {
      ModernRunAlertPanel(
          Tr("Network settings"),
          Tr("If clients connect to Kestrun Server through a firewall, a VPN, or a router "
             "using NAT port forwarding, you may need to also enable a fixed port range for "
             "the indices. To do so, use the \u201csharing\u201d pane of the server in the "
             "Kestrun Search Admin application. Then the firewall, VPN or NAT router must be "
             "configured accordingly."),
          QCoreApplication::translate("Default", "OK"));
    }
  });
  // textEdited comes only from the user's typing, not from setText, so ShowChoices can fill these
  // fields without a signal.
  for (QLineEdit* field : {mPortField, mLoginField, mPasswordField}) {
    connect(field, &QLineEdit::textEdited, this, [this] { TakeChoices(); });
  }
  // Revert changes only the configuration; the widgets keep the old edits until ShowChoices copies
  // the choices back.
  connect(mRevertButton, &QPushButton::clicked, this, [this] {
    mConfig.Revert();
    ShowChoices();
  });
  connect(mApplyButton, &QPushButton::clicked, this, [this] { Apply(); });
  connect(mStartButton, &QPushButton::clicked, this, [this] { Start(); });
  connect(mStopButton, &QPushButton::clicked, this, [this] { Stop(); });
}

// The load comes first, since ShowChoices only copies what the configuration already holds.
void ServerConfigWindow::Reload() {
  mConfig.Load();
  ShowChoices();
}

void ServerConfigWindow::ShowChoices() {
  // Without the flag, the first setChecked that changes a box would run TakeChoices with half the
  // widgets still old, and that mixture would be stored as the user's choices.
  mShowing = true;
  const ServerControls& controls = mConfig.Controls();
  mStartAutoCheck->setChecked(controls.startAutomatically);
  mAtBootCheck->setChecked(controls.atBoot);
  mVariablePort->setChecked(!controls.fixedPort);
  mFixedPort->setChecked(controls.fixedPort);
  mPortField->setText(controls.portText);
  mAddUserCheck->setChecked(controls.addUser);
  mLoginField->setText(controls.loginName);
  mPasswordField->setText(controls.password);
  mResetCertificateCheck->setChecked(controls.resetCertificate);
  mShowing = false;
  // The menu's actions remember positions in the list of indexes, so the menu is rebuilt whenever
  // the choices are shown, which includes every load.
  RebuildLogsMenu();
  UpdateControls();
}

// Builds a fresh ServerControls from the widgets at each edit, not just the field that changed. A
// new choice must therefore be read here too, or any edit would put it back to its default.
void ServerConfigWindow::TakeChoices() {
  if (mShowing) return;
  ServerControls controls;
  controls.startAutomatically = mStartAutoCheck->isChecked();
  // Starting at boot counts only together with automatic start: with the first box off and the
  // second still ticked, atBoot is stored as false.
  controls.atBoot = controls.startAutomatically && mAtBootCheck->isChecked();
  controls.fixedPort = mFixedPort->isChecked();
  controls.portText = mPortField->text();
  controls.addUser = mAddUserCheck->isChecked();
  controls.loginName = mLoginField->text();
  controls.password = mPasswordField->text();
  controls.resetCertificate = mResetCertificateCheck->isChecked();
  mConfig.SetControls(controls);
  // Brings the box into line with the false just stored. The flag keeps this setChecked from
  // entering TakeChoices a second time.
  if (!controls.startAutomatically && mAtBootCheck->isChecked()) {
    mShowing = true;
    mAtBootCheck->setChecked(false);
    mShowing = false;
  }
  UpdateControls();
}

// Changes no choice, so the timer may call it in the middle of an edit. The rules about what is
// allowed stay in ServerConfig; a new widget needs its state there and a line here. The help text
// follows the start mode in the configuration's current choices.
void ServerConfigWindow::UpdateControls() {
  const ControlStates states = mConfig.Enabled();
  mStartAutoCheck->setEnabled(states.startAutomatically);
  mAtBootCheck->setEnabled(states.atBoot);
  mVariablePort->setEnabled(states.portChoice);
  mFixedPort->setEnabled(states.portChoice);
  mPortField->setEnabled(states.portField);
  mAddUserCheck->setEnabled(states.addUser);
  mLoginField->setEnabled(states.loginFields);
  mPasswordField->setEnabled(states.loginFields);
  mResetCertificateCheck->setEnabled(states.resetCertificate);
  mApplyNote->setVisible(states.applyNoteShown);
  mRevertButton->setEnabled(states.revert);
  mApplyButton->setEnabled(states.apply);
  mStartButton->setEnabled(states.start);
  mStopButton->setEnabled(states.stop);
  mRunModeHelp->setText(mConfig.RunModeHelp(mConfig.Controls().StartMode()));
  mStatusField->setText(mConfig.StatusLine());
}

// clear() also deletes the old actions, as the menu owns them, so repeated rebuilding does not
// pile them up.
void ServerConfigWindow::RebuildLogsMenu() {
  mLogsMenu->clear();
  mLogsMenu->addAction(Tr("Kestrun Server Log"), this,
                       [this] { OpenFile(mConfig.StarterLogPath()); });
  const std::vector<IndexSource>& sources = mConfig.Sources();
  if (!sources.empty()) mLogsMenu->addSeparator();
  for (size_t index = 0; index < sources.size(); ++index) {
    // An index without a name is listed by its file name up to the last dot: "/data/Mail.old.idx"
    // becomes "Mail.old".
    const QString name = sources[index].name.isEmpty()
                             ? QFileInfo(sources[index].path).completeBaseName()
                             : sources[index].name;
    // The paths are asked for at the click, not when the menu is built. Only the position is kept,
    // by value, and each action holds its own copy of this lambda because it outlives the loop.
    // The flags add crawler, extractor and list logs: none for the indexer log, the first two for
    // the short logs and all three for the long ones.
    const auto open = [this, index](bool crawler, bool extractors, bool lists) {
      for (const QString& path : mConfig.IndexLogs(index, true, crawler, extractors, lists)) {
        OpenFile(path);
      }
    };
    mLogsMenu->addAction(Tr("Indexer Log of \u201c%1\u201d").arg(name), this,
                         [open] { open(false, false, false); });
    mLogsMenu->addAction(Tr("All Short Logs of \u201c%1\u201d").arg(name), this,
                         [open] { open(true, true, false); });
    mLogsMenu->addAction(Tr("All Long Logs of \u201c%1\u201d").arg(name), this,
                         [open] { open(true, true, true); });
  }
}

void ServerConfigWindow::OpenFile(const QString& path) {
  // A log not written yet is skipped without a word, as there is nothing to show.
  if (!QFileInfo::exists(path)) return;
  OpenWithDefaultApplication(path);
}

// The window stays disabled until the action has ended and any failure alert is closed. A failure
// with an empty report shows no alert. ShowChoices follows in either case, so the widgets match
// what the configuration holds afterwards.
void ServerConfigWindow::Apply() {
  QString report;
  setEnabled(false);
  if (!mConfig.Apply(report) && !report.isEmpty()) {
    RunAlertPanel(Tr("The settings could not be applied"), report,
                  QCoreApplication::translate("Default", "OK"));
  }
  setEnabled(true);
  ShowChoices();
}

// ShowChoices refreshes the buttons and the status line at once, instead of at the next tick up to
// five seconds later.
void ServerConfigWindow::Start() {
  QString report;
  mConfig.Start(report);
  ShowChoices();
}

// The window is disabled for the length of the call and shown afresh afterwards, as in Apply.
void ServerConfigWindow::Stop() {
  QString report;
  setEnabled(false);
  mConfig.Stop(report);
  setEnabled(true);
  ShowChoices();
}

// Returns 2 for a wrong argument, 0 when the user turns down a launch question, and otherwise the
// event loop's result. The argument check comes before the defaults folder is created, so a wrong
// command line leaves nothing on disk.
int RunServerConfigWindow(QApplication& application, const QStringList& arguments) {
  QString screenshot;
  // Both keys must be down: Ctrl alone leaves only one bit after the mask and does not match,
  // while an extra Shift is masked away and does no harm.
  bool resetAlerts =
      (QGuiApplication::queryKeyboardModifiers() & (Qt::ControlModifier | Qt::AltModifier)) ==
      (Qt::ControlModifier | Qt::AltModifier);
  for (int i = 0; i < arguments.size(); ++i) {
    // The file name is consumed with the option. "--screenshot" as the last argument has no file,
    // fails this test and ends in the usage text.
    if (arguments[i] == "--screenshot" && i + 1 < arguments.size()) {
      screenshot = arguments[++i];
    } else if (arguments[i] == "--reset-alerts") {
      resetAlerts = true;
    } else {
      std::fprintf(stderr,
                   "usage: KSServerConfig [--screenshot FILE]\n"
                   "       KSServerConfig [--reset-alerts]\n"
                   "       KSServerConfig --status | --apply ... | --start | --stop\n");
      return 2;
    }
  }
  // This application's own defaults, where its silenced alerts are kept.
  const QString folder =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/kestrun";
  QDir().mkpath(folder);
  Defaults defaults(folder + "/com.velmordev.KSServerConfig.defaults");
  Defaults::SetShared(&defaults);
  // Ctrl+Alt held at launch, or --reset-alerts: every silenced alert shows again.
  if (resetAlerts) defaults.Remove("ignoreAlertsDict");
  // Locals are destroyed in reverse order, so the shared pointer is cleared before defaults goes
  // away, on every return below. The window is declared later still and is gone before both. Keep
  // this order.
  struct SharedReset {
    ~SharedReset() { Defaults::SetShared(nullptr); }
  } sharedReset;

  // The alert is reached only when the program runs from a loop mount. The answer 1 is the first
  // button, Quit.
  if (IsOnLoopMount(QCoreApplication::applicationFilePath()) &&
      ModernRunAlertPanel(Tr("Running Kestrun from a disk image"),
                          Tr("This copy of Kestrun appears to be running from its installation "
                             "disk image, and could work incorrectly. Please copy it to the "
                             "Applications folder."),
                          QCoreApplication::translate("Default", "Quit"),
                          QCoreApplication::translate("Default", "Continue")) == 1) {
    return 0;
  }
  const ServerConfigPlaces places = ServerConfigPlaces::ForThisProgram();
  const QString dataFolder = QString::fromStdString(
      KsJoinPath(KsStandardFolder(kKsUserLibraryFolder, false), kKsProductFolderName));
  // A screenshot run skips this question and goes straight on to the window.
  if (screenshot.isEmpty() && !AskAboutOlderIndex(defaults, dataFolder)) return 0;

  ServerConfigWindow window(places);
  // At every activation: the user unit folder and our unit, which only this user may
  // change, then the window afresh.
  const auto activated = [&window, &places] {
    const QString folder = QString::fromStdString(places.units.user);
    // The repair comes before Reload, so the configuration is read after the folder and the unit
    // have been put right. The folder is listed before the unit inside it.
    const QStringList problems =
        RepairOwnFolders({folder, folder + "/" + kServerStarterLabel + ".service"}, places.uid);
    if (!problems.isEmpty()) {
      // Silenced alerts are kept by title and details, so a silenced report shows again once the
      // list of problems differs.
      RunIgnorableAlertPanel(Tr("The start at login cannot be trusted"), problems.join("\n"),
                             QCoreApplication::translate("Default", "OK"), {}, {}, {});
    }
    window.Reload();
  };
  // With the window as its context object, the connection ends when the window does. The
  // references in the lambda stay valid because window and places live until the event loop has
  // returned.
  QObject::connect(&application, &QGuiApplication::applicationStateChanged, &window,
                   [activated](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) activated();
                   });
  // Called once by hand so that the window is filled before it first appears, without waiting for
  // an activation signal.
  activated();
  window.show();
  if (!screenshot.isEmpty()) {
    // The delay lets the event loop lay out and paint the window before it is grabbed.
    QTimer::singleShot(200, &window, [&window, screenshot] {
      const QPixmap picture = window.grab();
      const bool saved = picture.save(screenshot, "PNG");
      std::printf("screenshot: %s %dx%d \"%s\"%s\n", QFile::encodeName(screenshot).constData(),
                  picture.width(), picture.height(), window.windowTitle().toUtf8().constData(),
                  saved ? "" : " (not written)");
      std::fflush(stdout);
      QApplication::quit();
    });
  }
  return application.exec();
}
