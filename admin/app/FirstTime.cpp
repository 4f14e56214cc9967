#include "app/FirstTime.h"

#include "app/SearchCenterController.h"

FirstTime::FirstTime(const SearchCenterController& controller) : mController(controller) {}

void FirstTime::runFirstTime([[maybe_unused]] bool force) {
  // Without a local indexer there is no local index to set up, forced or not. This
  // application's controller never wants one, so the check is where the assistant ends.
  if (!mController.shouldHaveLocalIndexer()) return;
}
