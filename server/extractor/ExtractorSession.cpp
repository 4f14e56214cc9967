// The session with the indexer: the reader (the caller's thread) turns command messages
// into pipe items, the answer thread turns each item into one result message.
#include "extractor/ExtractorSession.h"

#include <atomic>
#include <new>
#include <optional>
#include <string>

#include "base/HierarchicalException.h"
#include "base/Text.h"
#include "extractor/ExtractorLimits.h"
#include "extractor/ExtractorWork.h"
#include "formats/FormatDocument.h"
#include "foundation/CPipe.h"
#include "foundation/ExtractorMessages.h"
#include "foundation/ExtractorProtocol.h"
#include "foundation/LaunchedProgram.h"
#include "net/CSSLConnection.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/SharedMemory.h"
#include "threads/CSemaphore.h"
#include "threads/CThread.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace EM = ExtractorMessages;

// The indexer allows 60 s for its command to go out; its result gets the same.
constexpr int kSendSeconds = 60;
// The rest of a command message once its header line is in.
constexpr int kDocumentSeconds = 10;

// One command as the reader read it: a path, or why there is none.
struct Command {
  bool usable = false;
  std::string path;
  std::string why;
};

}  // namespace

struct KsExtractorSession::State {
  State(CSSLConnection& c, CLogFile& l, CLogFile& f, int32_t r, int32_t n,
        const KsExtractorTestHooks& h)
      : connection(c), log(l), filesLog(f), reader(r), number(n), hooks(h) {}

  CSSLConnection& connection;
  CLogFile& log;
  CLogFile& filesLog;
  const int32_t reader;
  const int32_t number;
  const KsExtractorTestHooks hooks;
  CPipe<Command> commands{-1};
  CSemaphore answerEnded;  // posted by the answer thread's framework once it is gone
  // Set by the answer thread when it left a worker running past the time limit.
  std::atomic<bool> workerLeftRunning{false};
};

namespace {

using State = KsExtractorSession::State;

const char* FormatName(KsFormat format) {
  return format == KsFormat::kNone ? "none" : KsFormatName(format);
}

// One command's answer. Answer thread only.
class Answer {
 public:
  Answer(State& state, const Command& command) : mState(state), mCommand(command) {
    mContent.path = command.path;
  }

  // Builds the result, never throwing but for a failure to allocate.
  void Build() {
    if (!mCommand.usable) {
      mOutcome = "no usable path (" + mCommand.why + ")";
      mState.log.TimedLog("### a command without a usable Extract/Path is answered: %s ###\n",
                          mCommand.why.c_str());
      return;
    }
    const int64_t start = CDateTime::MonotonicMicroseconds();
    auto job = std::make_shared<KsExtractionJob>(mCommand.path, mState.hooks);
    try {
      KsStartExtraction(job);
    } catch (const HierarchicalException& failure) {
      // Still one answer; a process that cannot make threads is better started afresh.
      mOutcome = std::string("failed: ") + failure.what();
      mWillExit = kWillExitNoThread;
      return;
    }
    std::u16string text;
    if (KsWaitForExtraction(*job, start)) {
      mOutcome = job->outcome;
      mFormat = job->document.format;
      {
        StMutexLocker lock(&job->mutex);
        mSize = job->size;
      }
      if (job->outOfMemory) {
        mWillExit = kWillExitOutOfMemory;
      } else if (!job->damaged) {
        text = job->document.text.Take();
        mContent.title = std::move(job->document.title);
        mContent.people = std::move(job->document.people);
        mContent.keywords = std::move(job->document.keywords);
        mContent.otherMetadata = std::move(job->document.otherMetadata);
        mContent.language = job->document.language;
        mContent.date = job->document.date;
      }
    } else {
      // The worker still owns the rest of the document: only its text sink may be read.
      text = job->document.text.Snapshot();
      job->document.text.Stop();
      mState.workerLeftRunning = true;
      mOutcome = "time limit";
      mWillExit = kWillExitTimeLimit;
      StMutexLocker lock(&job->mutex);
      mSize = job->size;
    }
    mTextUnits = text.size();
    if (!text.empty()) {
      try {
        mContent.contentSharedMem =
            KsCreateSharedMemory(mState.reader, mState.number,
                                 std::string_view(reinterpret_cast<const char*>(text.data()),
                                                  text.size() * sizeof(char16_t)));
        mContent.contentSharedMemSize = int64_t(text.size() * sizeof(char16_t));
      } catch (const HierarchicalException& failure) {
        mOutcome += "; no segment: " + std::string(failure.what());
        mTextUnits = 0;
      }
    }
    mContent.extractDuration = (CDateTime::MonotonicMicroseconds() - start) / 1000;
  }

  // After a failure to allocate while building: the path alone, and the end of the process.
  void OutOfMemory() {
    const std::string path = mCommand.path;
    if (!mContent.contentSharedMem.empty()) KsRemoveSharedMemory(mContent.contentSharedMem);
    mContent = EM::FileContent{};
    mContent.path = path;
    mTextUnits = 0;
    mOutcome = "out of memory";
    mWillExit = kWillExitOutOfMemory;
  }

  void SetWillExit(const std::string& reason) {
    if (!mWillExit) mWillExit = reason;
  }
  const std::optional<std::string>& WillExit() const { return mWillExit; }

  // False when the connection failed (the segment is then removed: nobody will take it).
  bool Send() {
    EM::Result result;
    result.fileContent = mContent;
    result.willExit = mWillExit;
    mxml_node_t* root = EM::BuildResult(result).release();
    try {
      XMLHelper::SendXMLToConnection(&mState.connection, kSendSeconds, CompressionMethod::None,
                                     nullptr, true, root, nullptr);
    } catch (const HierarchicalException& failure) {
      if (!mContent.contentSharedMem.empty()) KsRemoveSharedMemory(mContent.contentSharedMem);
      mState.log.TimedLog("### the result for %s could not be sent: %s ###\n",
                          KsLogSafe(mCommand.path).c_str(), failure.what());
      return false;
    }
    return true;
  }

  void LogFile() {
    // Paths come from outside: a tab or line feed in one must not forge a field or a line.
    mState.filesLog.TimedLog("%s\t%s\t%llu bytes\t%zu units\t%lld ms\t%s%s%s\n",
                             KsLogSafe(mCommand.path).c_str(), FormatName(mFormat),
                             static_cast<unsigned long long>(mSize), mTextUnits,
                             static_cast<long long>(std::max<int64_t>(mContent.extractDuration, 0)),
                             KsLogSafe(mOutcome).c_str(), mWillExit ? "; will exit: " : "",
                             mWillExit ? mWillExit->c_str() : "");
  }

 private:
  State& mState;
  const Command& mCommand;
  EM::FileContent mContent;
  std::optional<std::string> mWillExit;
  std::string mOutcome;
  KsFormat mFormat = KsFormat::kNone;
  uint64_t mSize = 0;
  size_t mTextUnits = 0;
};

class AnswerThread : public CThread {
 public:
  explicit AnswerThread(State& state)
      : CThread(nullptr, nullptr, &state.answerEnded), mState(state) {}

 protected:
  int Run() override {
    int32_t filesDone = 0;
    try {
      for (;;) {
        Command command;
        mState.commands.Get(&command);
        Answer answer(mState, command);
        try {
          answer.Build();
        } catch (const std::bad_alloc&) {
          answer.OutOfMemory();
        }
        if (command.usable) ++filesDone;
        if (auto reason = KsExtractorReasonToExit(filesDone, mState.hooks)) {
          answer.SetWillExit(*reason);
        }
        const bool sent = answer.Send();
        answer.LogFile();
        if (!sent) break;
        if (answer.WillExit()) {
          mState.log.TimedLog("the extractor ends after %d files: %s\n", filesDone,
                              answer.WillExit()->c_str());
          break;
        }
      }
    } catch (const HierarchicalException& failure) {
      // The reader aborted the pipe: the connection has ended.
      if (!failure.FirstIs(KsClassCode("thre"), 5)) {
        mState.log.TimedLog("### the answer thread stopped: %s ###\n", failure.what());
      }
    } catch (...) {
      mState.log.TimedLog("### the answer thread stopped: %s ###\n",
                          CurrentHierarchicalException().what());
    }
    // Ends the reader's wait for the next command.
    mState.connection.Close();
    return 0;
  }

 private:
  State& mState;
};

// Until the connection ends: the only place that reads it after the greeting.
void ReadCommands(State& state) {
  while (auto message = KsReadIndexerMessage(state.connection, kDocumentSeconds, state.log)) {
    // A message that is no usable command is answered all the same: the indexer waits for
    // one result per message it sent.
    Command command;
    command.why = message->refusal;
    if (message->root) {
      try {
        command.path = ExtractorMessages::ReadCommand(message->root.get()).path;
        command.usable = true;
      } catch (const HierarchicalException& failure) {
        command.why = failure.what();
      }
    }
    state.commands.Put(std::move(command));
  }
}

}  // namespace

KsExtractorSession::KsExtractorSession(CSSLConnection& connection, CLogFile& log,
                                       CLogFile& filesLog, int32_t reader, int32_t number,
                                       const KsExtractorTestHooks& hooks)
    : mState(std::make_unique<State>(connection, log, filesLog, reader, number, hooks)) {}

KsExtractorSession::~KsExtractorSession() {
  if (mThreadsRunning) (void)mState.release();
}

bool KsExtractorSession::Greet(int timeoutSeconds) {
  return KsAnswerIndexerGreeting(mState->connection, timeoutSeconds, ExtractorProtocol::greating,
                                 ExtractorProtocol::greatingAnswer,
                                 ExtractorProtocol::currentVersion, mState->log);
}

bool KsExtractorSession::Serve(double stopSeconds) {
  State& state = *mState;
  CThread::Launch(std::make_unique<AnswerThread>(state));
  mThreadsRunning = true;
  ReadCommands(state);
  state.commands.Abort();
  state.connection.Close();
  if (!state.answerEnded.TimedWait(int64_t(stopSeconds * 1e6))) return false;
  if (state.workerLeftRunning) return false;
  mThreadsRunning = false;
  return true;
}
