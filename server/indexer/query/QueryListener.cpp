/*
 * Ties the shared listener to the query protocol: the base class does the accepting and greeting,
 * and each accepted connection becomes a receiver thread working on the same Indexer.
 */
#include "indexer/query/QueryListener.h"

#include "indexer/Indexer.h"
#include "indexer/query/QueryReceiver.h"
#include "net/CSSLConnection.h"

// The base is built first and already reads the indexer's settings, so indexer must be non-null
// with its port range filled in.
KestrunListener::KestrunListener(KestrunListener** slot, CMutex* ownerMutex, Indexer* indexer,
                                 bool acceptRemote)
    : ConnectionListener(slot, ownerMutex, &indexer->mExceptionQueue,
                         indexer->mServerSettings.IndexerPortRangeFirst,
                         indexer->mServerSettings.IndexerPortRangeLast, acceptRemote, false,
                         KestrunProtocol::greeting, KestrunProtocol::greetingAnswer,
                         KestrunProtocol::currentMajorVersion,
                         KestrunProtocol::currentMinorVersion),
      mIndexer(indexer) {}

bool KestrunListener::Handshake(CSSLConnection* connection) {
  return ConnectionListener::Handshake(connection);
}

CThread* KestrunListener::ProcessConnection(std::vector<CThread*>* list, CMutex* listMutex,
                                            CSSLConnection* connection) {
  // Registers itself in list under listMutex as its last step, so a throw here leaves the
  // connection with the listener.
  auto* receiver = new KestrunCommandReceiver(list, listMutex, mIndexer, connection);
  // Set before the thread starts, since Run applies it from the first header line on; it bounds a
  // message that has begun, not the idle time between messages.
  receiver->SetMessageTimeout(GetUnauthenticatedTimeout());
  return receiver;
}
