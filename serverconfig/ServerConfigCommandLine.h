// The configuration without a window, for servers without a display: the same object and
// the same steps as the window (load, the choices, the action, load again), then the
// status line, "mode: M" and "port: variable|N". A question is answered by --force with
// its force-quitting choice; without it the question is printed and nothing is done.
//
//   KSServerConfig --status
//   KSServerConfig --apply [--start-mode 0|1|2] [--port variable|N]
//                  [--login NAME --password-stdin] [--reset-certificate]
//   KSServerConfig --start | --stop
//   each with [--force]
//
// Exit status: 0 done, 1 refused, cancelled or failed, 2 a wrong command line.
#pragma once

#include <QStringList>
#include <QTextStream>

#include "ServerConfig.h"

// Whether the arguments ask for the command-line form.
bool IsServerConfigCommandLine(const QStringList& arguments);

// arguments without the program's name; the password is read from input.
int RunServerConfigCommandLine(const QStringList& arguments, const ServerConfigPlaces& places,
                               QTextStream& input, QTextStream& out, QTextStream& err);
