// Fixtures of the action queue and snapshot tests: an Indexer whose home, settings and data
// folders are temporary, a log to read back, actions with elements, exceptions that count
// their deletion, and a dispatch that records the order actions were handled in.
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "server/indexer/IndexerTestSupport.h"
#include "support/UtcSeconds.h"
#include "xml/XMLHelper.h"

namespace actions_test {

// Counts its deletions, so that a test sees who freed an action's exception.
class CountedFailure : public HierarchicalException {
 public:
  CountedFailure(int* deletions, int32_t what)
      : HierarchicalException(KsClassCode("test"), what, 1, 0, "counted"), mDeletions(deletions) {}
  CountedFailure(const CountedFailure&) = default;
  ~CountedFailure() override { ++*mDeletions; }

 private:
  int* mDeletions;
};

// The same for an exception that is not a HierarchicalException.
class CountedStandardFailure : public std::runtime_error {
 public:
  explicit CountedStandardFailure(int* deletions)
      : std::runtime_error("standard"), mDeletions(deletions) {}
  CountedStandardFailure(const CountedStandardFailure&) = default;
  ~CountedStandardFailure() override { ++*mDeletions; }

 private:
  int* mDeletions;
};

inline IndexerAction::Action MakeAction(int32_t kind, int32_t priority, const char* element) {
  IndexerAction::Action action;
  action.kind = kind;
  action.priority = priority;
  if (element) action.node.reset(XMLHelper::AddElement(nullptr, element));
  return action;
}

// How often text occurs in haystack.
inline int Occurrences(const std::string& haystack, const std::string& text) {
  int count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

// The process folders of an indexer (home, settings, data, runtime) in a temporary folder.
class IndexerFolders {
 public:
  IndexerFolders() {
    for (const char* name : {"home", "config", "data", "runtime"}) {
      std::filesystem::create_directories(mTemp / name);
    }
    mEnvironment.Set("HOME", mTemp / "home");
    mEnvironment.Set("XDG_CONFIG_HOME", mTemp / "config");
    mEnvironment.Set("XDG_DATA_HOME", mTemp / "data");
    mEnvironment.Set("XDG_RUNTIME_DIR", mTemp / "runtime");
  }
  std::string operator/(const std::string& name) const { return mTemp / name; }

 private:
  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
};

// An Indexer whose dispatch records the element name of each action it is handed, lets a
// table decide which actions continue the turn and which fail, and otherwise dispatches as
// the real one does (which frees the element and the exception).
class RecordingIndexer : public Indexer {
 public:
  enum class Failure { kHierarchical, kStandard, kOther };

  RecordingIndexer() : Indexer("/x/KSServerFileIndexer", {}) {}

  void HandleAction(IndexerAction::Action action, std::string& name, bool& continueFlag) override {
    const std::string element(XMLHelper::GetElementName(action.node.get()));
    handled.push_back(element);
    Indexer::HandleAction(std::move(action), name, continueFlag);
    if (continuing.count(element)) continueFlag = true;
    if (element == failOn) {
      switch (failure) {
        case Failure::kHierarchical:
          throw HierarchicalException(KsClassCode("test"), 7, 3, 11, "handler failed");
        case Failure::kStandard:
          throw std::out_of_range("handler out of range");
        case Failure::kOther:
          throw 42;
      }
    }
  }

  std::vector<std::string> handled;
  std::set<std::string> continuing;  // queries that do not end a turn
  std::string failOn;
  Failure failure = Failure::kHierarchical;
};

// Frees what an Indexer leaves behind at the end of a test (a real one lives as long as
// its process and never frees it), so that a leak checker sees only real leaks.
inline void ReleaseIndexerLeftovers(Indexer& indexer) {
  IndexerAction::Action action;
  while (indexer.mActionQueue.TimedGet(&action, 0)) action = IndexerAction::Action();
  for (std::deque<IndexerAction::Action>& lane : indexer.mActionLanes) lane.clear();
  std::unique_ptr<std::exception> failure;
  while (indexer.mExceptionQueue.TimedGet(&failure, 0)) failure.reset();
  indexer.mStatusSnapshot.reset();
  indexer.mSettingsSnapshot.reset();
}

// A log file the test reads back.
class TestLog {
 public:
  explicit TestLog(const std::string& path) : mPath(path) { mLog.Open(path, 0); }
  CLogFile* Get() { return &mLog; }
  std::string Text() const { return KsFileExists(mPath) ? KsReadFile(mPath) : std::string(); }

 private:
  std::string mPath;
  CLogFile mLog;
};

using indexer_test::ChildNames;

// Whether an element whose name contains text is anywhere under node (node included).
inline bool HasElementNamed(mxml_node_t* node, const std::string& text) {
  if (!node) return false;
  if (std::string(XMLHelper::GetElementName(node)).find(text) != std::string::npos) return true;
  for (mxml_node_t* child = XMLHelper::GetFirstChildElement(node); child;
       child = XMLHelper::GetNextSiblingElement(child)) {
    if (HasElementNamed(child, text)) return true;
  }
  return false;
}

// The plain Indexer, as the process builds it.
class PlainIndexer : public Indexer {
 public:
  PlainIndexer() : Indexer("/x/KSServerFileIndexer", {}) {}
};

// An indexer of type T (built once its folders are set) logging to a file the test reads.
template <class T>
class IndexerFixture : public ::testing::Test {
 protected:
  IndexerFixture() { indexer.mLog = log.Get(); }
  ~IndexerFixture() override { ReleaseIndexerLeftovers(indexer); }

  IndexerFolders folders;
  TestLog log{folders / "indexer.log"};
  T indexer;
};

}  // namespace actions_test
