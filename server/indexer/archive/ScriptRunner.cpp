#include "indexer/archive/ScriptRunner.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "base/HierarchicalException.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"
#include "threads/CThread.h"

namespace {

constexpr uint64_t kLogCap = 8388608;  // 8 MiB, as the indexer's other logs
const std::string kOpening(71, '>');
const std::string kClosing(71, '<');
const char kOsascript[] = "/usr/bin/osascript";
// A line that runs on this long is written in chunks, so that a script printing without
// line breaks cannot make the runner hold its output without bound.
constexpr size_t kMaxLine = 65536;
// While a stopped run waits for the rest of its group, the group is looked at this often.
constexpr int64_t kGroupCheckMicroseconds = 100000;

// The first line of the file at path, without its line end; false when it cannot be read.
bool ReadFirstLine(const std::string& path, std::string& line) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string head(4096, '\0');
  file.read(head.data(), std::streamsize(head.size()));
  head.resize(size_t(file.gcount()));
  line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The name's extension, without its dot; empty without one.
std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

// One stream of a run on its way to the log: the password masked, then cut into lines.
struct ScriptStream {
  std::string raw;    // not yet masked: it may end with the beginning of the password
  std::string lines;  // masked, not yet a whole line

  // Takes bytes in; hands out the chunks ready for the log, each a line without its "\n"
  // (ended true) or, at the end of the stream or past kMaxLine, what is left of one.
  void Feed(const std::string& bytes, const std::string& password, bool final,
            std::vector<std::pair<std::string, bool>>& chunks) {
    raw += bytes;
    size_t at = 0;
    if (!password.empty()) {
      for (size_t found = raw.find(password); found != std::string::npos;
           found = raw.find(password, at)) {
        lines.append(raw, at, found - at);
        lines += ScriptRunner::kPasswordMask;
        at = found + password.size();
      }
    }
    // Only a tail that begins the password can still turn into it with the next bytes.
    size_t keep = final || password.empty() ? 0 : std::min(raw.size() - at, password.size() - 1);
    while (keep > 0 && raw.compare(raw.size() - keep, keep, password, 0, keep) != 0) --keep;
    lines.append(raw, at, raw.size() - at - keep);
    raw.erase(0, raw.size() - keep);

    size_t start = 0;
    for (size_t end = lines.find('\n'); end != std::string::npos; end = lines.find('\n', start)) {
      chunks.emplace_back(lines.substr(start, end - start), true);
      start = end + 1;
    }
    lines.erase(0, start);
    if ((final && !lines.empty()) || lines.size() >= kMaxLine) {
      chunks.emplace_back(std::move(lines), false);
      lines.clear();
    }
  }
};

struct ScriptRunner::Running {
  ScriptRun run;
  std::unique_ptr<KsTask> task;
  ScriptStream output;
  ScriptStream error;
  int64_t deadline = 0;  // monotonic microseconds
  bool blockStarted = false;
  bool lineOpen = false;  // the block's last text did not end with "\n"
  bool errorUsed = false;
  bool logRefused = false;  // said once in the indexer's log
  bool timedOut = false;
  bool stopped = false;  // the indexer stops
  bool terminated = false;
  bool killed = false;
  int64_t killAt = 0;   // after SIGTERM: when SIGKILL follows
  int64_t closeBy = 0;  // after SIGKILL: when the run is closed whatever is left of it
};

ScriptRunner::ScriptRunner(StatusSink sink) : mSink(std::move(sink)) {}

ScriptRunner::~ScriptRunner() {
  if (!mRunning.empty()) StopAll();
}

void ScriptRunner::Run(ScriptRun run) {
  {
    StMutexLocker locker(&mMutex);
    if (mStopping) return;
    mQueue.push_back(std::move(run));
  }
  mWaiter.Wake();
}

void ScriptRunner::Stop() {
  {
    StMutexLocker locker(&mMutex);
    mStopping = true;
  }
  mWaiter.Wake();
}

std::string ScriptRunner::Interpreter(const std::string& scriptPath) {
  std::string line;
  if (ReadFirstLine(scriptPath, line) && line.rfind("#!", 0) == 0) {
    // The rest of the line as it is: a blank or an argument after the path names no file.
    std::string named = line.substr(2);
    if (!named.empty() && named[0] == '/' && KsFileExists(named)) return named;
  }
  const std::string extension = Extension(scriptPath);
  if ((extension == "scpt" || extension == "applescript") && KsFileExists(kOsascript)) {
    return kOsascript;
  }
  return {};
}

void ScriptRunner::Write(Running& running, const std::string& text) {
  // Opened for each write, as the other programs' logs are read and trimmed meanwhile: a
  // log that was removed or replaced is written anew.
  CLogFile log;
  try {
    log.Open(running.run.logPath, kLogCap);
  } catch (...) {
    // Without its log a script still runs; its output is only not kept.
    if (running.run.indexerLog && !running.logRefused) {
      running.run.indexerLog->TimedLog("The archive script's log cannot be opened: %s\n",
                                       CurrentHierarchicalException().what());
    }
    running.logRefused = true;
    return;
  }
  std::string block;
  if (!running.blockStarted) {
    block = kOpening + "\n" + CLogFile::FormatCurrentTime(false) + "\n";
    running.blockStarted = true;
  }
  block += text;
  if (block.empty()) return;
  running.lineOpen = block.back() != '\n';
  log.Log("%s", block.c_str());
}

void ScriptRunner::Note(Running& running, const std::string& line) {
  Write(running, std::string(running.lineOpen ? "\n" : "") + "### " + line + "\n");
}

void ScriptRunner::LogOutput(Running& running, bool final) {
  if (final) running.task->Poll();
  std::vector<std::pair<std::string, bool>> chunks;
  running.output.Feed(running.task->TakeOutput(), running.run.password, final, chunks);
  std::string text;
  for (auto& [chunk, ended] : chunks) {
    if (ended && !chunk.empty() && chunk.back() == '\r') chunk.pop_back();
    text += KsRepairUTF8(chunk) + (ended ? "\n" : "");
  }
  chunks.clear();
  running.error.Feed(running.task->TakeErrorOutput(), running.run.password, final, chunks);
  for (const auto& [chunk, ended] : chunks) {
    // What osascript itself reports about the script is no failure of the script.
    if (chunk.find("osascript[") != std::string::npos) continue;
    if (!chunk.empty()) running.errorUsed = true;
    if (!ended && chunk.empty()) continue;
    text += "### " + KsRepairUTF8(chunk) + "\n";
  }
  if (!text.empty()) Write(running, text);
}

void ScriptRunner::Start(ScriptRun run) {
  mSink(kRunning, 0);
  auto refuse = [&](const std::string& why) {
    if (run.indexerLog) {
      run.indexerLog->TimedLog("The archive script %s is not run: %s\n", run.scriptPath.c_str(),
                               why.c_str());
    }
    mSink(kFailed, kScriptFailed);
  };
  const std::string interpreter = Interpreter(run.scriptPath);
  if (interpreter.empty()) {
    refuse(
        "no interpreter (a first line \"#!\" and the path of a file, or a \".scpt\" script "
        "and " +
        std::string(kOsascript) + ")");
    return;
  }
  // Run with this process's rights, a script that another user may rewrite would be theirs.
  for (const std::string& path : {run.scriptPath, interpreter}) {
    if (const std::string why = KsWhyOthersCouldChange(path); !why.empty()) {
      refuse(why);
      return;
    }
  }

  KsTaskSetup setup;
  setup.program = interpreter;
  setup.arguments.push_back(run.scriptPath);
  setup.arguments.insert(setup.arguments.end(), run.arguments.begin(), run.arguments.end());
  setup.environment = KsTaskEnvironment();
  setup.workingFolder = run.workingFolder;
  setup.input = run.password + "\n";
  auto running = std::make_unique<Running>();
  try {
    running->task = std::make_unique<KsTask>(setup);
  } catch (...) {
    refuse(std::string("it cannot be started: ") + CurrentHierarchicalException().what());
    return;
  }
  const int64_t limit = std::clamp<int64_t>(run.timeLimitSeconds, 0, int64_t(1) << 40);
  running->deadline = CDateTime::MonotonicMicroseconds() + limit * 1000000;
  running->run = std::move(run);
  mRunning.push_back(std::move(running));
}

void ScriptRunner::Enforce(Running& running, int64_t now) {
  if (running.task->Ended() && !running.terminated) return;
  if (!running.terminated && now >= running.deadline) {
    running.timedOut = true;
    Note(running, "The script ran past its time limit of " +
                      std::to_string(running.run.timeLimitSeconds) + " s and is stopped");
  }
  if ((running.timedOut || running.stopped) && !running.terminated) {
    running.terminated = true;
    running.task->SignalGroup(false);
    running.killAt = now + (running.stopped ? kStopGraceMicroseconds : kKillGraceMicroseconds);
  }
  if (running.terminated && !running.killed && now >= running.killAt) {
    running.killed = true;
    running.task->SignalGroup(true);
    running.closeBy = now + kAfterKillMicroseconds;
  }
}

bool ScriptRunner::Finish(Running& running, int64_t now) {
  KsTask& task = *running.task;
  if (!task.Ended()) return false;
  // A stopped script is over once nothing of its group is left; one that ignores SIGKILL
  // (a process stuck in the kernel) does not hold the runner for ever.
  if (running.terminated && task.GroupAlive() && !(running.killed && now >= running.closeBy)) {
    return false;
  }
  // What the script wrote before it ended counts, whether or not it has been read yet.
  LogOutput(running, true);
  // A script that had ended by itself when the indexer stopped keeps its own outcome.
  const bool failed = running.terminated || task.ExitStatus() != 0 || running.errorUsed;
  Write(running, std::string(running.lineOpen ? "\n" : "") + CLogFile::FormatCurrentTime(false) +
                     "\n" + kClosing + "\n");
  mSink(failed ? kFailed : kDone, failed ? kScriptFailed : 0);
  return true;
}

void ScriptRunner::StopAll() {
  const int64_t start = CDateTime::MonotonicMicroseconds();
  for (auto& running : mRunning) {
    if (!running->task->Ended()) Note(*running, "The indexer stops, and so does the script");
    running->stopped = true;
    // One told to stop at its time limit has no longer than the others.
    if (running->terminated && !running->killed) {
      running->killAt = std::min(running->killAt, start + kStopGraceMicroseconds);
    }
  }
  while (!mRunning.empty()) {
    const int64_t now = CDateTime::MonotonicMicroseconds();
    for (auto& running : mRunning) Enforce(*running, now);
    WaitAndTend(kGroupCheckMicroseconds);
  }
}

void ScriptRunner::WaitAndTend(int64_t timeout) {
  std::vector<KsTask*> tasks;
  for (auto& running : mRunning) tasks.push_back(running->task.get());
  try {
    mWaiter.Wait(tasks, timeout);
  } catch (...) {
    // poll failed, which only a lack of resources makes it do: try again shortly.
    CThread::Sleep(0.1);
  }
  const int64_t now = CDateTime::MonotonicMicroseconds();
  for (auto it = mRunning.begin(); it != mRunning.end();) {
    LogOutput(**it, false);
    Enforce(**it, now);
    it = Finish(**it, now) ? mRunning.erase(it) : std::next(it);
  }
}

void ScriptRunner::Serve() {
  for (;;) {
    std::deque<ScriptRun> arrived;
    bool stopping = false;
    {
      StMutexLocker locker(&mMutex);
      arrived.swap(mQueue);
      stopping = mStopping;
    }
    if (stopping) {
      // Runs handed over but not started are dropped: nothing of them has begun.
      StopAll();
      return;
    }
    for (ScriptRun& run : arrived) Start(std::move(run));

    const int64_t now = CDateTime::MonotonicMicroseconds();
    int64_t timeout = -1;
    for (auto& running : mRunning) {
      const int64_t next = running->terminated
                               ? std::min(running->killed ? running->closeBy : running->killAt,
                                          now + kGroupCheckMicroseconds)
                               : running->deadline;
      const int64_t wait = std::max<int64_t>(next - now, 0);
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    WaitAndTend(timeout);
  }
}
