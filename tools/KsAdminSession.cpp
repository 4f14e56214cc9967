// ks-admin's engine session: the server's connection and the waits on the engine.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "KsAdmin.h"

namespace ks_admin {

// Turns the engine's callbacks into blocking waits for one session. A callback only sets a flag
// and signals; the thread in Session::WaitUntil takes the source changes, runs the engine's idle
// work, files command results by tag and then tests the caller's condition. Connect and the two
// result waits are conditions on that loop, under the one deadline set at construction. A result
// that arrives before it is asked for stays in its list until a wait takes it.
void Wakeup::Notify(KSSearchCenterRef, void* userData) {
  auto* wakeup = static_cast<Wakeup*>(userData);
  {
    std::lock_guard<std::mutex> lock(wakeup->mutex);
    wakeup->due = true;
  }
  wakeup->condition.notify_one();
}

void Wakeup::WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex);
  // The flag is tested under the lock, so a notification that came before this call ends the wait
  // at once. Clearing it afterwards folds several notifications into one wake.
  condition.wait_until(lock, until, [this] { return due; });
  due = false;
}

void PrintFailure(int32_t reason, const std::string& sha256) {
  std::printf("reason %d: %s\n", reason, KSDisconnectReasonText(reason));
  if (!sha256.empty()) std::printf("certificate sha256 %s\n", sha256.c_str());
}

// The options are kept by reference and must outlive the session. The deadline counts from here,
// not from each wait: a timeout of 2.5 becomes 2500 ms for everything the command does.
Session::Session(const Options& givenOptions, const std::string& password)
    : options(givenOptions),
      deadline(std::chrono::steady_clock::now() +
               std::chrono::milliseconds(int64_t(givenOptions.timeout * 1000))) {
  center = KSInitSearchCenter(&Wakeup::Notify, &mWakeup, true, options.local, 1);
  KSRegisterSourceNotification(center, &Wakeup::Notify, &mWakeup);
  if (!options.settings.empty())
    KSReadSearchCenterSettings(center, options.settings.c_str(), nullptr);
  server = options.local
               ? KSGetLocalStarter(center)
               : KSAddSource(center, options.host.c_str(), options.port, false, true, false);
  // A password from standard input is enough to set a login, even with an empty user name.
  if (!options.user.empty() || options.passwordFromStdin) {
    KSSetSourceLogin(server, options.user.c_str(), password.c_str(), "", options.remember);
  }
  KSSetSourceUseTLS(server, options.tls);
}

// The engine is released before the members are destroyed, so mWakeup still exists while the
// engine holds its address.
Session::~Session() { KSReleaseSearchCenter(center); }

void Session::TakeChanges() {
  KSDisconnectReason reason = kKSReasonNone;
  KSTrustRef trust = nullptr;
  while (KSSourceRef changed =
             KSGetSourceChangeAndUserInteractions(center, &mWakeup, nullptr, nullptr, &reason,
                                                  &trust, nullptr, nullptr, nullptr, nullptr)) {
    // Changes of other sources are taken from the queue but not recorded. The first reason stays
    // for the life of the session, so later ones do not hide it.
    if (changed == server && reason != kKSReasonNone && !mFailureReason) {
      mFailureReason = reason;
      mFailureSHA256 = trust ? KSTrustGetSHA256(trust) : "";
    }
    // The hash has been copied into a string by now, so the trust can go; the null keeps the next
    // pass from releasing it again.
    if (trust) KSReleaseTrust(trust);
    trust = nullptr;
  }
}

bool Session::WaitUntil(const std::function<bool()>& done) {
  for (;;) {
    TakeChanges();
    KSIdle(center);
    KSServerSettingsRef settings = nullptr;
    KSCollectionRef collection = nullptr;
    KSCommandTag tag = 0;
    bool succeeded = false;
    // Both queues are emptied before done() runs, since the result waits look only in the lists.
    while (KSGetNextServerCommandResult(center, &settings, &tag, &succeeded)) {
      mServerResults.emplace_back(tag, succeeded);
    }
    while (KSGetNextCollectionCommandResult(center, &collection, &tag, &succeeded)) {
      mCollectionResults.emplace_back(tag, succeeded);
    }
    // Tested before the deadline, so even an expired session makes one full pass, and a condition
    // met at the last moment counts.
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Waits at most 200 ms, so the engine is pumped and the state read even without a
    // notification; 50 ms before the deadline it waits only 50.
    mWakeup.WaitUntil(std::min(deadline, now + std::chrono::milliseconds(200)));
  }
}

bool Session::Connect(bool indexes) {
  KSConnectSource(server, true, options.force);
  const bool done = WaitUntil([&] {
    // A failure ends the wait as if it were done, so it must be looked at before done below.
    if (mFailureReason) return true;
    KSSourceInfos infos;
    KSGetSourceInfos(server, &infos);
    int32_t busy = 0;
    KSGetSyntheticSourceInfo(center, nullptr, nullptr, nullptr, nullptr, &busy);
    return infos.subState == kKSStateConnected && (!indexes || (infos.indexesKnown && busy == 0));
  });
  if (mFailureReason) {
    PrintFailure(*mFailureReason, mFailureSHA256);
    return false;
  }
  if (!done) {
    std::printf("reason %d: no answer within %g s\n", kKSReasonConnect, options.timeout);
    return false;
  }
  return true;
}

namespace {

// Taking a result removes it, so a second request for the same tag finds none; results with other
// tags stay.
std::optional<bool> TakeResult(std::vector<std::pair<KSCommandTag, bool>>& results,
                               KSCommandTag tag) {
  const auto found = std::find_if(results.begin(), results.end(),
                                  [tag](const auto& result) { return result.first == tag; });
  if (found == results.end()) return std::nullopt;
  const bool succeeded = found->second;
  results.erase(found);
  return succeeded;
}

}  // namespace

std::optional<bool> Session::WaitServerResult(KSCommandTag tag) {
  std::optional<bool> outcome;
  // WaitUntil's own result is not needed: at the deadline outcome is still empty.
  WaitUntil([&] { return (outcome = TakeResult(mServerResults, tag)).has_value(); });
  return outcome;
}

std::optional<bool> Session::WaitCollectionResult(KSCommandTag tag) {
  std::optional<bool> outcome;
  WaitUntil([&] { return (outcome = TakeResult(mCollectionResults, tag)).has_value(); });
  return outcome;
}

std::string DisplayName(const char* engineName) {
  if (std::strcmp(engineName, kKSDefaultIndexName) == 0) return "Main Index";
  return engineName;
}

KSSourceRef Session::FindIndex(const std::string& name) {
  const int32_t count = KSCountSources(center);
  for (int32_t i = 0; i < count; ++i) {
    KSSourceRef source = KSGetSourceAt(center, i);
    KSSourceInfos infos;
    KSGetSourceInfos(source, &infos);
    // The default index answers to its engine name and to "Main Index"; the first match in the
    // engine's order is returned.
    if (infos.kind == kKSSourceIndex && infos.parent == server &&
        (name == infos.name || name == DisplayName(infos.name))) {
      return source;
    }
  }
  return nullptr;
}

}  // namespace ks_admin
