/*
 * Runs the program from its command line to its exit status. Options are parsed first; then a
 * start that finds an earlier instance hands over its request and ends, and otherwise the defaults
 * and the controller are built and the main loop runs. Quit signals, requests from later starts
 * and the optional screenshot reach the controller through the event loop on the main thread. The
 * defaults must outlive the controller, so the controller lives in an inner scope.
 */
#include "app/AdminApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include "app/AppPaths.h"
#include "app/AppTexts.h"
#include "app/EventRemaps.h"
#include "app/SearchCenterController.h"
#include "app/SingleInstance.h"
#include "app/VersionStrings.h"
#include "base/HierarchicalException.h"
#include "settings/SettingsController.h"
#include "ui/Defaults.h"

namespace {

// Read end first, write end second, as pipe2 fills them. The handler is installed only once the
// pipe exists, so it never writes to -1.
int sSignalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed: no Qt
// call, allocation or lock may be added here.
void OnQuitSignal(int) {
  const char byte = 1;
  // Nothing but the write: the main thread does the rest.
  [[maybe_unused]] const ssize_t written = write(sSignalPipe[1], &byte, 1);
}

void QuitOnSignals(QObject* parent) {
  // Without a pipe no handler is installed, and both signals keep the disposition they had.
  // Non-blocking ends matter twice: the handler can't hang on a full pipe, and the drain loop
  // below ends once the pipe is empty.
  if (pipe2(sSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(sSignalPipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
    char byte;
    // Several signals may have left several bytes; one left behind would make the notifier fire
    // again.
    while (read(sSignalPipe[0], &byte, 1) > 0) {
    }
    // Before the main loop runs (a dialog of start-up is open) quit does nothing: every loop
    // that runs now is left, and the queued quit ends the main loop once it runs.
    QCoreApplication::exit(0);
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  struct sigaction action = {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  // Lets an interrupted call such as a blocking read resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// Polls until no source is busy (after a first second, so that connections have begun),
// or 20 s have gone, then grabs the settings window.
void ScreenshotWhenReady(SearchCenterController& controller, const QString& file) {
  auto* timer = new QTimer(&controller);
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  // The lambda outlives this call, so its state sits in shared pointers it holds. -1 means that no
  // idle stretch is running.
  auto idleSince = std::make_shared<qint64>(-1);
  QObject::connect(
      timer, &QTimer::timeout, &controller, [&controller, timer, clock, idleSince, file] {
        // Stays 0 without a search center, which then counts as idle.
        int32_t busy = 0;
        if (KSSearchCenterRef center = controller.SearchCenter())
          KSGetSyntheticSourceInfo(center, nullptr, nullptr, nullptr, nullptr, &busy);
        const qint64 now = clock->elapsed();
        if (busy > 0)
          *idleSince = -1;
        else if (*idleSince < 0)
          *idleSince = now;
        // Asks for 1 s since the start and 500 ms of unbroken idleness. Sources idle from 300 ms
        // on settle at about 1000 ms, those idle from 900 ms on at about 1400 ms; a single busy
        // tick starts the 500 ms anew.
        const bool settled = now >= 1000 && *idleSince >= 0 && now - *idleSince >= 500;
        if (!settled && now < 20000) return;
        timer->stop();
        SettingsController* settings = SettingsController::getSettings(false);
        QWidget* window = settings ? settings->Window() : nullptr;
        if (!window) {
          std::printf("screenshot: no settings window\n");
          std::fflush(stdout);
          return;
        }
        // What the view shows after its next refresh: offscreen the window is never in
        // front, and refreshes come only every 15 s.
        if (IndexStatus* status = settings->StatusView()) status->Refresh();
        for (const auto& [depth, text] : settings->Rows())
          std::printf("row: %d %s\n", depth, text.toUtf8().constData());
        const QPixmap picture = window->grab();
        const bool saved = picture.save(file, "PNG");
        std::printf("screenshot: %s %dx%d \"%s\"%s\n", QFile::encodeName(file).constData(),
                    picture.width(), picture.height(), window->windowTitle().toUtf8().constData(),
                    saved ? "" : " (not written)");
        std::fflush(stdout);
      });
  timer->start(100);
}

}  // namespace

// QApplication keeps the reference to argc, so the caller's variable must live as long as the
// application.
AdminApplication::AdminApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(kAdminApplicationName);
  setApplicationDisplayName(kAdminApplicationName);
  setOrganizationDomain("velmordev.com");
  setDesktopFileName(kAdminApplicationId);
  setApplicationVersion(ApplicationVersion());
  installEventFilter(new EventRemaps(this));
}

bool AdminApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // An exception must not unwind through Qt's event loop.
    const QString report = InternalErrorText("[KestrunApp notify]", CurrentHierarchicalException());
    // The report is finished text by now, since the exception ends with this catch block. Showing
    // it waits for the next turn of the loop, outside the failed delivery, and with the controller
    // as context the call is dropped if the controller goes first.
    if (SearchCenterController* controller = SearchCenterController::sharedInstance())
      QTimer::singleShot(0, controller,
                         [controller, report] { controller->ShowInternalError(report); });
    else
      std::fprintf(stderr, "%s", report.toUtf8().constData());
    return false;
  }
}

int RunAdminApplication(int argc, char** argv) {
  AdminApplication application(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QObject::tr("Sets up and watches Kestrun search servers."));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption screenshot(
      "screenshot", QObject::tr("Once started, save a picture of the settings window."), "FILE");
  parser.addOption(screenshot);
  const QCommandLineOption updateFolder(
      "update-folder", QObject::tr("Update this folder of an index (may be repeated)."), "PATH");
  parser.addOption(updateFolder);
  const QCommandLineOption firstAid(
      "first-aid",
      QObject::tr("Show the troubleshooting dialog first (as Ctrl+Alt held at start)."));
  parser.addOption(firstAid);
  parser.addPositionalArgument("index", QObject::tr("Index packages (.ksindex) to add."),
                               "[index.ksindex...]");
  // Ends the process itself for --help, --version and unknown options.
  parser.process(application);
  QStringList files;
  for (const QString& argument : parser.positionalArguments()) {
    // The suffix is what follows the last dot, compared with case: "a.b.ksindex" passes,
    // "a.KSINDEX" does not. One refused argument ends the start before anything is handed over.
    if (QFileInfo(argument).suffix() != "ksindex") {
      std::fprintf(stderr, "kestrun-search-admin: not an index package: %s\n",
                   argument.toUtf8().constData());
      return 2;
    }
    // Made absolute here, because the instance that gets the request may have another working
    // directory.
    files << QFileInfo(argument).absoluteFilePath();
  }
  QStringList folders;
  for (const QString& folder : parser.values(updateFolder))
    folders << QFileInfo(folder).absoluteFilePath();
  // One application per session: a later start hands its request to the first and ends.
  if (SingleInstance::HandOver(files, folders)) return 0;
  SingleInstance instance;
  if (!instance.Listen())
    std::fprintf(stderr,
                 "kestrun-search-admin: cannot listen on %s: later starts will not "
                 "reach this one\n",
                 QFile::encodeName(SingleInstance::SocketPath()).constData());

  Defaults defaults(AdminDefaultsPath());
  Defaults::SetShared(&defaults);
  int status = 0;
  {
    SearchCenterController controller(defaults);
    controller.SetFilesToOpen(files);
    controller.SetFoldersToUpdate(folders);
    controller.SetFirstAidRequested(parser.isSet(firstAid));
    QObject::connect(&instance, &SingleInstance::Received, &controller,
                     [&controller](const QStringList& handed, const QStringList& toUpdate) {
                       controller.OpenFiles(handed, toUpdate);
                     });
    QuitOnSignals(&controller);
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &controller,
                     [&controller] { controller.WillTerminate(); });
    controller.WillFinishLaunching();
    // This only starts the timer; its ticks need a running event loop.
    if (parser.isSet(screenshot)) ScreenshotWhenReady(controller, parser.value(screenshot));
    // "Quit" at the disk-image question ends the application before the engine exists.
    status = controller.QuitAtStart() ? 0 : application.exec();
    // Covers a start that never entered the main loop, where aboutToQuit is not emitted. After a
    // normal quit this is the second call, so WillTerminate must bear being called twice.
    controller.WillTerminate();
  }
  // The event filter lives on with the application and reads the shared defaults, so the pointer
  // is cleared before the object behind it goes; RemapEvent accepts null.
  Defaults::SetShared(nullptr);
  return status;
}
