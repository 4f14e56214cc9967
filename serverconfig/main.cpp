// KSServerConfig: the server configuration of this machine's user, as a window or, with
// one of its command-line actions, without a display.
#include <QApplication>
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <memory>

#include "ServerConfigCommandLine.h"
#include "ServerConfigWindow.h"

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (IsServerConfigCommandLine(arguments)) {
    QCoreApplication application(argc, argv);
    QTextStream input(stdin);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return RunServerConfigCommandLine(arguments, ServerConfigPlaces::ForThisProgram(), input, out,
                                      err);
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("KSServerConfig");
  QApplication::setDesktopFileName("com.velmordev.KSServerConfig");
  return RunServerConfigWindow(application, arguments);
}
