// Opening a file or a folder as the desktop would on a double click.
#pragma once

#include <QString>

// Opens path with the default application of its type through xdg-open, the desktop's own
// opener (found on PATH, and started detached: it may wait for the application it starts),
// else through Qt's opener of the platform. Answers whether an opener was started; what
// the opened application then does is not known here.
bool OpenWithDefaultApplication(const QString& path);
