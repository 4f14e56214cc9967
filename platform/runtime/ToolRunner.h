// Running a system tool for one answer: fixed arguments, no shell, and bounds on time and
// output, so that a tool that hangs or floods cannot hold up or swamp the caller.
//
// Threads: a KsSystemToolRunner may be used by any number of threads at once; it keeps no
// state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What one run of a tool gave.
struct KsToolOutput {
  bool ran = false;        // the program was started
  bool timedOut = false;   // it was stopped at the time limit
  bool truncated = false;  // it wrote more than the limit; output holds the first part
  int status = -1;         // its exit status when it ended by itself, else -1
  std::string output;      // what it wrote to its standard output
  // Ran, ended by itself in time with status 0.
  bool Succeeded() const { return ran && !timedOut && status == 0; }
};

// The seam between the code that reads a tool's answer and the running itself: tests give
// their own answers, the daemon runs the real tools.
class KsToolRunner {
 public:
  virtual ~KsToolRunner() = default;
  // program is an absolute path; arguments follow the program's own name.
  virtual KsToolOutput Run(const std::string& program,
                           const std::vector<std::string>& arguments) = 0;
};

// Runs the tool as a child process of its own process group with standard input and error
// on /dev/null and a clean environment (a fixed PATH, LANG=C, nothing of this process's
// own), so that neither a caller's variables nor a locale change what it does or prints.
// Past the time limit the whole group is killed; output beyond the limit is read and
// dropped, so that the tool is never blocked on a full pipe. Never throws for a tool that
// cannot be run: that gives ran false.
class KsSystemToolRunner : public KsToolRunner {
 public:
  static constexpr double kDefaultSeconds = 10.0;
  static constexpr size_t kDefaultMaxOutput = size_t{1024} * 1024;

  explicit KsSystemToolRunner(double seconds = kDefaultSeconds,
                              size_t maxOutput = kDefaultMaxOutput)
      : mSeconds(seconds), mMaxOutput(maxOutput) {}
  KsToolOutput Run(const std::string& program, const std::vector<std::string>& arguments) override;

 private:
  double mSeconds;
  size_t mMaxOutput;
};
