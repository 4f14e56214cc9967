// The administration connection: message loop, dispatch, and the two connection options
// (compression, TLS).
#include "starter/StarterServer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/HierarchicalException.h"
#include "net/CSSLConnection.h"
#include "runtime/CLogFile.h"
#include "runtime/StandardFolders.h"
#include "starter/Starter.h"
#include "starter/StarterProtocol.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"

namespace {

namespace X = XMLHelper;
namespace P = StarterProtocol;

constexpr uint32_t kNetC = net_error::kClass;
constexpr uint32_t kSSer = KsClassCode("SSer");
constexpr int32_t kNetTimeOut = net_error::kTimeOut;
constexpr int32_t kNetWrongUse = net_error::kWrongUse;
using net_error::kDeadlineError;
constexpr int kHeaderLineMaxLength = 256;
constexpr int kReceiveSeconds = 10;
// The largest message of a connection without the administrator login (requests before
// and after a login are a few hundred bytes; GetSources, ChangePassword).
constexpr size_t kUnprivilegedMessageLength = size_t(256) << 10;
constexpr int kSendSeconds = 60;

// What the peer sent could not be taken as a message (refused header, too large, not XML,
// damaged compression): the peer's doing, not the daemon's.
bool IsRefusedMessage(const HierarchicalException& failure) {
  return failure.Has(X::kErrorClass, X::kBadHeaderLine) ||
         failure.Has(X::kErrorClass, X::kTooLarge) ||
         failure.Has(X::kErrorClass, X::kMalformedDocument) ||
         failure.Has(X::kErrorClass, X::kDecompressionFailed);
}

}  // namespace

StarterServer::StarterServer(std::vector<CThread*>* list, CMutex* listMutex, Starter* starter,
                             CSSLConnection* connection)
    : CThread(nullptr, listMutex, nullptr),
      mList(list),
      mListMutex(listMutex),
      mStarter(starter),
      mConnection(connection) {
  // Everything that may fail comes before the registrations: a constructor that throws
  // must leave no trace in the lists (and leaves the connection to the listener).
  mUserLibraryFolder = KsStandardFolder(kKsUserLibraryFolder, false);
  mMachineLibraryFolder = KsStandardFolder(kKsMachineLibraryFolder, false);
  try {
    uint16_t port = 0;
    mConnection->GetPeerAddress(mPeerHost, port);
    mLocal = CSSLConnection::IsLocalAddress(mPeerHost);
  } catch (const HierarchicalException&) {
    // A peer whose address cannot be read is treated as remote, the safer guess.
    mPeerHost.clear();
    mLocal = false;
  }
  mStarter->RegisterConnection(this);
  try {
    StMutexLocker locker(mListMutex);
    mList->push_back(this);
  } catch (...) {
    // Whatever the push threw, the Starter must not keep a connection whose constructor
    // failed.
    mStarter->UnregisterConnection(this);
    throw;
  }
}

StarterServer::~StarterServer() {
  // A thread deleted without having run (its start failed) must not stay where other
  // threads find it; after a normal end these find nothing left to remove.
  mStarter->UnregisterConnection(this);
  {
    StMutexLocker locker(mListMutex);
    mList->erase(std::remove(mList->begin(), mList->end(), static_cast<CThread*>(this)),
                 mList->end());
  }
  delete mConnection;
}

void StarterServer::DeleteAndClearExternalRef() {
  mStarter->UnregisterConnection(this);
  {
    StMutexLocker locker(mListMutex);
    mList->erase(std::remove(mList->begin(), mList->end(), static_cast<CThread*>(this)),
                 mList->end());
  }
  CThread::DeleteAndClearExternalRef();
}

bool StarterServer::IsSecureOrLocal() const { return mLocal || mConnection->IsTLS(); }

void StarterServer::CloseConnection() { mConnection->Close(); }

void StarterServer::LogThreadLine(const char* what) {
  CLogFile* log = mStarter->GetLog();
  if (!log || !(log->GetCategory() & 1u)) return;
  // A peer that has not logged in is limited in what it can make the log keep.
  if (mProven) {
    log->TimedLog("client thread 0x%016" PRIxPTR " %s\n", reinterpret_cast<uintptr_t>(this), what);
  } else {
    log->PeerTimedLog("client thread 0x%016" PRIxPTR " %s\n", reinterpret_cast<uintptr_t>(this),
                      what);
  }
}

void StarterServer::LogPeerEnd(const char* what, const HierarchicalException& failure) {
  std::string why;
  if (failure.FirstIs(kNetC, kNetTimeOut)) {
    why = failure.First().error == kDeadlineError
              ? std::string("no login within the time allowed")
              : "a message stalled for " + std::to_string(mMessageTimeout) + " s";
  } else if (what != nullptr) {
    why = std::string(what) + ": " + failure.what();
  } else {
    return;  // the peer left: nothing worth a line
  }
  LogThreadLine(("closes the connection: " + why).c_str());
}

void StarterServer::PostAction(int32_t kind) {
  Starter::Action action;
  action.kind = kind;
  action.logged = mLogged;
  action.admin = mAdmin;
  mStarter->GetActionQueue().Put(action);
}

int StarterServer::Run() {
  try {
    LogThreadLine("started");
    mDone = false;
    PostAction(Starter::kClientConnectedAction);
    while (!mDone) {
      std::string line;
      try {
        // Between messages the connection may idle (until a login, only as long as the
        // listener's deadline lets it); a message that has begun must come whole.
        mConnection->WaitForInput(0);
        mConnection->ReadLine(line, mMessageTimeout, kHeaderLineMaxLength);
      } catch (const HierarchicalException& failure) {
        if (failure.GetLevelCount() > 0 && failure.First().classCode == kNetC) {
          LogPeerEnd(nullptr, failure);
          break;
        }
        throw;
      }
      if (!X::IsXMLStreamHeaderLine(line)) {
        mDone = true;
        break;
      }
      XMLTree root;
      try {
        // Until an administrator has logged in, a message is small: a peer that has proved
        // nothing must not make the daemon decode and parse tens of megabytes.
        const size_t maxLength =
            mLogged && mAdmin ? X::kMaxDocumentLength : kUnprivilegedMessageLength;
        root.reset(X::ReceiveXMLFromConnection(mConnection, kReceiveSeconds, line,
                                               mCompressor.get(), maxLength));
      } catch (const HierarchicalException& failure) {
        if (X::IsEndOfConnection(failure)) {
          LogPeerEnd(nullptr, failure);
          break;
        }
        if (IsRefusedMessage(failure)) {
          LogPeerEnd("refused a message", failure);
          break;
        }
        throw;
      }
      if (!root) continue;
      ProcessXMLCommand(root.get());
    }
  } catch (...) {
    // The top of the connection's thread: whatever stopped it goes to the exception queue,
    // where the starter thread logs it.
    std::unique_ptr<HierarchicalException> failure = GiveUpWithLevel(kSSer);
    const std::string text = failure->what();  // the put takes the failure, even when it fails
    try {
      mStarter->GetExceptionQueue().Put(std::move(failure));
    } catch (const std::exception&) {
      std::fprintf(stderr, "StarterServer: a failure could not be queued: %s\n", text.c_str());
    }
  }
  try {
    PostAction(Starter::kClientDisconnectedAction);
    LogThreadLine("stopped");
  } catch (...) {
    // The daemon is going away (its queues are aborted, the log may be full); nobody is left
    // to count this connection or read the line, and the thread must still end.
    std::fprintf(stderr, "StarterServer: end of connection not recorded: %s\n",
                 CurrentHierarchicalException().what());
  }
  return 0;
}

void StarterServer::Send(XMLTree reply) {
  if (!reply) return;
  try {
    mxml_node_t* root = reply.get();
    X::SendXMLToConnection(mConnection, kSendSeconds, mCompression, mCompressor.get(), false, root,
                           nullptr);
  } catch (const HierarchicalException& failure) {
    // A peer that left before its reply is the end of the connection, not a fault.
    if (!X::IsEndOfConnection(failure)) throw;
    mDone = true;
  }
}

void StarterServer::ProcessXMLCommand(mxml_node_t* root) {
  const std::string_view name = X::GetElementName(root);
  if (name.empty()) return;
  XMLTree reply;
  if (name == P::enableCompression) {
    EnableCompression(root);
    return;
  }
  if (name == P::startTLS) {
    StartTLS();
    return;
  }
  if (name == P::getPublicInfos) {
    reply = mStarter->GetPublicInfos(mChallenge);
  } else if (name == P::login) {
    reply = mStarter->Login(root, this, mChallenge, mLogged, mAdmin, mUser);
    if (mLogged && !mProven) {
      // Proved: the connection may stay as long as its peer likes.
      mConnection->ClearDeadline();
      mProven = true;
    }
  } else if (name == P::getSources) {
    reply = mStarter->GetSources(this);
  } else if (name == P::changePassword) {
    reply = mStarter->ChangePassword(this, root);
  } else if (name == P::starterAdmin) {
    if (mAdmin) {
      reply = ProcessStarterAdmin(root);
    } else {
      // Told, as the other commands that need a login tell, rather than left waiting.
      reply.reset(X::AddElement(nullptr, P::starterAdminResult));
      X::AddString(reply.get(), P::notLoggedIn, "");
    }
  } else {
    return;
  }
  Send(std::move(reply));
}

void StarterServer::EnableCompression(mxml_node_t* request) {
  std::string method;
  if (!X::GetString(request, P::compressionMethod, method)) return;
  if (method == P::methodBzip2) {
    mCompression = CompressionMethod::Bzip2;
  } else if (method == P::methodZstd) {
    mCompression = CompressionMethod::Zstd;
  } else if (method == P::methodLzma2) {
    mCompression = CompressionMethod::Lzma2;
  } else {
    return;
  }
  if (!mCompressor) mCompressor = std::make_unique<CDataCompressor>();
}

void StarterServer::StartTLS() {
  bool available = false;
  std::string certificate;
  std::string key;
  std::string passphrase;
  {
    StMutexLocker locker(&mStarter->GetMutex());
    StarterSettings& settings = mStarter->GetSettingsStore();
    available = settings.TLSAvailable;
    if (available) {
      certificate = settings.TLSCertificateData;
      key = settings.TLSPrivateKeyData;
      passphrase = settings.TLSPrivateKeyPassphrase;
    }
  }
  Send(XMLTree(X::AddBool(nullptr, P::startingTLS, available)));
  if (!available || mDone) return;
  mConnection->UseCertificateAndPrivateKeyData(certificate.c_str(), key.c_str(), passphrase.c_str(),
                                               nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr);
  try {
    mConnection->StartTLS(false, 256, 0);
  } catch (const HierarchicalException& failure) {
    // A handshake that the peer breaks off or garbles ends only its connection; asking
    // twice (TLS already on) is a fault worth the exception queue.
    if (failure.GetLevelCount() == 0 || failure.First().classCode != kNetC ||
        failure.First().what == kNetWrongUse) {
      throw;
    }
    LogPeerEnd("could not start TLS", failure);
    mConnection->Close();
    mDone = true;
  }
}
