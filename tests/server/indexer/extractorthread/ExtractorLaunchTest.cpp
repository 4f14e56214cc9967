// The launch of an extractor that never gets as far as a connection: no program, a program
// that will not start, one that ends before its port, one that never gives it; and what a
// launched program is given. Each launch ends without a connection, with its lines, and
// leaves neither a child nor a hand-over file behind.
#include <string>
#include <vector>

#include "server/indexer/extractorthread/ExtractorThreadTestSupport.h"

namespace extractorthread_test {
namespace {

TEST_F(ExtractorThreadTest, LaunchesThatGiveNoConnection) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> lines;     // in the log, in this order
    std::vector<std::string> notLines;  // nowhere in the log
    bool failureLogged;                 // ("ExtT", 1, 2) in the exception log
  };
  const std::string quits = Script("quits.sh", "exit 0");
  const std::string silent = Script("silent.sh", "exec sleep 30");
  const std::vector<Case> cases = {
      {"no program path",
       "",
       {"invalid extractor 1 path\n"},
       {"launching extractor", "waiting for data"},
       false},
      {"a program that does not start",
       sandbox / "missing/KSFileExtractor",
       {"launching extractor 1\n", "    extractor 1 failed\n"},
       {"waiting for data"},
       false},
      {"a program that ends before its port",
       quits,
       {"launching extractor 1\n", "    extractor 1 OK (pid=", "waiting for data in result file ",
        "extractor 1 has exited immediately!\n"},
       {"reading data for extractor"},
       true},
      {"a program that never gives its port",
       silent,
       {"launching extractor 1\n", "waiting for data in result file ",
        "    no port from extractor 1 within 1 s, giving up\n"},
       {"reading data for extractor", "has exited"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KsDeleteFile(sandbox / "indexer.log");
    log.Close();
    log.Open(sandbox / "indexer.log", 0);
    log.SetCategory(0xC5 | 0x80);
    UnstartedThread unstarted(indexer, c.program);
    unstarted.thread->mLinkTimeoutMicroseconds = 1000000;
    const int64_t start = CDateTime::MonotonicMicroseconds();
    unstarted.thread->LaunchExtractor();
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_FALSE(unstarted.thread->Connected());
    EXPECT_EQ(unstarted.thread->ProcessID(), 0);
    EXPECT_EQ(ChildCount(), 0);
    EXPECT_TRUE(HandOverFiles().empty());

    const std::string text = LogText();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << text;
      if (found != std::string::npos) at = found + line.size();
    }
    for (const std::string& line : c.notLines) {
      EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
    }
    const bool logged =
        text.find(
            "### HIERARCHICAL EXCEPTION CAUGHT ExtractorThread::LaunchAndConnectToExtractor "
            "###\n    class=ExtT, what=1, when=2") != std::string::npos;
    EXPECT_EQ(logged, c.failureLogged) << text;
  }
}

TEST_F(ExtractorThreadTest, TheProgramGetsItsFilesAndNumber) {
  // The program copies what it was given, then ends: the launch fails, the files go.
  const std::string copy = sandbox / "given";
  const std::string program =
      Script("copies.sh", "cp \"$1\" '" + copy + ".params'; echo \"$3\" > '" + copy +
                              ".number'; case \"$2\" in */KestrunExtractorResult-*) echo ok > '" +
                              copy + ".result';; esac");
  for (const bool daemonMode : {false, true}) {
    SCOPED_TRACE(daemonMode ? "daemon mode" : "not in daemon mode");
    UnstartedThread unstarted(indexer, program, 7, daemonMode);
    unstarted.thread->LaunchExtractor();
    EXPECT_EQ(KsReadFile(copy + ".params"),
              indexer.mIndexPath + "\n7\n" + (daemonMode ? "1" : "0") + "\n");
    EXPECT_EQ(KsReadFile(copy + ".number"), "7\n");
    EXPECT_EQ(KsReadFile(copy + ".result"), "ok\n");
    EXPECT_TRUE(HandOverFiles().empty());
    EXPECT_EQ(ChildCount(), 0);
  }
}

}  // namespace
}  // namespace extractorthread_test
