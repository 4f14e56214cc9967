// The tool runner with real programs: what a tool prints, how it ends, and the bounds on
// its time and output.
#include "runtime/ToolRunner.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ToolRunnerTest, AToolRunsWithFixedArgumentsAndACleanEnvironment) {
  KsSystemToolRunner runner;
  // No shell: the argument reaches the program as one word, metacharacters and all.
  KsToolOutput echo = runner.Run("/bin/echo", {"a b; $HOME `x`"});
  EXPECT_TRUE(echo.Succeeded());
  EXPECT_EQ(echo.output, "a b; $HOME `x`\n");

  // Nothing of the caller's environment but the fixed variables.
  setenv("KS_TOOL_RUNNER_SECRET", "leak", 1);
  const KsToolOutput environment = runner.Run("/usr/bin/env", {});
  unsetenv("KS_TOOL_RUNNER_SECRET");
  EXPECT_EQ(environment.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\nLC_ALL=C\n");

  const KsToolOutput failing = runner.Run("/bin/sh", {"-c", "echo half; exit 3"});
  EXPECT_TRUE(failing.ran);
  EXPECT_FALSE(failing.Succeeded());
  EXPECT_EQ(failing.status, 3);
  EXPECT_EQ(failing.output, "half\n");

  for (const char* missing : {"/no/such/tool", "relative/tool", ""}) {
    SCOPED_TRACE(missing);
    const KsToolOutput none = runner.Run(missing, {});
    EXPECT_FALSE(none.ran);
    EXPECT_TRUE(none.output.empty());
  }
}

TEST(ToolRunnerTest, AToolPastItsLimitIsStoppedWithWhatItStarted) {
  KsSystemToolRunner runner(0.5);
  struct Row {
    const char* label;
    std::vector<std::string> arguments;  // of /bin/sh
  };
  const Row rows[] = {
      {"a tool that hangs", {"-c", "echo early; exec sleep 30"}},
      // The output closed, the tool still there: the limit holds all the same.
      {"a tool that closes its output and hangs", {"-c", "exec >/dev/null; sleep 30"}},
      // A child holding the output open is ended with the tool's group.
      {"a tool whose child keeps the output", {"-c", "sleep 30 & echo early; wait"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto start = std::chrono::steady_clock::now();
    const KsToolOutput output = runner.Run("/bin/sh", row.arguments);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(output.ran);
    EXPECT_TRUE(output.timedOut);
    EXPECT_FALSE(output.Succeeded());
    EXPECT_LT(seconds, 5.0);
  }
}

TEST(ToolRunnerTest, OutputBeyondTheLimitIsCutAndTheToolStillEnds) {
  KsSystemToolRunner runner(10.0, 1000);
  const KsToolOutput output =
      runner.Run("/bin/sh", {"-c", "head -c 100000 /dev/zero; echo done >&2"});
  EXPECT_TRUE(output.Succeeded());
  EXPECT_TRUE(output.truncated);
  EXPECT_EQ(output.output.size(), 1000u);
}

}  // namespace
