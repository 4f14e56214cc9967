// StarterServer: the thread that serves one administration connection: it reads one XML
// message after the other, dispatches each to its handler and sends the reply, with the
// connection's compression and TLS options.
//
// Threads: built by the listener thread, then runs on its own thread and disposes of
// itself when the connection ends. Its logged and admin flags are written by its own
// thread only, with the listener's connection-list mutex held, and read by other threads
// (the one-administrator rule of logins) under that mutex. Everything else of it is used
// by its own thread only, apart from CloseConnection.
//
// What a peer may hold: the connection has the listener's time to log in (armed by the
// listener at accept, lifted here by a successful login); after that an idle connection
// stays. Once the first byte of a message has come, its header line must follow within
// the message time-out (the listener's UnauthenticatedTimeout), the body under the
// framing's progress rule. Lines about a peer that has not logged in go through the log's
// limit on such lines (CLogFile::PeerTimedLog), and so do the failures it causes with
// what it sends (a message the framing refuses, a TLS handshake that fails): they end the
// connection without reaching the exception queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CPipe.h"
#include "threads/CThread.h"
#include "xml/CDataCompressor.h"
#include "xml/XMLTreeHolder.h"

class CMutex;
class CSSLConnection;
class HierarchicalException;
class Starter;

class StarterServer : public CThread {
 public:
  // Takes the connection. Registers itself in the listener's list under listMutex, which
  // also becomes the thread's mutex.
  StarterServer(std::vector<CThread*>* list, CMutex* listMutex, Starter* starter,
                CSSLConnection* connection);
  ~StarterServer() override;

  // Seconds a message has, once its first byte has come (the listener sets it before the
  // thread starts; 30 until then).
  void SetMessageTimeout(int seconds) { mMessageTimeout = seconds; }

  // ---- Administration commands ----
  // The batch of a "StarterAdmin" request; returns "StarterAdminResult".
  XMLTree ProcessStarterAdmin(mxml_node_t* request);
  // Creates the folder and the missing folders above it.
  bool CreateFolders(const std::string& path);
  bool CreateFile(const std::string& path, const std::string& data, bool overwrite);
  // The file-sharing suggestions (StarterSharing.cpp): the reply items, "Success" last.
  void ProcessSuggestVolumeNameAndURLForSharedPath(mxml_node_t* command,
                                                   std::vector<XMLTree>& items);
  void ProcessSuggestFileSharingIntegration(mxml_node_t* command, std::vector<XMLTree>& items);

  // ---- The connection's state, for the handlers (own thread) ----
  bool IsLogged() const { return mLogged; }
  bool IsAdmin() const { return mAdmin; }
  const std::string& GetUser() const { return mUser; }
  const std::string& GetUserLibraryFolder() const { return mUserLibraryFolder; }
  const std::string& GetMachineLibraryFolder() const { return mMachineLibraryFolder; }
  // The peer's address as the connection reports it; empty when it could not be read.
  const std::string& GetPeerHost() const { return mPeerHost; }
  // The peer runs on this machine.
  bool IsLocal() const { return mLocal; }
  // The connection is under TLS or from this machine: only then may a reply carry
  // secrets (private key, passphrase, password hashes).
  bool IsSecureOrLocal() const;
  Starter& GetStarter() { return *mStarter; }
  // Where the starter thread puts the replies to this connection's requests.
  CPipe<XMLTree>& GetReplyQueue() { return mReplyQueue; }

  // ---- Other threads, with the connection-list mutex held ----
  // Both flags set: this connection holds the administrator login.
  bool HoldsAdministratorLogin() const { return mLogged && mAdmin; }
  // Ends the connection; its thread leaves through its next read.
  void CloseConnection();

 protected:
  int Run() override;
  void DeleteAndClearExternalRef() override;

 private:
  // The login handlers set the flags and the challenge of the connection they serve.
  friend class Starter;

  void ProcessXMLCommand(mxml_node_t* root);
  void Send(XMLTree reply);
  void EnableCompression(mxml_node_t* request);
  void StartTLS();
  void PostAction(int32_t kind);
  void LogThreadLine(const char* what);
  void LogPeerEnd(const char* what, const HierarchicalException& failure);

  std::vector<CThread*>* mList;
  CMutex* mListMutex;
  Starter* mStarter;
  CSSLConnection* mConnection;
  bool mDone = false;
  CompressionMethod mCompression = CompressionMethod::None;
  bool mLogged = false;
  bool mAdmin = false;
  std::string mUser;
  std::string mChallenge;
  std::unique_ptr<CDataCompressor> mCompressor;
  std::string mUserLibraryFolder;
  std::string mMachineLibraryFolder;
  std::string mPeerHost;
  bool mLocal = false;
  bool mProven = false;  // the peer has logged in once: its lines are logged in full
  int mMessageTimeout = 30;
  CPipe<XMLTree> mReplyQueue{-1};
};
