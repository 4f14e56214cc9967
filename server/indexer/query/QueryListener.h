// KestrunListener: the indexer's query listener: the shared connection listener on a port
// of the server's indexer port range, with the query protocol's greeting ("Hello Kestrun",
// answered "Welcome to Kestrun" and version 4.2), one query connection thread per client.
//
// Threads: built by the indexer thread (the port is bound, or the constructor throws,
// before the thread exists); runs on its own thread (see ConnectionListener). The
// Indexer's query listener slot holds it under the slot's mutex until its thread ends.
#pragma once

#include <vector>

#include "foundation/ConnectionListener.h"
#include "indexer/query/QueryProtocol.h"

class CMutex;
class CSSLConnection;
class CThread;
class Indexer;

class KestrunListener : public ConnectionListener {
 public:
  // Binds a port of the indexer port range of the indexer's server settings; failures
  // ("NetC" 5 when every port is taken, 10 for a range outside 0-65535) are thrown.
  KestrunListener(KestrunListener** slot, CMutex* ownerMutex, Indexer* indexer, bool acceptRemote);

  bool Handshake(CSSLConnection* connection) override;
  // Builds the connection's query thread (a KestrunCommandReceiver, not started; the
  // listener starts it), which owns the connection from then on.
  CThread* ProcessConnection(std::vector<CThread*>* list, CMutex* listMutex,
                             CSSLConnection* connection) override;

 private:
  Indexer* mIndexer;
};
