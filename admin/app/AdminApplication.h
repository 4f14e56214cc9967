// AdminApplication: the program around the controller. The QApplication named and
// identified as the desktop knows it, its options, the quit on SIGTERM and SIGINT (the
// handler only writes a byte to a pipe; a QSocketNotifier quits on the main thread), no
// exception out of an event handler (one internal-error dialog instead), the key and click
// remaps of EventRemaps, and the diagnostic screenshot.
//
// Options: index packages (".ksindex" paths, added to the local server once start-up is
// done), --update-folder PATH (repeatable), --first-aid (the troubleshooting dialog before
// the engine starts, as when Ctrl and Alt are held at launch) and
// --screenshot FILE: once start-up is done and no source still connects (20 s at most),
// the status view is refreshed, the settings window grabbed to FILE (PNG), and one line per
// outline row ("row: DEPTH NAME<tab>STATUS") then "screenshot: FILE WxH "TITLE"" go to
// standard output; the application goes on. A start while the application runs hands its packages and folders
// to the running one and ends (SingleInstance).
#pragma once

#include <QApplication>

class AdminApplication : public QApplication {
  Q_OBJECT

 public:
  AdminApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// The whole program: its exit status.
int RunAdminApplication(int argc, char** argv);
