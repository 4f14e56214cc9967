// The start-up repairs of the application controller: the old logs of earlier versions
// deleted once, the user unit folder and the daemon's unit made their user's alone to
// change, the daemon of another installation stopped, and the copy run from a disk image
// (a loop-mounted file system) told apart: the user is asked at start whether to go on,
// and its daemon is quit with it.
//
// Repairs are best effort: what cannot be set right as this user is said and the start
// goes on. Main thread only.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>

#include "client/engine/KSClientEngine.h"

class Defaults;

// Once ("OldLogsCleanedUp" in defaults): deletes the logs of the crawler and indexer of
// earlier versions in logFolder ("KestrunCrawler*.log", "KestrunIndexer*.log", but not
// "KestrunIndexer temp.log"). The flag is set also when the folder is missing.
void cleanupOldLogFiles(Defaults& defaults, const QString& logFolder);

// The user unit folder and the daemon's unit in it (or the paths given) set right for uid;
// the sentences for what could not be, to be logged.
QStringList RepairUnitPermissions(uid_t uid);
QStringList RepairUnitPermissions(const QStringList& paths, uid_t uid);

// Stops the daemon of another installation that the engine's settings reader found
// (KSGetStaleLocalStarter): SIGTERM to that pid alone, after checking again that it is this
// user's and runs a program named exactly KSServerStarter, then waits up to 1.5 s. Logged
// in the engine's log. Whether the process was stopped.
bool killStarterAndCrawler(KSSearchCenterRef center);

// Whether the program lies on a loop-mounted file system (mountInfo: the mount table).
bool isRunningFromDiskImage(const QString& program, const QString& mountInfo);
// The start-up question for a copy run from a disk image: true to go on ("Continue"),
// false to quit (the default button).
bool ContinueFromDiskImage();
