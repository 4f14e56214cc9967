/*
 * A read that doesn't report the blacklist flag parks it in one boolean shared by all readers, and
 * the next reporting read moves it into its own record.
 */
#include "ui/OverallProgress.h"

#include "ui/ShellServices.h"

namespace {

bool sBlacklistPending = false;

}  // namespace

void KeepBlacklistFlag(KSIndexingProgress& progress) {
  if (progress.blacklistUpdated) sBlacklistPending = true;
  progress.blacklistUpdated = false;
}

void TakeBlacklistFlag(KSIndexingProgress& progress) {
  // Only ever raises the flag, so news the engine has just delivered survives when nothing was
  // kept.
  if (sBlacklistPending) progress.blacklistUpdated = true;
  sBlacklistPending = false;
}

void ReadOverallProgress(KSIndexingProgress* progress, bool withBlacklist) {
  ShellServices* shell = ShellServices::Shared();
  if (!shell || !shell->SearchCenter()) return;
  KSGetSyntheticIndexingProgress(shell->SearchCenter(), progress, nullptr);
  if (withBlacklist)
    TakeBlacklistFlag(*progress);
  else
    KeepBlacklistFlag(*progress);
}
