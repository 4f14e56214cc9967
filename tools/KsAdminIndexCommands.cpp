// ks-admin's index sub-commands that act on the index: its status, an update, an abort, a
// compaction, and starting or stopping its indexer.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "KsAdmin.h"

namespace ks_admin {

namespace {

// Runs the index sub-commands by sending an engine command and waiting in the session for the
// result that carries its tag. Update, abort and compact end with that result; start and stop then
// wait until the source's state shows the change, and status prints the state with the indexing
// progress. The waits share the session's one deadline.
const char* RunStateName(int32_t state) {
  switch (state) {
    case kKSRunLaunching:
      return "launching";
    case kKSRunRunning:
      return "running";
    case kKSRunFailed:
      return "failed";
    case kKSRunQuitting:
      return "quitting";
    // A state not listed above also reads as stopped.
    default:
      return "stopped";
  }
}

KSSourceInfos Describe(KSSourceRef source) {
  KSSourceInfos infos;
  KSGetSourceInfos(source, &infos);
  return infos;
}

// An empty outcome means the deadline passed without a result, while false is an answer; the text
// differs but both exit with 1.
int PrintOutcome(const std::optional<bool>& outcome) {
  if (!outcome) {
    std::printf("failed: no answer in time\n");
    return 1;
  }
  std::printf("%s\n", *outcome ? "ok" : "failed");
  return *outcome ? 0 : 1;
}

int RunCollectionCommand(Session& session, KSSourceRef index,
                         KSCommandTag (*command)(KSCollectionRef)) {
  return PrintOutcome(session.WaitCollectionResult(command(Describe(index).collection)));
}

}  // namespace

int RunIndexStatus(Session& session, KSSourceRef index, const std::vector<std::string>&) {
  const KSSourceInfos infos = Describe(index);
  KSIndexingProgress progress;
  // An index that is not running and connected is not asked: progress stays as constructed, and
  // the line is still printed with status 0.
  if (infos.state == kKSRunRunning && infos.runningState == kKSStateConnected) {
    // A fresh status, then what it said.
    const KSCommandTag tag = KSGetIndexingProgress(infos.collection, &progress);
    if (!session.WaitCollectionResult(tag).value_or(false)) {
      std::printf("failed: no status\n");
      return 1;
    }
    // This call is made for what it fills in; its own tag is not waited for.
    KSGetIndexingProgress(infos.collection, &progress);
  }
  std::printf("%s\t%d\t%lld\t%d/%d\n", RunStateName(infos.state), int(progress.status),
              static_cast<long long>(progress.fileCount), int(progress.filesDone),
              int(progress.filesTotal));
  return 0;
}

int RunIndexUpdate(Session& session, KSSourceRef index, const std::vector<std::string>&) {
  return RunCollectionCommand(session, index, KSUpdateIndex);
}

int RunIndexAbort(Session& session, KSSourceRef index, const std::vector<std::string>&) {
  return RunCollectionCommand(session, index, KSAbortUpdateIndex);
}

int RunIndexCompact(Session& session, KSSourceRef index, const std::vector<std::string>&) {
  return RunCollectionCommand(session, index, KSCompactIndex);
}

int RunIndexStart(Session& session, KSSourceRef index, const std::vector<std::string>&) {
  const std::optional<bool> launched =
      session.WaitCollectionResult(KSLaunchSource(index, false, 0, false));
  // A refused launch shows the source's error number when there is one; otherwise the line below
  // prints the plain failure.
  if (launched && !*launched && Describe(index).error != 0) {
    std::printf("launch error %d\n", int(Describe(index).error));
    return 1;
  }
  if (!launched || !*launched) return PrintOutcome(launched);
  // Started: it is up once its server lists it running.
  return PrintOutcome(session.WaitUntil([&] { return Describe(index).state == kKSRunRunning; }));
}

int RunIndexStop(Session& session, KSSourceRef index, const std::vector<std::string>&) {
  const std::optional<bool> sent = session.WaitCollectionResult(KSQuitSource(index, false, false));
  if (!sent || !*sent) return PrintOutcome(sent);
  // The quit's result comes before the stop itself, so the state is read again on each pass.
  // WaitUntil's bool becomes a filled optional, so a deadline missed here prints "failed", not "no
  // answer in time".
  return PrintOutcome(session.WaitUntil([&] { return Describe(index).state == kKSRunStopped; }));
}

}  // namespace ks_admin
