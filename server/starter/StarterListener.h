// StarterListener: the daemon's administration listener: the shared connection listener
// with the administration protocol's greeting and version, one StarterServer thread per
// accepted connection.
//
// Threads: built by the starter thread; runs on its own thread (see ConnectionListener).
#pragma once

#include <vector>

#include "foundation/ConnectionListener.h"

class CMutex;
class CSSLConnection;
class CThread;
class Starter;

class StarterListener : public ConnectionListener {
 public:
  // Binds a port of the Starter's port range at once, or throws ("NetC" 5 when the range is
  // taken, 10 when it is not within 0-65535). slot receives the listener and is cleared
  // when its thread ends.
  StarterListener(StarterListener** slot, CMutex* ownerMutex, Starter* starter, bool acceptRemote,
                  int32_t firstPort, int32_t lastPort);

  bool Handshake(CSSLConnection* connection) override;
  CThread* ProcessConnection(std::vector<CThread*>* list, CMutex* listMutex,
                             CSSLConnection* connection) override;

 private:
  Starter* mStarter;
};
