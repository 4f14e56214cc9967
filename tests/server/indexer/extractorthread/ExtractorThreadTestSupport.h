// Fixture of the extractor thread tests: a real Indexer in a private home, its log in a
// sandbox with the link lines on, and helpers that read back what the threads did (the
// posted actions, the queued failures, the children of this process, the hand-over folder).
// The test thread plays the indexer thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerAction.h"
#include "indexer/pipeline/ExtractorThread.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "runtime/TextConversion.h"
#include "support/ChildProcesses.h"
#include "support/PrivateHome.h"
#include "support/Sandbox.h"
#include "support/WaitUntil.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"

namespace extractorthread_test {

using test_support::ChildCount;
using test_support::ProcessGone;

inline double SecondsSince(int64_t startMicroseconds) {
  return double(CDateTime::MonotonicMicroseconds() - startMicroseconds) / 1e6;
}

// One posted action reduced to what the tests compare: its element's name and, for the
// elements that carry a path, the path.
struct Posted {
  std::string name;
  std::string path;
  XMLTree node;
};

class ExtractorThreadTest : public ::testing::Test {
 protected:
  ExtractorThreadTest() {
    log.Open(sandbox / "indexer.log", 0);
    log.SetCategory(0xC5 | 0x80);  // the indexer's own word, with the link lines
    indexer.SetLog(&log);
    indexer.mIndexPath = sandbox / "Index.ksindex";
    KsCreateFolder(indexer.mIndexPath);  // where an extractor keeps its logs
    indexer.mExtractors.max = 1;
    available = ExtractorThread::sAvailableExtractors.load();
    unprocessed = ExtractorThread::sUnprocessedExtractorResults.load();
  }

  ~ExtractorThreadTest() override {
    indexer.StopExtractorThreads();
    EXPECT_TRUE(indexer.mExtractors.threads.empty());
    EXPECT_EQ(ExtractorThread::sAvailableExtractors.load(), available);
    // The results the test did not hand to the indexer thread are taken off the count.
    ExtractorThread::sUnprocessedExtractorResults.store(unprocessed);
    IndexerAction::Action action;
    while (indexer.mActionQueue.TimedGet(&action, 0)) action = IndexerAction::Action();
    std::unique_ptr<std::exception> failure;
    while (indexer.mExceptionQueue.TimedGet(&failure, 0)) failure.reset();
    indexer.SetLog(nullptr);
  }

  std::string LogText() const { return KsReadFile(sandbox / "indexer.log"); }
  // How often text occurs in the log.
  int LogCount(const std::string& text) const {
    const std::string all = LogText();
    int count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  // The names in the private hand-over folder.
  std::vector<std::string> HandOverFiles() const {
    std::vector<std::string> names;
    const std::string folder = KsStandardFolder(kKsTemporaryFolder, true);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The next posted action, waiting at most seconds; its name empty when none came.
  Posted NextPosted(double seconds = kWaitSeconds) {
    Posted posted;
    IndexerAction::Action action;
    if (!indexer.mActionQueue.TimedGet(&action, int64_t(seconds * 1e6))) return posted;
    EXPECT_EQ(action.kind, IndexerAction::kActionCrawlerResult);
    EXPECT_EQ(action.priority, 2);
    EXPECT_EQ(action.receiver, nullptr);
    posted.name = std::string(XMLHelper::GetElementName(action.node.get()));
    if (posted.name == "FileContent") {
      XMLHelper::GetString(action.node.get(), "Path", posted.path);
    } else {
      XMLHelper::GetString(action.node.get(), nullptr, posted.path);
    }
    posted.node = std::move(action.node);
    return posted;
  }

  // The failures the threads queued, each as its levels' class codes, innermost first.
  std::vector<HierarchicalException> QueuedFailures() {
    std::vector<HierarchicalException> failures;
    std::unique_ptr<std::exception> failure;
    while (indexer.mExceptionQueue.TimedGet(&failure, 0)) {
      auto* chain = dynamic_cast<HierarchicalException*>(failure.get());
      if (chain != nullptr) failures.push_back(*chain);
    }
    return failures;
  }

  // Writes an executable shell script into the sandbox and gives its path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = sandbox / name;
    KsWriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  void PutExtract(const std::string& path, uint32_t timeoutSeconds) {
    indexer.SendExtractCommand(path, timeoutSeconds);
  }

  PrivateHome home;
  ScopedTempDir sandbox;
  ScopedEnvironment environment;
  CLogFile log;
  Indexer indexer{"/x/KSServerFileIndexer", {}};
  int32_t available = 0;
  int32_t unprocessed = 0;
};

// An extractor thread built but never started: the test thread runs its link itself.
struct UnstartedThread {
  UnstartedThread(Indexer& indexer, const std::string& program, int32_t number = 1,
                  bool daemonMode = false)
      : thread(std::make_unique<ExtractorThread>(&slot, &mutex, &indexer, KsUTF8ToUTF16(program),
                                                 indexer.mIndexPath, number, daemonMode)) {}
  ExtractorThread* slot = nullptr;
  CMutex mutex;
  std::unique_ptr<ExtractorThread> thread;
};

}  // namespace extractorthread_test
