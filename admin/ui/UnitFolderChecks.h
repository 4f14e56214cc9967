// The launch checks both graphical applications make: a program run from a loop-mounted
// image (the disk-image copy), and the user unit folder with the daemon's user unit in it,
// which only their user may change (else another user could make the daemon run a program
// of theirs). Main thread only.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>

// The daemon's label: its unit is "<label>.service".
inline constexpr char kServerStarterUnitLabel[] = "com.velmordev.kestrun.serverstarter";

// Whether path lies on a loop device (an image mounted as a disk), by the mount table
// (/proc/self/mountinfo, a parameter for tests): the longest mount point above path wins.
bool IsOnLoopMount(const QString& path, const QString& mountInfo = "/proc/self/mountinfo");

// The user unit folder ($XDG_CONFIG_HOME/systemd/user, ~/.config without it) and the
// daemon's user unit in it.
QStringList UserUnitPaths();
QStringList UserUnitPaths(const QString& userUnitFolder);

// Each of paths that exists is made readable and writable by its owner (and searchable,
// for a folder) and writable by nobody else, when it is uid's: "u+rwX,go-w", by chmod as
// that user. Another user's path cannot be given back without root: it is left alone and
// said. Answers one sentence per path that cannot be set right as that user, for the
// operator or the log.
QStringList RepairOwnFolders(const QStringList& paths, uid_t uid);
