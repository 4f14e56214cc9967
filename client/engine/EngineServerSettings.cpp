// The server's settings: GetStarterSettings and what the apps read of them.
#include <mutex>
#include <string>

#include "client/engine/EngineInternals.h"
#include "starter/StarterProtocol.h"
#include "xml/XMLHelper.h"

namespace X = XMLHelper;
namespace P = StarterProtocol;
using namespace client_engine;

namespace {

// The request for the server's settings; its answer keeps what they say.
EngineRequest GetStarterSettingsRequest(KSServerSettings* settings) {
  EngineRequest request;
  request.command = P::getStarterSettings;
  request.answer = [settings](mxml_node_t* result) {
    mxml_node_t* received = result ? X::GetElement(result, P::settings) : nullptr;
    if (!received) return false;
    settings->available = true;
    X::GetConditionalString(received, "Name", settings->name);
    return true;
  };
  return request;
}

}  // namespace

KSCommandTag KSGetServerSettings(KSServerSettingsRef settings) {
  Require(settings, "KSGetServerSettings");
  KSSearchCenter* center = settings->server->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  return QueueRequest(center, settings->server, GetStarterSettingsRequest(settings));
}

bool KSGetServerSettingsWithTimeout(KSServerSettingsRef settings, double seconds) {
  Require(settings, "KSGetServerSettingsWithTimeout");
  KSSearchCenter* center = settings->server->center;
  std::unique_lock<std::mutex> lock(center->mutex);
  // A late reply still fills the settings.
  return RunQuietRequest(center, lock, settings->server, GetStarterSettingsRequest(settings),
                         seconds);
}

bool KSServerSettingsAvailable(KSServerSettingsRef settings) {
  Require(settings, "KSServerSettingsAvailable");
  std::lock_guard<std::mutex> lock(settings->server->center->mutex);
  return settings->available;
}

const char* KSServerSettingsGetName(KSServerSettingsRef settings) {
  Require(settings, "KSServerSettingsGetName");
  std::lock_guard<std::mutex> lock(settings->server->center->mutex);
  settings->nameOut = settings->name;
  return settings->nameOut.c_str();
}
