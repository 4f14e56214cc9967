#include "net/CNetService.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// How long Register waits for the daemon to confirm; probing on the network takes about
// a second, and a caller on a start-up path must not wait longer than this.
constexpr std::chrono::milliseconds kConfirmWait{2000};
// A name taken again and again (say, a misconfigured network echoing our own probes)
// must not rename for ever.
constexpr int kMostRenames = 12;

std::string AvahiText(int error) {
  const char* text = avahi_strerror(error);
  return text ? text : "unknown Avahi error";
}

}  // namespace

struct CNetService::Impl {
  enum class State { kIdle, kPending, kEstablished, kFailed };

  // Register and Withdraw, one at a time.
  std::mutex callMutex;

  // What the Avahi callbacks change; they run on the library's thread (or inside
  // avahi_client_new, on the caller's).
  mutable std::mutex stateMutex;
  std::condition_variable stateChanged;
  State state = State::kIdle;
  std::string problem;
  std::string currentName;  // the name asked for, or the one a collision led to
  int renames = 0;

  // Set before the library's thread starts and cleared after it stopped; in between only
  // the callbacks touch group.
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  bool pollRunning = false;
  std::string type;
  std::string host;
  uint16_t port = 0;

  void Fail(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      state = State::kFailed;
      problem = why;
    }
    stateChanged.notify_all();
  }

  // Called from a callback, with the library's lock held.
  void AddService(AvahiClient* c) {
    if (group == nullptr) {
      group = avahi_entry_group_new(c, &Impl::OnGroup, this);
      if (group == nullptr) {
        Fail("the Avahi daemon refused a service entry: " + AvahiText(avahi_client_errno(c)));
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group)) return;
    std::string name;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      if (currentName.empty()) {
        const char* hostName = avahi_client_get_host_name(c);
        currentName = hostName ? hostName : "";
      }
      name = currentName;
    }
    for (;;) {
      int rc = avahi_entry_group_add_service(
          group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
          type.c_str(), nullptr, host.empty() ? nullptr : host.c_str(), port, nullptr);
      if (rc == AVAHI_ERR_COLLISION) {
        if (!Rename(name)) return;
        continue;
      }
      if (rc < 0) {
        Fail("the Avahi daemon refused the service \"" + name + "\": " + AvahiText(rc));
        return;
      }
      rc = avahi_entry_group_commit(group);
      if (rc < 0) Fail("the Avahi daemon could not announce the service: " + AvahiText(rc));
      return;
    }
  }

  // Moves to the next alternative name ("name #2", ...); false (and failed) when there
  // were too many.
  bool Rename(std::string& name) {
    char* next = avahi_alternative_service_name(name.c_str());
    if (next == nullptr || ++renames > kMostRenames) {
      avahi_free(next);
      Fail("the service name \"" + name + "\" is taken on the network");
      return false;
    }
    name = next;
    avahi_free(next);
    std::lock_guard<std::mutex> lock(stateMutex);
    currentName = name;
    return true;
  }

  static void OnClient(AvahiClient* c, AvahiClientState clientState, void* self) {
    auto* impl = static_cast<Impl*>(self);
    switch (clientState) {
      case AVAHI_CLIENT_S_RUNNING:
        impl->AddService(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is renaming the machine; the entry is added again once it runs.
        if (impl->group != nullptr) avahi_entry_group_reset(impl->group);
        break;
      case AVAHI_CLIENT_FAILURE:
        impl->Fail("the Avahi daemon failed: " + AvahiText(avahi_client_errno(c)));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState groupState, void* self) {
    auto* impl = static_cast<Impl*>(self);
    switch (groupState) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED: {
        {
          std::lock_guard<std::mutex> lock(impl->stateMutex);
          impl->state = State::kEstablished;
        }
        impl->stateChanged.notify_all();
        break;
      }
      case AVAHI_ENTRY_GROUP_COLLISION: {
        std::string name;
        {
          std::lock_guard<std::mutex> lock(impl->stateMutex);
          name = impl->currentName;
        }
        if (!impl->Rename(name)) break;
        avahi_entry_group_reset(g);
        impl->AddService(avahi_entry_group_get_client(g));
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        impl->Fail("the Avahi daemon withdrew the service: " +
                   AvahiText(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  // With callMutex held.
  void Release() {
    if (pollRunning) avahi_threaded_poll_stop(poll);  // joins the library's thread
    pollRunning = false;
    if (client != nullptr) avahi_client_free(client);  // frees the group as well
    client = nullptr;
    group = nullptr;
    if (poll != nullptr) avahi_threaded_poll_free(poll);
    poll = nullptr;
    std::lock_guard<std::mutex> lock(stateMutex);
    state = State::kIdle;
    currentName.clear();
    renames = 0;
  }

  // With callMutex held; problem is kept.
  bool Refuse(const std::string& why) {
    Release();
    std::lock_guard<std::mutex> lock(stateMutex);
    problem = why;
    return false;
  }
};

CNetService::CNetService() : mImpl(new Impl) {}

CNetService::~CNetService() {
  Withdraw();
  delete mImpl;
}

bool CNetService::Register(const std::string& name, const std::string& type, uint16_t port,
                           const std::string& host, bool acceptRemote) {
  std::lock_guard<std::mutex> call(mImpl->callMutex);
  mImpl->Release();
  {
    std::lock_guard<std::mutex> lock(mImpl->stateMutex);
    mImpl->problem.clear();
  }
  if (!acceptRemote) return true;  // nothing is announced for a loopback-only service
  if (!avahi_is_valid_service_type_generic(type.c_str())) {
    return mImpl->Refuse("\"" + type + "\" is not a service type");
  }
  if (!name.empty() && !avahi_is_valid_service_name(name.c_str())) {
    return mImpl->Refuse("\"" + name + "\" is not a service name (63 bytes at most)");
  }
  std::string target = host;
  if (!target.empty() && target.find('.') == std::string::npos) target += ".local";
  if (!target.empty() && !avahi_is_valid_domain_name(target.c_str())) {
    return mImpl->Refuse("\"" + host + "\" is not a host name");
  }
  mImpl->type = type;
  mImpl->host = target;
  mImpl->port = port;
  {
    std::lock_guard<std::mutex> lock(mImpl->stateMutex);
    mImpl->currentName = name;
    mImpl->renames = 0;
    mImpl->state = Impl::State::kPending;
  }
  mImpl->poll = avahi_threaded_poll_new();
  if (mImpl->poll == nullptr) return mImpl->Refuse("the Avahi event loop could not be made");
  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL: a missing daemon is reported at once instead of awaited.
  mImpl->client = avahi_client_new(avahi_threaded_poll_get(mImpl->poll), AvahiClientFlags(0),
                                   &Impl::OnClient, mImpl, &error);
  if (mImpl->client == nullptr) {
    return mImpl->Refuse("no Avahi daemon can be reached: " + AvahiText(error));
  }
  if (avahi_threaded_poll_start(mImpl->poll) < 0) {
    return mImpl->Refuse("the Avahi event loop could not be started");
  }
  mImpl->pollRunning = true;
  std::unique_lock<std::mutex> lock(mImpl->stateMutex);
  mImpl->stateChanged.wait_for(lock, kConfirmWait,
                               [this] { return mImpl->state != Impl::State::kPending; });
  if (mImpl->state != Impl::State::kFailed) return true;  // established, or still probing
  const std::string why = mImpl->problem;
  lock.unlock();
  return mImpl->Refuse(why);
}

void CNetService::Withdraw() {
  std::lock_guard<std::mutex> call(mImpl->callMutex);
  mImpl->Release();
}

std::string CNetService::LastProblem() const {
  std::lock_guard<std::mutex> lock(mImpl->stateMutex);
  return mImpl->problem;
}

std::string CNetService::RegisteredName() const {
  std::lock_guard<std::mutex> lock(mImpl->stateMutex);
  return mImpl->state == Impl::State::kIdle || mImpl->state == Impl::State::kFailed
             ? std::string()
             : mImpl->currentName;
}
