// Starting programs, collecting them when they end, stopping them, and telling which
// program a process identifier belongs to.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/ProcessServices.h"
#include "runtime/ProcessStatus.h"
#include "support/UnprivilegedUser.h"
#include "support/WaitUntil.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string StatusField(int32_t pid, const std::string& field) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      const size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// Ends a child the test started and collects it, whatever the test left behind.
class ChildGuard {
 public:
  explicit ChildGuard(int32_t pid) : mPid(pid) {}
  ~ChildGuard() {
    if (mPid <= 0) return;
    KsTerminateProcess(mPid, true);
    WaitUntil([this] { return KsReapChild(mPid); });
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  int32_t Pid() const { return mPid; }

 private:
  int32_t mPid;
};

TEST(ProcessServicesTest, AStartedProgramGetsItsArgumentsAndTheEnvironment) {
  ScopedTempDir folder;
  ScopedEnvironment environment;
  environment.Set("KS_PROCESS_TEST_VALUE", "from the parent");
  const std::string script = folder / "report";
  WriteScript(script,
              "printf '%s|' \"$@\" > \"$1.args\"\n"
              "printf '%s' \"$KS_PROCESS_TEST_VALUE\" > \"$1.env\"\n");
  const std::string out = folder / "out";
  const int32_t pid = KsStartProcess(script, {out, "two words", ""}, false);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return KsReapChild(pid); }));
  EXPECT_EQ(ReadText(out + ".args"), out + "|two words||");
  EXPECT_EQ(ReadText(out + ".env"), "from the parent");
}

TEST(ProcessServicesTest, WhatCannotRunIsNotStarted) {
  ScopedTempDir folder;
  const std::string plain = folder / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);
  struct Row {
    const char* what;
    std::string path;
  };
  const Row rows[] = {
      {"missing", folder / "nothing-here"},
      {"not executable", plain},
      {"a folder", folder.Path()},
      {"relative", "sh"},
      {"empty", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(KsStartProcess(row.path, {}, true), 0);
  }
}

TEST(ProcessServicesTest, AChildStartsWithoutTheParentsDescriptorsAndSignalSettings) {
  // A descriptor opened without close-on-exec, as a library might.
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  // A server that serves SIGTERM on a thread blocks it; the parent ignores SIGHUP.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigset_t previousMask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &terminate, &previousMask), 0);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousHangUp = {};
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &previousHangUp), 0);

  const int32_t pid = KsStartProcess("/bin/sleep", {"30"}, false);

  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGHUP, &previousHangUp, nullptr);
  ::close(inherited);
  ASSERT_GT(pid, 0);
  ChildGuard child(pid);

  const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(inherited);
  EXPECT_FALSE(std::filesystem::exists(fd)) << "the child holds the parent's descriptor";
  // Bit n - 1 of each mask stands for signal n. (The C library keeps its own internal
  // signals ignored in every child; those are not ours to check.)
  const auto has = [pid](const char* field, int signal) {
    return (std::stoull(StatusField(pid, field), nullptr, 16) >> (signal - 1)) & 1;
  };
  EXPECT_FALSE(has("SigBlk", SIGTERM)) << "SIGTERM still blocked";
  EXPECT_FALSE(has("SigIgn", SIGHUP)) << "SIGHUP still ignored";
  // And so the child ends on the plain request to end.
  ASSERT_TRUE(KsTerminateProcess(pid, false));
  EXPECT_TRUE(WaitUntil([&] { return KsReapChild(pid); }));
}

TEST(ProcessServicesTest, AChildIsReapedOnceItEndsAndNeverBefore) {
  ScopedTempDir folder;
  const std::string release = folder / "release";
  const std::string script = folder / "wait-for-release";
  WriteScript(script, "while [ ! -e \"$1\" ]; do sleep 0.02; done\n");
  const int32_t pid = KsStartProcess(script, {release}, false);
  ASSERT_GT(pid, 0);
  ChildGuard child(pid);
  EXPECT_FALSE(KsReapChild(pid)) << "still running";
  EXPECT_TRUE(KsProcessIsRunning(pid));

  std::ofstream(release) << "go";
  ASSERT_TRUE(WaitUntil([&] { return !KsProcessIsRunning(pid); })) << "the child did not end";
  // Ended but not collected: a zombie still holds the identifier.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_TRUE(KsReapChild(pid));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "left a zombie";
  EXPECT_TRUE(KsReapChild(pid)) << "nothing left to wait for";
}

TEST(ProcessServicesTest, IdentifiersOfGroupsAreNeitherReapedNorSignalled) {
  for (const int32_t pid : {0, -1, -2}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(KsReapChild(pid));
    EXPECT_FALSE(KsTerminateProcess(pid, false));
    EXPECT_FALSE(KsTerminateProcess(pid, true));
  }
}

TEST(ProcessServicesTest, AProgramThatIgnoresTheRequestToEndIsKilled) {
  ScopedTempDir folder;
  const std::string ready = folder / "ready";
  const std::string script = folder / "stubborn";
  WriteScript(script, "trap '' TERM\n: > \"$1\"\nwhile :; do sleep 0.05; done\n");
  const int32_t pid = KsStartProcess(script, {ready}, false);
  ASSERT_GT(pid, 0);
  ChildGuard child(pid);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }));
  ASSERT_TRUE(KsTerminateProcess(pid, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(KsReapChild(pid)) << "it ignores SIGTERM";
  ASSERT_TRUE(KsTerminateProcess(pid, true));
  EXPECT_TRUE(WaitUntil([&] { return KsReapChild(pid); }));
}

TEST(ProcessServicesTest, ChildProcessesCollectOnlyTheirOwnEndedChildren) {
  KsChildProcesses children;
  const int32_t ending = children.Start("/bin/true", {}, false);
  const int32_t running = children.Start("/bin/sleep", {"30"}, false);
  ChildGuard runningGuard(running);
  // A child of this process that some other part started and collects itself.
  const int32_t foreign = KsStartProcess("/bin/true", {}, false);
  ChildGuard foreignGuard(foreign);
  ASSERT_GT(ending, 0);
  ASSERT_GT(running, 0);
  ASSERT_GT(foreign, 0);
  EXPECT_EQ(children.Start("/no/such/program", {}, false), 0);
  EXPECT_EQ(children.Count(), 2u);

  const auto zombie = [](int32_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid)) && !KsProcessIsRunning(pid);
  };
  ASSERT_TRUE(WaitUntil([&] { return zombie(ending) && zombie(foreign); }));
  children.ReapEnded();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(ending))) << "left a zombie";
  EXPECT_TRUE(zombie(foreign)) << "collected a child that is not its own";
  EXPECT_EQ(children.Count(), 1u);

  EXPECT_TRUE(children.HasEnded(ending));
  EXPECT_FALSE(children.Signal(ending, true)) << "signalled a collected child";
  EXPECT_TRUE(children.HasEnded(foreign)) << "an untracked identifier";
  EXPECT_FALSE(children.HasEnded(running));
  ASSERT_TRUE(children.Signal(running, true));
  EXPECT_TRUE(WaitUntil([&] { return children.HasEnded(running); }));
  EXPECT_EQ(children.Count(), 0u);
}

TEST(ProcessStatusTest, AProcessIsToldByTheProgramItRuns) {
  ScopedTempDir folder;
  const std::string longName = "KSServerFileIndexer";  // longer than the kernel's 15 bytes
  // A copy of a program under the long name, and a script of that name.
  const std::string copy = folder / longName;
  std::filesystem::copy_file("/bin/sleep", copy);
  ::chmod(copy.c_str(), 0755);
  const std::string scriptFolder = folder / "scripts";
  std::filesystem::create_directory(scriptFolder);
  const std::string script = scriptFolder + "/" + longName;
  WriteScript(script, "while :; do sleep 0.05; done\n");
  // Only the first 15 bytes of this name reach the kernel's process name.
  const std::string sameStart = folder / (longName + "X");
  std::filesystem::copy_file("/bin/sleep", sameStart);
  ::chmod(sameStart.c_str(), 0755);

  ChildGuard copied(KsStartProcess(copy, {"30"}, false));
  ChildGuard scripted(KsStartProcess(script, {}, false));
  ChildGuard longer(KsStartProcess(sameStart, {"30"}, false));
  // A program that merely carries the name in an argument: it follows an empty file of
  // that name, so it runs until it is stopped.
  const std::string argumentFolder = folder / "arguments";
  std::filesystem::create_directory(argumentFolder);
  const std::string argumentFile = argumentFolder + "/" + longName;
  std::ofstream{argumentFile};
  ChildGuard argument(KsStartProcess("/usr/bin/tail", {"-f", argumentFile}, false));
  for (const ChildGuard* child : {&copied, &scripted, &longer, &argument}) {
    ASSERT_GT(child->Pid(), 0);
  }
  // A script's process takes its name from the script once the interpreter runs it.
  ASSERT_TRUE(WaitUntil([&] {
    return ReadText("/proc/" + std::to_string(scripted.Pid()) + "/comm") == "KSServerFileInd\n";
  }));

  struct Row {
    const char* what;
    int32_t pid;
    std::string name;
    bool has;
  };
  const Row rows[] = {
      {"a program under the name", copied.Pid(), longName, true},
      {"a script under the name", scripted.Pid(), longName, true},
      {"the same program asked by another name", copied.Pid(), "sleep", false},
      {"a longer name with the same first 15 bytes", longer.Pid(), longName, false},
      {"the name only as an argument", argument.Pid(), longName, false},
      {"the argument's program itself", argument.Pid(), "tail", true},
      {"this test", int32_t(::getpid()), longName, false},
      {"an empty name", copied.Pid(), "", false},
      {"a name with a folder", copied.Pid(), copy, false},
      {"no process", 0, longName, false},
      {"a process group", -1, longName, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(KsProcessHasProgramName(row.pid, row.name), row.has);
  }
}

TEST(ProcessStatusTest, AnEndedProcessHasNoProgram) {
  const int32_t pid = KsStartProcess("/bin/true", {}, false);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return KsReapChild(pid); }));
  EXPECT_FALSE(KsProcessHasProgramName(pid, "true"));
}

}  // namespace

namespace {

TEST(ProcessStatusTest, AProcessOfAnotherUserIsNeverTakenForOneOfOurs) {
  if (!test_support::RunningAsRoot()) {
    // Process 1 belongs to the superuser; whatever it is called, it is not ours.
    const std::string comm = ReadText("/proc/1/comm");
    ASSERT_FALSE(comm.empty());
    EXPECT_FALSE(KsProcessHasProgramName(1, comm.substr(0, comm.find('\n'))));
    return;
  }
  // Every process of the superuser's is its own: the other user's process is started.
  ChildGuard other(test_support::StartProgramAsNobody("/bin/sleep", {"30"}));
  ASSERT_GT(other.Pid(), 0);
  const std::string comm = "/proc/" + std::to_string(other.Pid()) + "/comm";
  ASSERT_TRUE(WaitUntil([&] { return ReadText(comm) == "sleep\n"; })) << "sleep did not run";
  ASSERT_EQ(StatusField(other.Pid(), "Uid").substr(0, 5), "65534");
  EXPECT_FALSE(KsProcessHasProgramName(other.Pid(), "sleep"));
}

}  // namespace
