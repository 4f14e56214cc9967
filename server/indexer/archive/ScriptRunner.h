// ScriptRunner: the administrator's archive script, run on the indexer process's main thread
// once an archive is complete (the follow-up of an ArchiveAction of 1100 and above).
//
// A run reports "running" (status 1) first, then its outcome: 2 when the script exited with
// 0 and wrote nothing to its standard error, else 3 with error kind 3, also when no
// interpreter is found, the script or its interpreter could be changed by someone other
// than its owner (it would run with the indexer's rights: root under a system unit), it
// cannot start, or it passes its time limit. The interpreter is the whole rest of a first
// line "#!" when a file is there (no search, no argument: "#!/usr/bin/env sh" names none),
// else /usr/bin/osascript for a ".scpt" or ".applescript" script when it exists.
//
// The script runs with PATH, HOME, USER and LANG only, descriptors 0-2, in a process group
// of its own and in the archive folder; its arguments are the eight of the follow-up, the
// sixth (the password's old place, which every local user could read in /proc) empty: the
// password is the first line of its standard input. Past its time limit the group gets
// SIGTERM, and SIGKILL 10 s later if any of it is still alive.
//
// Each run that starts writes one block to "UploadScript.log" (capped like the other
// logs): a line of 71 ">" and the time, what the script prints in the order it comes
// (standard output as it is, "\r\n" as "\n"; standard error line by line behind "### "),
// "###" lines of the runner's own (time limit, stop), then the time and 71 "<". The
// password is written "***" wherever the script prints it. A run that never starts writes
// no block; why it did not is written to the indexer's log.
//
// Threads: Run and Stop from any thread; Serve on the one thread that runs the scripts
// (the main thread), which alone touches the runs, their tasks and the log. Status reports
// go through the sink on that thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/TaskServices.h"
#include "threads/CMutex.h"

class CLogFile;

// One run of the script.
struct ScriptRun {
  std::string scriptPath;
  std::vector<std::string> arguments;  // the follow-up's eight, the sixth empty
  std::string password;                // standard input's first line; never logged
  std::string workingFolder;           // the archive folder
  std::string logPath;                 // the index's "UploadScript.log"
  int64_t timeLimitSeconds = 3600;
  CLogFile* indexerLog = nullptr;  // why a run did not start; not owned, may be null
};

class ScriptRunner {
 public:
  // The archive status (1, 2 or 3) and error kind (0 or 3) of a run.
  using StatusSink = std::function<void(int32_t status, int32_t errorKind)>;
  static constexpr int32_t kRunning = 1;
  static constexpr int32_t kDone = 2;
  static constexpr int32_t kFailed = 3;
  static constexpr int32_t kScriptFailed = 3;  // the error kind of every failure

  explicit ScriptRunner(StatusSink sink);  // throws "task" kWait
  // Ends what still runs, as Stop does, when Serve never ran to do it.
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Hands a run to the serving thread and returns at once; once Stop was called the run is
  // dropped. Any thread.
  void Run(ScriptRun run);
  // Starts the runs handed over, watches them and writes their logs until Stop is called;
  // then stops every run still going (SIGTERM to its group, SIGKILL after kStopGrace) and
  // returns. Failures of one run are reported as its outcome; nothing is thrown.
  void Serve();
  // Makes Serve end. Any thread.
  void Stop();

  // The interpreter that runs the script at path; empty when there is none.
  static std::string Interpreter(const std::string& scriptPath);
  // What replaces the password in the log.
  static constexpr char kPasswordMask[] = "***";

  // From SIGTERM to SIGKILL past the time limit, and when the indexer stops.
  static constexpr int64_t kKillGraceMicroseconds = 10000000;
  static constexpr int64_t kStopGraceMicroseconds = 2000000;
  // How long a run stopped by SIGKILL may take to leave before it is closed all the same.
  static constexpr int64_t kAfterKillMicroseconds = 1000000;

 private:
  struct Running;
  void Start(ScriptRun run);
  // Writes what the run's task printed; the end of the streams flushes what waits.
  void LogOutput(Running& running, bool final);
  void Write(Running& running, const std::string& text);
  void Note(Running& running, const std::string& line);
  // Past the time limit: the group is told to stop, then killed.
  void Enforce(Running& running, int64_t now);
  // Whether the run is over; then writes its end, reports it and answers true.
  bool Finish(Running& running, int64_t now);
  // Waits at most timeout µs (-1: no bound) for output or the end of a script, then logs
  // what came, applies the limits and finishes the scripts that are over.
  void WaitAndTend(int64_t timeout);
  void StopAll();

  StatusSink mSink;
  KsTaskWaiter mWaiter;
  CMutex mMutex;
  std::deque<ScriptRun> mQueue;  // under mMutex
  bool mStopping = false;        // under mMutex
  // The serving thread's alone.
  std::list<std::unique_ptr<Running>> mRunning;
};
