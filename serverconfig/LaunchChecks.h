// The checks the configuration app makes when it starts and whenever its window comes to
// the front: a copy run from a loop-mounted image, the question about an older index, and
// the user unit folder and our unit, which only their user may change (else another user
// could make the daemon run a program of theirs). Main thread only.
#pragma once

#include <QString>

// The loop-mount and unit folder checks, shared with the administration app.
#include "ui/UnitFolderChecks.h"

class Defaults;

// Asks once, when dataFolder exists, whether to update its index; "Quit" reveals the folder
// and answers false (the application then quits). The answer is kept in defaults.
bool AskAboutOlderIndex(Defaults& defaults, const QString& dataFolder);

// Shows path in the file manager (its ShowItems over D-Bus), else opens its folder.
void RevealInFileManager(const QString& path);
