// KSFileExtractor PARAMS RESULT N: extractor process number N of one indexer. Reads the
// parameters file, removes the segments its user's ended indexers left unread, caps its address
// space, listens on the loopback interface, tells the indexer its port through the result
// file, serves the one indexer that connects and ends with that connection or after an
// answer that announced its exit. Exit status: 0 after a session, 1 when it could not start
// (usage, parameters, port, result file), 2 when no indexer connected in time, 3 when the
// peer did not greet as an indexer.
//
// Threads: the main thread listens, greets and reads commands; the session's answer thread
// and one worker per file (ExtractorSession.h); a short-lived watch bounds the wait for the
// indexer. Nothing here needs a desktop session or a user bus, so daemon mode changes
// nothing but the log line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "extractor/ExtractorCommandLine.h"
#include "extractor/ExtractorLimits.h"
#include "extractor/ExtractorSession.h"
#include "foundation/LaunchedProgram.h"
#include "net/CSSLConnection.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/SharedMemory.h"

namespace {

// An indexer connects within seconds of the launch; an extractor left waiting longer has
// lost its indexer and must not stay forever.
constexpr int kAcceptSeconds = 60;
constexpr int kGreetingSeconds = 15;
// After the connection ends, how long the answer thread may take to notice before the
// process ends anyway.
constexpr double kStopSeconds = 1.0;
constexpr uint64_t kLogCap = uint64_t(8) << 20;
constexpr char kRunStart[] =
    ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n";
constexpr char kRunEnd[] =
    "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n";

void OpenLog(CLogFile& log, const std::string& folder, const std::string& name) {
  if (!KsIsFolder(folder)) return;
  try {
    log.Open(KsJoinPath(folder, name), kLogCap);
  } catch (const HierarchicalException&) {
    // Without a writable package the extractor runs unlogged.
  }
}

int Run(int argc, char** argv) {
  // The texts are for the indexer that launched this process; taken before anything else,
  // while it is surely still the parent.
  const int32_t indexer = int32_t(::getppid());
  KsExtractorArguments arguments;
  KsExtractorParams params;
  try {
    arguments = KsParseExtractorArguments(std::vector<std::string>(argv + 1, argv + argc));
    params = KsParseExtractorParams(KsReadFile(arguments.paramsPath));
  } catch (const HierarchicalException& failure) {
    std::fprintf(stderr,
                 "usage: KSFileExtractor PARAMETERS-FILE RESULT-FILE NUMBER\nKSFileExtractor: %s\n",
                 failure.First().name.c_str());
    return 1;
  }
  const char* hookText = std::getenv("KS_EXTRACTOR_TEST_HOOKS");
  const KsExtractorTestHooks hooks = KsParseExtractorTestHooks(hookText ? hookText : "");

  // The logs are named after the number of the command line, which the indexer knows.
  const std::string number = std::to_string(arguments.number);
  CLogFile log;
  CLogFile filesLog;
  OpenLog(log, params.indexPath, "KestrunExtractor-" + number + ".log");
  OpenLog(filesLog, params.indexPath, "KestrunExtractorFiles-" + number + ".log");
  log.Log(kRunStart);
  log.TimedLog("extractor %d started (daemon mode %d)%s\n", arguments.number,
               int(params.daemonMode), hookText ? ", with test hooks" : "");
  log.TimedLog("%s\n", KsApplyExtractorAddressSpaceLimit().c_str());
  if (const int removed = KsRemoveDeadSharedMemory(); removed > 0) {
    log.TimedLog("removed %d shared-memory segments of ended indexers\n", removed);
  }

  int status = 0;
  {
    CSSLConnection listener;
    std::unique_ptr<CSSLConnection> peer;
    try {
      peer = KsConnectIndexer(listener, arguments.resultPath, 0, kAcceptSeconds, log);
    } catch (const HierarchicalException& failure) {
      std::fprintf(stderr, "KSFileExtractor: %s\n", failure.what());
      return 1;
    }
    if (!peer) {
      status = 2;
    } else {
      KsExtractorSession session(*peer, log, filesLog, indexer, arguments.number, hooks);
      if (!session.Greet(kGreetingSeconds)) {
        status = 3;
      } else if (!session.Serve(kStopSeconds)) {
        log.TimedLog("a file is still being worked on; the extractor ends without it\n");
        log.Log(kRunEnd);
        // The worker still uses the session's job: leave without destroying anything.
        std::_Exit(0);
      }
    }
  }
  log.TimedLog("extractor ended\n");
  log.Log(kRunEnd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (...) {
    // The top of the program: whatever failed is its last word.
    std::fprintf(stderr, "KSFileExtractor: %s\n", CurrentHierarchicalException().what());
    return 1;
  }
}
