// The login decision of the query protocol's "Login" request, as the indexer thread serves
// it (the protocol's words and codes are in QueryProtocol.h), and the check under which the
// indexer thread reaches a query connection.
//
// Threads: pure functions, any thread; the back-off clock seam is for tests
// and may be called from any thread. KsWithLiveReceiver: the indexer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "indexer/query/QueryProtocol.h"

class Indexer;
class KestrunCommandReceiver;
class StarterSettings;

// What a "Login" asks.
struct QueryLoginRequest {
  std::string user;
  std::string passwordHash;  // the answer to the connection's challenge
  std::string localLoginKey;
  bool admin = false;  // administrator rights asked for
};

// What the connection becomes after a "Login", and the code it is told.
struct QueryLoginOutcome {
  bool verified = false;  // the credentials were accepted (even when not logged in)
  bool logged = false;
  bool admin = false;  // administrator rights granted
  int32_t error = KestrunQueryProtocol::loginErrorNone;
};

// The login decision for one index: checks the request against settings for the source at
// indexPath and maps the answer to the connection's flags and the error code. Nothing is
// verified without a challenge: with an empty one the stored hash itself would be a proof.
// challenge is the connection's (already used up by the caller); indexerLoginKey the
// indexer's local login key; local whether the client is on this machine.
QueryLoginOutcome KsDecideQueryLogin(StarterSettings& settings, const QueryLoginRequest& request,
                                     const std::string& challenge,
                                     const std::string& indexerLoginKey,
                                     const std::string& indexPath, bool local);

// Runs work while the query listener confirms that receiver's connection (of that serial;
// 0 any) still exists, with the listener's list mutex held so that the receiver stays alive
// meanwhile; false, without running it, when the connection has ended (or the listener is
// gone, which leaves nothing to confirm it with). A receiver pointer that came with an
// action is followed only in here: its connection may have ended while the action waited.
bool KsWithLiveReceiver(Indexer& indexer, KestrunCommandReceiver* receiver, uint64_t serial,
                        const std::function<void()>& work);
