/*
 * Ties the generic connection listener to the Starter: the base class gets the protocol's
 * constants, and each connection handed over becomes a StarterServer that shares the one Starter.
 */
#include "starter/StarterListener.h"

#include "starter/Starter.h"
#include "starter/StarterProtocol.h"
#include "starter/StarterServer.h"

// starter must not be null: its exception queue is fetched for the base class before mStarter is
// set.
StarterListener::StarterListener(StarterListener** slot, CMutex* ownerMutex, Starter* starter,
                                 bool acceptRemote, int32_t firstPort, int32_t lastPort)
    : ConnectionListener(slot, ownerMutex, &starter->GetExceptionQueue(), firstPort, lastPort,
                         acceptRemote, false, StarterProtocol::greating,
                         StarterProtocol::greatingAnswer, StarterProtocol::currentMajorVersion,
                         StarterProtocol::currentMinorVersion),
      mStarter(starter) {}

bool StarterListener::Handshake(CSSLConnection* connection) {
  return ConnectionListener::Handshake(connection);
}

CThread* StarterListener::ProcessConnection(std::vector<CThread*>* list, CMutex* listMutex,
                                            CSSLConnection* connection) {
  // The list and its mutex go along because Starter::Login walks a connection's list, under that
  // mutex, to find other administrators.
  auto* server = new StarterServer(list, listMutex, mStarter, connection);
  // Nobody has logged in on a new connection yet, so it begins with the unauthenticated timeout.
  server->SetMessageTimeout(GetUnauthenticatedTimeout());
  return server;
}
