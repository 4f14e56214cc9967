// OverallProgress: the one way the windows read the engine's synthetic progress. The
// engine's read also clears the blacklist flag of the indexes, so a reader other than the
// gear (the status view, the launcher, the menu's validation) would swallow the news: the
// flag it meets is kept here until the gear takes it and tells the user.
#pragma once

#include "client/engine/KSClientEngine.h"

// Fills progress (left as it is without an engine handle). withBlacklist: the reader
// reports the flag (the gear): any flag kept since is added; otherwise a flag met is kept
// and cleared from the record.
void ReadOverallProgress(KSIndexingProgress* progress, bool withBlacklist);
// The two halves, for a record read otherwise.
void KeepBlacklistFlag(KSIndexingProgress& progress);
void TakeBlacklistFlag(KSIndexingProgress& progress);
