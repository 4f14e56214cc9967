// CNetService: announces one TCP service on the local network by DNS-SD (multicast DNS),
// through the machine's Avahi daemon.
//
// One object holds at most one registration. Register replaces the current one; Withdraw
// and the destructor take it back. When no Avahi daemon is reachable (common in containers
// and on build machines) Register fails quickly with a reason in LastProblem; it never
// waits for a daemon to appear. A registration lives as long as the object or until the
// daemon goes away; it is not brought back by itself when the daemon restarts.
//
// Threads: every call may come from any thread; calls are serialised inside. While a
// registration exists the object runs one helper thread of the Avahi library.
#pragma once

#include <cstdint>
#include <string>

class CNetService {
 public:
  CNetService();
  ~CNetService();
  CNetService(const CNetService&) = delete;
  CNetService& operator=(const CNetService&) = delete;

  // Withdraws the current registration, then announces `name` (empty: the machine's host
  // name as the Avahi daemon knows it) of `type` (such as "_kestrun-serv._tcp") on `port`.
  // `host`, when not empty, is the host name that clients are sent to resolve (a name
  // without a dot gets ".local" appended); empty: this machine's own mDNS name.
  // A service that does not accept remote peers is not announced at all: announcing it
  // would only send other machines to a port that refuses them, and multicast DNS has no
  // announcement limited to this machine. That case withdraws and returns true.
  // Returns true once the announcement was handed to the daemon and did not fail within
  // a short wait (a name taken by another machine is replaced by "name #2" and so on, as
  // DNS-SD asks); false, with LastProblem set, otherwise. Waits at most about 2 s.
  bool Register(const std::string& name, const std::string& type, uint16_t port,
                const std::string& host, bool acceptRemote);

  // Takes the current registration back (nothing when there is none).
  void Withdraw();

  // Why the last Register failed, or a failure the daemon reported later (for instance
  // that it went away); empty when there was none.
  std::string LastProblem() const;

  // The name under which the service is currently announced (after any renaming), empty
  // when nothing is announced.
  std::string RegisteredName() const;

 private:
  struct Impl;
  Impl* mImpl;
};
