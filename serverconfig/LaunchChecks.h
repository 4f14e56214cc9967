// The checks the configuration app makes when it starts and whenever its window comes to
// the front: a copy run from a loop-mounted image, the question about an older index, and
// the user unit folder and our unit, which only their user may change (else another user
// could make the daemon run a program of theirs). Main thread only.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>

class Defaults;

// Whether path lies on a loop device (an image mounted as a disk), by the mount table
// (/proc/self/mountinfo, a parameter for tests): the longest mount point above path wins.
bool IsOnLoopMount(const QString& path, const QString& mountInfo = "/proc/self/mountinfo");

// Asks once, when dataFolder exists, whether to update its index; "Quit" reveals the folder
// and answers false (the application then quits). The answer is kept in defaults.
bool AskAboutOlderIndex(Defaults& defaults, const QString& dataFolder);

// Shows path in the file manager (its ShowItems over D-Bus), else opens its folder.
void RevealInFileManager(const QString& path);

// Each of paths that exists is made readable and writable by its owner (and searchable,
// for a folder) and writable by nobody else, when it is uid's. Answers one sentence per
// path that cannot be set right as that user (another user's), for the operator.
QStringList RepairOwnFolders(const QStringList& paths, uid_t uid);
