// KSFileCrawler PARAMS RESULT: the crawler process of one indexer. Reads the parameters
// file, listens on the loopback interface, tells the indexer its port through the result
// file, serves the one indexer that connects and ends with that connection. Exit status:
// 0 after a session, 1 when it could not start (usage, parameters, port, result file), 2
// when no indexer connected in time, 3 when the peer did not greet as an indexer.
//
// Threads: the main thread listens, greets and reads commands; the session's crawl thread
// walks and sends (CrawlerSession.h); a short-lived watch bounds the wait for the indexer.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/HierarchicalException.h"
#include "crawler/CrawlerParams.h"
#include "crawler/CrawlerSession.h"
#include "foundation/LaunchedProgram.h"
#include "net/CSSLConnection.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"

namespace {

// An indexer connects within seconds of the launch; a crawler left waiting longer has lost
// its indexer and must not stay forever.
constexpr int kAcceptSeconds = 60;
constexpr int kGreetingSeconds = 15;
// After the connection ends, how long a walk may take to notice before the process ends
// anyway.
constexpr double kStopSeconds = 0.8;
constexpr uint64_t kLogCap = uint64_t(8) << 20;
constexpr char kLogName[] = "KestrunCrawlerOnly.log";

int Run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: KSFileCrawler PARAMETERS-FILE RESULT-FILE\n");
    return 1;
  }
  KsCrawlerParams params;
  try {
    params = KsReadCrawlerParams(argv[1]);
  } catch (const HierarchicalException& failure) {
    std::fprintf(stderr, "KSFileCrawler: %s: %s\n", argv[1], failure.First().name.c_str());
    return 1;
  }

  // The log lives in the index package; without a writable one the crawler runs unlogged.
  CLogFile log;
  if (KsIsFolder(params.indexPath)) {
    try {
      log.Open(KsJoinPath(params.indexPath, kLogName), kLogCap);
    } catch (const HierarchicalException&) {
    }
  }
  log.Log(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n");
  log.TimedLog("crawler of index \"%s\" started (daemon mode %d)\n", params.indexName.c_str(),
               int(params.daemonMode));

  int status = 0;
  {
    CSSLConnection listener;
    std::unique_ptr<CSSLConnection> peer;
    try {
      peer = KsConnectIndexer(listener, argv[2], params.port, kAcceptSeconds, log);
    } catch (const HierarchicalException& failure) {
      std::fprintf(stderr, "KSFileCrawler: %s\n", failure.what());
      return 1;
    }
    if (!peer) {
      status = 2;
    } else {
      KsCrawlerSession session(*peer, log);
      if (!session.Greet(kGreetingSeconds)) {
        status = 3;
      } else if (!session.Serve(kStopSeconds)) {
        log.TimedLog("the walk did not stop in time; the crawler ends without it\n");
        log.Log(
            "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
        // The crawl thread still uses the session and the connection: leave without
        // destroying anything.
        std::_Exit(0);
      }
    }
  }
  log.TimedLog("crawler ended\n");
  log.Log("<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (...) {
    // The top of the program: whatever failed is its last word.
    std::fprintf(stderr, "KSFileCrawler: %s\n", CurrentHierarchicalException().what());
    return 1;
  }
}
