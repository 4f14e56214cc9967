// FirstTime: the first-run assistant. Where the administration app ran the machine's own
// indexer, it would ask for the folders of the local index on the first start, add them and
// wait for their first indexing. Here this user's daemon owns its indexes and the controller
// never wants a local indexer (shouldHaveLocalIndexer is false from start-up on), so the
// assistant ends at its first check, forced or not: it shows nothing and writes nothing
// (not even "FirstTimeAssistantRun"). Only that check is built; the welcome and progress
// windows have no place in this application.
#pragma once

class SearchCenterController;

class FirstTime {
 public:
  explicit FirstTime(const SearchCenterController& controller);

  // force: run even when the assistant ran before. Returns when the assistant is over.
  void runFirstTime(bool force);

 private:
  const SearchCenterController& mController;
};
