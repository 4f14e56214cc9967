// Tasks: programs run in a group of their own with only the environment, descriptors and
// input they are given, their output read as it comes and their end seen through the same
// wait; and the check of who else could change a program before it is run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CDateTime.h"
#include "runtime/TaskServices.h"
#include "support/UnprivilegedUser.h"
#include "support/WaitUntil.h"

namespace {

// A file that is missing or cannot be opened gives an empty string, just like one with nothing in
// it, so a test can poll a path until a task has written there.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

KsTaskSetup Shell(const std::string& command) {
  KsTaskSetup setup;
  setup.program = "/bin/sh";
  setup.arguments = {"-c", command};
  setup.environment = {"PATH=/usr/bin:/bin"};
  return setup;
}

// Waits for the task's end, gathering what it printed.
void RunToEnd(KsTaskWaiter& waiter, KsTask& task, std::string& output, std::string& error) {
  // The deadline bounds the loop, so a task that hangs leaves Ended() false for the caller to
  // assert instead of stalling the test. A single wait lasts at most a second (1000000
  // microseconds) before the deadline is looked at again.
  const int64_t end = CDateTime::MonotonicMicroseconds() + int64_t(kWaitSeconds) * 1000000;
  while (!task.Ended() && CDateTime::MonotonicMicroseconds() < end) {
    waiter.Wait({&task}, 1000000);
    output += task.TakeOutput();
    error += task.TakeErrorOutput();
  }
  // Output may still be pending when the loop ends, so one more poll and take gathers it.
  task.Poll();
  output += task.TakeOutput();
  error += task.TakeErrorOutput();
}

TEST(TaskServicesTest, ATaskGetsItsInputEnvironmentFolderAndNothingElse) {
  ScopedTempDir temp;
  ScopedEnvironment environment;
  environment.Set("KS_TASK_TEST_INHERITED", "leaked");
  // The script reports on itself. The first read takes the one input line, the second must meet
  // the end of input, and field 5 of /proc/$$/stat is the process group of the shell. The lone
  // "oops" goes to stderr to show that the two outputs are kept apart.
  KsTaskSetup setup = Shell(
      "read line; echo \"in=$line\"; read more || echo 'input ended'; env | sort; pwd; "
      "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; echo oops >&2; "
      "echo \"group=$(cut -d' ' -f5 /proc/$$/stat) self=$$\"");
  setup.environment = {"PATH=/usr/bin:/bin", "HOME=/nowhere", "USER=someone", "LANG=C.UTF-8"};
  setup.workingFolder = temp.Path();
  setup.input = "first line\n";
  KsTaskWaiter waiter;
  KsTask task(setup);
  std::string output, error;
  RunToEnd(waiter, task, output, error);
  ASSERT_TRUE(task.Ended());
  EXPECT_EQ(task.ExitStatus(), 0);
  EXPECT_EQ(error, "oops\n");
  std::istringstream lines(output);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_GE(got.size(), 2u) << output;
  EXPECT_EQ(got[0], "in=first line");
  EXPECT_EQ(got[1], "input ended");
  EXPECT_EQ(output.find("KS_TASK_TEST_INHERITED"), std::string::npos) << output;
  for (const char* variable :
       {"HOME=/nowhere", "USER=someone", "LANG=C.UTF-8", "PATH=/usr/bin:/bin"}) {
    // The line breaks on both sides make this match a whole line, so a longer value or a name that
    // merely ends alike does not pass.
    EXPECT_NE(output.find(std::string("\n") + variable + "\n"), std::string::npos) << variable;
  }
  EXPECT_NE(output.find("\n" + temp.Path() + "\n"), std::string::npos) << output;
  // The shell's own descriptors, and the one ls opens to list them.
  EXPECT_NE(output.find("\n0 1 2 3 \n"), std::string::npos) << output;
  // Group and process number are equal only when the shell leads a group of its own, and
  // ProcessID() must name that same process.
  const std::string own = "group=" + std::to_string(task.ProcessID()) +
                          " self=" + std::to_string(task.ProcessID()) + "\n";
  EXPECT_NE(output.find(own), std::string::npos) << output;
}

TEST(TaskServicesTest, TheEndAndTheExitStatusWakeTheWait) {
  struct Case {
    const char* command;
    int32_t status;
  };
  // A task ended by a signal reports 128 plus the signal number, as shells do: SIGTERM is 15, so
  // the last case expects 143.
  const Case cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    KsTaskWaiter waiter;
    KsTask task(Shell(c.command));
    const int64_t start = CDateTime::MonotonicMicroseconds();
    // One wait without a bound: the end alone must end it.
    while (!task.Ended()) waiter.Wait({&task}, -1);
    EXPECT_LT(CDateTime::MonotonicMicroseconds() - start, int64_t(kWaitSeconds) * 1000000);
    EXPECT_EQ(task.ExitStatus(), c.status);
  }
}

TEST(TaskServicesTest, WakeEndsAWaitFromAnotherThread) {
  KsTaskWaiter waiter;
  KsTask task(Shell("sleep 30"));
  std::thread other([&] {
    // The pause lets the main thread get into its wait first. The task prints nothing and sleeps
    // on, so the wake is what should end that wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waiter.Wake();
  });
  EXPECT_TRUE(waiter.Wait({&task}, int64_t(kWaitSeconds) * 1000000));
  other.join();
  // Wait returned true although the task still runs: true means woken, not ended. The false below
  // is a wait of 10 ms that ran out.
  EXPECT_FALSE(task.Ended());
  // A second wait is not woken by the same call.
  EXPECT_FALSE(waiter.Wait({&task}, 10000));
}

TEST(TaskServicesTest, TheGroupIsSignalledWholeAndAnUnendedTaskIsKilledWithIt) {
  ScopedTempDir temp;
  const std::string pidFile = temp / "child";
  int32_t child = 0;
  {
    KsTaskWaiter waiter;
    // The background child ignores SIGTERM; only SIGKILL ends it.
    auto task = std::make_unique<KsTask>(
        Shell("(trap '' TERM; sleep 30) & echo $! > " + pidFile + "; wait"));
    // The shell creates the file before echo writes to it, so the test waits for text and not for
    // the file to exist; std::stoi would throw on an empty string.
    ASSERT_TRUE(WaitUntil([&] { return !ReadText(pidFile).empty(); }));
    child = std::stoi(ReadText(pidFile));
    EXPECT_TRUE(task->GroupAlive());
    // False sends SIGTERM and true sends SIGKILL. The shell dies of the first, while the subshell
    // and its sleep, which inherits the ignored signal, live on.
    EXPECT_TRUE(task->SignalGroup(false));
    while (!task->Ended()) waiter.Wait({task.get()}, 1000000);
    EXPECT_EQ(task->ExitStatus(), 128 + SIGTERM);
    EXPECT_TRUE(task->GroupAlive());  // the child is still there
    // Signal 0 delivers nothing; it only asks whether the process exists.
    EXPECT_EQ(::kill(child, 0), 0);
    EXPECT_TRUE(task->SignalGroup(true));
    // Killed processes stay in their group until they are reaped, so the group may outlast the
    // signal for a moment.
    EXPECT_TRUE(WaitUntil([&] { return !task->GroupAlive(); }));
    EXPECT_FALSE(task->SignalGroup(true));  // a group found gone is never signalled again
  }
  // And one dropped while it runs takes its group with it.
  const std::string second = temp / "second";
  {
    // No waiter and no signal here: the task's destructor at the end of the block is what has to
    // end the shell and its sleep.
    auto task = std::make_unique<KsTask>(Shell("sleep 30 & echo $! > " + second + "; wait"));
    ASSERT_TRUE(WaitUntil([&] { return !ReadText(second).empty(); }));
    child = std::stoi(ReadText(second));
  }
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    // A missing stat file means the child is gone. State Z counts too, because an orphan that has
    // died stays a zombie until its new parent reaps it.
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
  }));
}

TEST(TaskServicesTest, TasksThatCannotStartAreRefused) {
  ScopedTempDir temp;
  // Returns the code of the first failure and puts the system's error number in the second
  // argument. When the constructor does not throw the result is 0, which fails the comparison with
  // the expected code.
  auto what = [](const KsTaskSetup& setup, int32_t& error) {
    try {
      KsTask task(setup);
    } catch (const HierarchicalException& failure) {
      error = failure.First().error;
      return failure.First().what;
    }
    return 0;
  };
  int32_t error = 0;
  KsTaskSetup missing = Shell("true");
  missing.program = temp / "missing";
  EXPECT_EQ(what(missing, error), task_error::kStart);
  EXPECT_EQ(error, ENOENT);
  KsTaskSetup relative = Shell("true");
  // A bare name is refused although PATH in the setup would lead to it: the program is not
  // searched for.
  relative.program = "sh";
  EXPECT_EQ(what(relative, error), task_error::kStart);
  KsTaskSetup folder = Shell("true");
  folder.workingFolder = temp / "no folder";
  EXPECT_EQ(what(folder, error), task_error::kStart);
  EXPECT_EQ(error, ENOENT);
  KsTaskSetup input = Shell("true");
  // 16 << 20 is 16777216 bytes, refused when the task is built and not cut to a shorter input.
  input.input.assign(size_t(16) << 20, 'x');
  EXPECT_EQ(what(input, error), task_error::kInputTooLong);
}

TEST(TaskServicesTest, WhoElseCouldChangeAFile) {
  ScopedTempDir temp;
  const std::string trusted = temp / "trusted";
  const std::string open = temp / "open";
  const std::string sticky = temp / "sticky";
  for (const auto& [folder, mode] : {std::pair{trusted, 0755}, {open, 0777}, {sticky, 01777}}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The umask takes bits from the mode given to mkdir, for example 0777 becomes 0755 under 022.
    // chmod is not subject to it, so the folders get exactly the modes of the table.
    ASSERT_EQ(::chmod(folder.c_str(), mode_t(mode)), 0);
  }
  auto file = [](const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  };
  struct Case {
    const char* name;
    std::string path;
    std::string expected;  // what the reason begins with; empty: none
  };
  const std::string script = file(trusted + "/script", 0755);
  // The entries are evaluated in order and create their files as they go, so everything exists
  // before the loop below runs. In the sticky folder others may add files but not rename or remove
  // this one, hence no reason is expected.
  const std::vector<Case> cases = {
      {"an owner-only file in an owner-only folder", script, ""},
      {"group-writable", file(trusted + "/group", 0775), trusted + "/group may be written"},
      {"writable by others", file(trusted + "/others", 0757), trusted + "/others may be written"},
      {"in a folder others may write", file(open + "/script", 0755), open + " may be written"},
      {"in a sticky folder", file(sticky + "/script", 0755), ""},
      {"a link to it in a folder others may write",
       [&] {
         // The script itself would pass, but whoever can write the folder can point the link
         // elsewhere. The folder holding the link therefore counts.
         std::filesystem::create_symlink(script, open + "/link");
         return open + "/link";
       }(),
       open + " may be written"},
      {"a link in a trusted folder to a file in an open one",
       [&] {
         // The reverse case: the link is out of reach, but its target lies in the folder others
         // may write, so the target's path counts as well.
         std::filesystem::create_symlink(open + "/script", trusted + "/link");
         return trusted + "/link";
       }(),
       open + " may be written"},
      {"a folder", trusted, trusted + " is not a regular file"},
      {"missing", trusted + "/missing", trusted + "/missing cannot be examined"},
      {"relative", "script", "not an absolute path"},
      {"the system's shell", "/bin/sh", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = KsWhyOthersCouldChange(c.path);
    if (c.expected.empty()) {
      EXPECT_EQ(why, "");
    } else {
      // rfind from position 0 finds the text only at the very start, so the reason may go on after
      // the expected words.
      EXPECT_EQ(why.rfind(c.expected, 0), 0u) << why;
    }
  }
  // Only root can give a file away with chown, so other users skip this case.
  if (test_support::RunningAsRoot()) {
    // Root may hand a file to another user, who could then rewrite it.
    const std::string given = file(trusted + "/given", 0755);
    ASSERT_EQ(::chown(given.c_str(), test_support::kNobodyUser, test_support::kNobodyGroup), 0);
    EXPECT_EQ(KsWhyOthersCouldChange(given).rfind(given + " belongs to someone else", 0), 0u);
  }
}

TEST(TaskServicesTest, TheEnvironmentOfATask) {
  ScopedTempDir temp;
  ScopedEnvironment environment;
  environment.Set("HOME", temp.Path());
  environment.Set("PATH", "/opt/tools:/usr/bin");
  environment.Set("LANG", "de_DE.UTF-8");
  environment.Set("KS_TASK_TEST_INHERITED", "leaked");
  std::vector<std::string> variables = KsTaskEnvironment();
  // Four variables in a fixed order, so the inherited one set above cannot be among them.
  ASSERT_EQ(variables.size(), 4u);
  EXPECT_EQ(variables[0], "PATH=/opt/tools:/usr/bin");
  EXPECT_EQ(variables[1], "HOME=" + temp.Path());
  EXPECT_EQ(variables[2].rfind("USER=", 0), 0u);
  // The user's name depends on the machine. "USER=" has five characters, so a longer string means
  // the name is not empty.
  EXPECT_GT(variables[2].size(), 5u);
  EXPECT_EQ(variables[3], "LANG=de_DE.UTF-8");
  environment.Unset("PATH");
  environment.Unset("LANG");
  variables = KsTaskEnvironment();
  // With PATH and LANG unset, their places in the list stay and hold defaults.
  EXPECT_EQ(variables[0], "PATH=/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(variables[3], "LANG=C.UTF-8");
}

}  // namespace
