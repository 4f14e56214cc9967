// The script runner with real scripts: what a script is given (nine words, the password on
// its standard input, a clean environment, the archive folder), the outcome each kind of
// script gets, the log block it leaves, the time limit and the stop of the indexer, each
// ending the script's whole process group.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/FileServices.h"
#include "server/indexer/archive/ArchiveTestSupport.h"

namespace archive_test {
namespace {

// Whether a process of the group is alive (a zombie is not).
bool GroupAlive(const std::string& group) {
  // Entries of /proc that are not processes, and processes that end during the walk, give no stat
  // line and are passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are read from behind the last one: "812 (a) b) S 1 800" leaves "S 1 800", which is state,
    // parent and group.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, parent, pgid;
    // The group is compared as text, so callers pass the bare digits without a line break.
    if (rest >> state >> parent >> pgid && pgid == group && state != "Z") return true;
  }
  return false;
}

// The runner serves on a thread of its own while the test's thread waits for outcomes. The reports
// gather in mReports, which is read and written under mLock.
class ScriptRunnerTest : public ArchiveFixture {
 protected:
  void SetUp() override {
    ArchiveFixture::SetUp();
    mRunner = std::make_unique<ScriptRunner>([this](int32_t status, int32_t kind) {
      std::lock_guard<std::mutex> lock(mLock);
      mReports.push_back({status, kind});
    });
    // The thread holds the bare pointer, so it has to be joined before mRunner is reset.
    mServing = std::thread([runner = mRunner.get()] { runner->Serve(); });
  }

  // Eight arguments, which with the script's path make the nine words. The two empty ones must
  // arrive as words of their own, and the blanks in the index name and the password must not split
  // them.
  ScriptRun RunOf(const std::string& script) {
    ScriptRun run;
    run.scriptPath = script;
    run.arguments = {ArchiveFolder() + "/",
                     "Main Index.ksarchive",
                     "KSCatalog.txt",
                     "files.example.org",
                     "backup",
                     "",
                     "",
                     "/in/"};
    run.password = "pass word 1";
    run.workingFolder = ArchiveFolder();
    run.logPath = ScriptLogPath();
    run.timeLimitSeconds = 60;
    run.indexerLog = mIndexer->mLog;
    return run;
  }

  Statuses Reports() {
    std::lock_guard<std::mutex> lock(mLock);
    return mReports;
  }
  // Runs the script to its outcome; the reports it gave.
  Statuses RunToOutcome(ScriptRun run) {
    // Counted before the run is handed over, so that the last report of an earlier run is not
    // taken for this one's outcome.
    const size_t before = Reports().size();
    mRunner->Run(std::move(run));
    EXPECT_TRUE(WaitUntil([&] {
      // One copy serves both conditions, because a report may arrive between two calls of
      // Reports().
      const Statuses reports = Reports();
      return reports.size() > before && reports.back().status >= ScriptRunner::kDone;
    }));
    const Statuses reports = Reports();
    return Statuses(reports.begin() + std::ptrdiff_t(before), reports.end());
  }

  std::mutex mLock;
  Statuses mReports;
};

const Statuses kDone = {{1, 0}, {2, 0}};
const Statuses kFailed = {{1, 0}, {3, 3}};

TEST_F(ScriptRunnerTest, TheScriptGetsNineWordsThePasswordOnItsInputAndACleanEnvironment) {
  ScopedEnvironment environment;
  // Set in the test's own process, so it would show up in a script that inherited the environment.
  environment.Set("KS_ARCHIVE_TEST_INHERITED", "leaked");
  const std::string record = mTemp / "record";
  // "$#" does not count $0, hence the one added. The braces send everything to one record, with
  // the environment last because its lines vary.
  const std::string script =
      Script("recorder.sh",
             "#!/bin/sh\n"
             "{ echo \"words=$(($# + 1))\"; echo \"0=$0\"; i=1\n"
             "  for word in \"$@\"; do echo \"$i=$word\"; i=$((i + 1)); done\n"
             "  read -r line; echo \"stdin=$line\"\n"
             "  echo \"pwd=$(pwd)\"; env | sort; } > '" +
                 record + "'\n");
  EXPECT_EQ(RunToOutcome(RunOf(script)), kDone);
  const std::string text = ReadText(record);
  const std::string expected = "words=9\n0=" + script + "\n1=" + ArchiveFolder() +
                               "/\n2=Main Index.ksarchive\n3=KSCatalog.txt\n"
                               "4=files.example.org\n5=backup\n6=\n7=\n8=/in/\n"
                               "stdin=pass word 1\npwd=" +
                               ArchiveFolder() + "\n";
  EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
  EXPECT_EQ(text.find("KS_ARCHIVE_TEST_INHERITED"), std::string::npos) << text;
  // The shell adds PWD (and may add OLDPWD, SHLVL); nothing else comes from outside.
  std::istringstream lines(text.substr(expected.size()));
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find('='));
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "USER" || name == "LANG" ||
                name == "PWD" || name == "OLDPWD" || name == "SHLVL")
        << line;
  }
  // The leading line break ties each name to the start of a line, so a longer name that ends in
  // PATH does not count.
  for (const char* name : {"\nPATH=", "\nHOME=", "\nUSER=", "\nLANG="}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
}

TEST_F(ScriptRunnerTest, EachKindOfScriptGetsItsOutcomeAndItsBlock) {
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    mode_t mode;
    Statuses reports;
    std::string block;  // between the opening two lines and the closing two; "-": no block
  };
  // A run fails on output to standard error even with exit status 0, and that output is marked
  // "### ". Carriage returns are dropped and an unfinished last line is closed, so "two\r\nlines"
  // gives two whole lines. The split case prints "pass word 1, pass word 1" in three writes whose
  // borders fall inside the password: masking each write alone would let it through. A script that
  // is refused gives the same reports as one that fails, but leaves no block.
  const std::vector<Case> cases = {
      {"exit 0", "ok.sh", "#!/bin/sh\necho uploaded\nprintf 'two\\r\\nlines'\n", 0755, kDone,
       "uploaded\ntwo\nlines\n"},
      {"nothing printed", "quiet.sh", "#!/bin/sh\nexit 0\n", 0755, kDone, ""},
      {"standard error", "err.sh", "#!/bin/sh\necho done >&2\n", 0755, kFailed, "### done\n"},
      {"an exit status", "fail.sh", "#!/bin/sh\necho trying\nexit 3\n", 0755, kFailed, "trying\n"},
      {"the password printed", "echo.sh", "#!/bin/sh\nread -r p\necho \"got $p!\"\n", 0755, kDone,
       "got ***!\n"},
      {"the password printed in two writes", "split.sh",
       "#!/bin/sh\nprintf 'pass w'\nsleep 0.3\nprintf 'ord 1, pass w'\nsleep 0.3\necho 'ord 1'\n",
       0755, kDone, "***, ***\n"},
      {"an interpreter with an argument", "env.sh", "#!/usr/bin/env sh\necho hi\n", 0755, kFailed,
       "-"},
      {"a blank before the interpreter", "blank.sh", "#! /bin/sh\necho hi\n", 0755, kFailed, "-"},
      {"an AppleScript", "upload.scpt", "display dialog \"hi\"\n", 0755, kFailed, "-"},
      {"group-writable", "shared.sh", "#!/bin/sh\necho hi\n", 0775, kFailed, "-"},
      {"writable by others", "open.sh", "#!/bin/sh\necho hi\n", 0757, kFailed, "-"},
  };
  const std::string opening(71, '>');
  const std::string closing(71, '<');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ScriptLogPath());
    // The indexer's log grows over all cases, so the search below starts where this case began.
    const size_t logMark = LogText().size();
    EXPECT_EQ(RunToOutcome(RunOf(Script(c.file, c.text, c.mode))), c.reports);
    const std::string log = ReadText(ScriptLogPath());
    if (c.block == "-") {
      EXPECT_EQ(log, "");
      // Why it did not run is in the indexer's log.
      EXPECT_NE(
          LogText().find("The archive script " + ScriptFolder() + "/" + c.file + " is not run: ",
                         logMark),
          std::string::npos)
          << LogText();
      continue;
    }
    // ">>>", a time, what the script printed, a time, "<<<".
    std::vector<std::string> lines;
    std::istringstream split(log);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    // A script that prints nothing leaves exactly four lines; with fewer, the indexing below would
    // go wrong.
    ASSERT_GE(lines.size(), 4u) << log;
    EXPECT_EQ(lines.front(), opening);
    EXPECT_EQ(lines.back(), closing);
    EXPECT_NE(LocalOrUtcSeconds(lines[1]), -1) << lines[1];
    EXPECT_NE(LocalOrUtcSeconds(lines[lines.size() - 2]), -1) << lines[lines.size() - 2];
    std::string inside;
    // Adding 2 to i avoids subtracting from an unsigned size. With 7 lines, i runs over 2, 3 and
    // 4.
    for (size_t i = 2; i + 2 < lines.size(); ++i) inside += lines[i] + "\n";
    EXPECT_EQ(inside, c.block);
    EXPECT_EQ(log.find("pass word 1"), std::string::npos);
  }
}

TEST_F(ScriptRunnerTest, PastItsTimeLimitTheWholeGroupIsStopped) {
  const std::string group = mTemp / "group";
  // The script records its own process number, which is also its group's. The sleep in the
  // background shows whether the stop reaches children, not just the shell.
  ScriptRun run = RunOf(Script(
      "slow.sh", "#!/bin/sh\necho $$ > '" + group + "'\nsleep 30 &\nsleep 30\necho never\n"));
  run.timeLimitSeconds = 2;
  const int64_t start = CDateTime::MonotonicMicroseconds();
  EXPECT_EQ(RunToOutcome(std::move(run)), kFailed);
  const int64_t took = CDateTime::MonotonicMicroseconds() - start;
  EXPECT_GE(took, 2000000);
  EXPECT_LT(took, 9000000);  // SIGTERM sufficed: no 10 s until SIGKILL
  const std::string pgid = ReadText(group).substr(0, ReadText(group).find('\n'));
  // An empty group would match no process, and the check below would pass without proving
  // anything.
  ASSERT_FALSE(pgid.empty());
  EXPECT_FALSE(GroupAlive(pgid));
  const std::string log = ReadText(ScriptLogPath());
  EXPECT_NE(log.find("\n### The script ran past its time limit of 2 s and is stopped\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("never"), std::string::npos);
  // The closing line is written for a stopped script too: 71 signs and a line break make the 72
  // characters.
  EXPECT_EQ(log.substr(log.size() - 72), std::string(71, '<') + "\n");
}

TEST_F(ScriptRunnerTest, TheIndexerStoppingStopsTheScript) {
  const std::string group = mTemp / "group";
  mRunner->Run(
      RunOf(Script("long.sh", "#!/bin/sh\necho $$ > '" + group + "'\necho started\nsleep 30\n")));
  // The script writes its group before it prints "started", so once the log shows that word the
  // group file can be read. It also shows that output reaches the log while the script still runs.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadText(ScriptLogPath()).find("started") != std::string::npos; }));
  const std::string pgid = ReadText(group).substr(0, ReadText(group).find('\n'));
  const int64_t start = CDateTime::MonotonicMicroseconds();
  mRunner->Stop();
  // Once the serving thread has ended, no further report or log line can come from it, so the
  // checks below need no waiting.
  mServing.join();
  EXPECT_LT(CDateTime::MonotonicMicroseconds() - start, 5000000);
  EXPECT_FALSE(GroupAlive(pgid));
  EXPECT_EQ(Reports(), kFailed);
  const std::string log = ReadText(ScriptLogPath());
  EXPECT_NE(log.find("started\n### The indexer stops, and so does the script\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.substr(log.size() - 72), std::string(71, '<') + "\n");
  // Runs handed over after the stop are dropped.
  mRunner->Run(RunOf(Script("late.sh", "#!/bin/sh\necho late\n")));
  mRunner.reset();
  // Neither the late run nor the runner's destruction added a report.
  EXPECT_EQ(Reports(), kFailed);
}

TEST_F(ScriptRunnerTest, TheLogIsCappedLikeTheOtherLogs) {
  // 10 MB of output in lines of 17 bytes, then a last line.
  const std::string script = Script(
      "loud.sh", "#!/bin/sh\nyes 0123456789abcdef | head -c 10000000\necho 'the last line'\n");
  // Reaching the cap does not make the run fail. When head leaves, yes has to die quietly of
  // SIGPIPE: a complaint on standard error would turn the outcome into a failure.
  EXPECT_EQ(RunToOutcome(RunOf(script)), kDone);
  // The upper bound is 8 * 1024 * 1024 bytes, below the 10,000,000 printed, so something had to
  // go. The lower bound shows that the log was not simply emptied.
  const uint64_t size = KsFileSize(ScriptLogPath());
  EXPECT_LE(size, uint64_t(8388608));
  EXPECT_GT(size, uint64_t(1000000));
  const std::string log = ReadText(ScriptLogPath());
  // 10,000,000 is 588,235 lines and 5 bytes.
  EXPECT_NE(log.find("0123456789abcdef\n01234the last line\n"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 72), std::string(71, '<') + "\n");
}

}  // namespace
}  // namespace archive_test
