// Discovery of daemons on the local network by DNS-SD, through the machine's Avahi daemon:
// each resolved "_kestrun-serv._tcp" service becomes a server source marked discovered.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <string>

#include "client/engine/EngineInternals.h"
#include "starter/StarterProtocol.h"

struct KSDiscovery {
  KSSearchCenter* center = nullptr;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
};

namespace client_engine {

namespace {

// On Avahi's thread: a resolved service becomes (or refreshes) a discovered server.
void OnResolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                const AvahiAddress* address, uint16_t port, AvahiStringList*,
                AvahiLookupResultFlags, void* userData) {
  auto* discovery = static_cast<KSDiscovery*>(userData);
  if (event == AVAHI_RESOLVER_FOUND && address) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    AddDiscoveredServer(discovery->center, name ? name : text, text, port);
  }
  avahi_service_resolver_free(resolver);
}

void OnBrowsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* userData) {
  if (event != AVAHI_BROWSER_NEW) return;
  AvahiClient* client = avahi_service_browser_get_client(browser);
  // The resolver frees itself in its callback; one that cannot be made is a service that
  // stays unknown.
  avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                             AvahiLookupFlags(0), &OnResolved, userData);
}

}  // namespace

bool StartDiscovery(KSSearchCenter* center, std::string& problem) {
  if (center->discovery) return true;
  auto discovery = std::make_unique<KSDiscovery>();
  discovery->center = center;
  discovery->poll = avahi_threaded_poll_new();
  if (!discovery->poll) {
    problem = "the Avahi library cannot start";
    return false;
  }
  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL: no Avahi daemon is a failure at once, not a wait.
  discovery->client = avahi_client_new(avahi_threaded_poll_get(discovery->poll),
                                       AvahiClientFlags(0), nullptr, nullptr, &error);
  if (!discovery->client) {
    problem = std::string("no Avahi daemon: ") + avahi_strerror(error);
    avahi_threaded_poll_free(discovery->poll);
    return false;
  }
  discovery->browser = avahi_service_browser_new(
      discovery->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, StarterProtocol::serviceType, nullptr,
      AvahiLookupFlags(0), &OnBrowsed, discovery.get());
  if (!discovery->browser || avahi_threaded_poll_start(discovery->poll) < 0) {
    problem = std::string("the Avahi daemon refused the browser: ") +
              avahi_strerror(avahi_client_errno(discovery->client));
    avahi_client_free(discovery->client);
    avahi_threaded_poll_free(discovery->poll);
    return false;
  }
  center->discovery = discovery.release();
  return true;
}

void StopDiscovery(KSSearchCenter* center) {
  KSDiscovery* discovery = center->discovery;
  if (!discovery) return;
  // Joins Avahi's thread, which may be waiting for the search center's lock: called
  // without it.
  avahi_threaded_poll_stop(discovery->poll);
  avahi_client_free(discovery->client);  // frees the browser and the resolvers too
  avahi_threaded_poll_free(discovery->poll);
  delete discovery;
  center->discovery = nullptr;
}

}  // namespace client_engine
