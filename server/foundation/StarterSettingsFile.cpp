// The settings file of the store: "Kestrun Starter Settings.kssstg" with its TLS side files
// in the server data folder, read tolerantly (every element optional, older forms of the
// secrets accepted) and written by updating the existing document in place, so that
// elements this version does not know survive.
//
// Data safety: a read that could not take the whole file leaves the store unwritable (see
// GetReadProblem), because the next write would otherwise replace the users and sources it
// failed to read with whatever the store holds. Every file is replaced atomically; the
// settings file and the private key and passphrase files are private to the user.
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/HierarchicalException.h"
#include "crypto/CCertificateServices.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "foundation/IndexerLaunchFiles.h"
#include "foundation/StarterSettings.h"
#include "foundation/StarterSettingsElements.h"
#include "net/CSSLConnection.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;

constexpr char kCertificateFileName[] = "Kestrun Starter TLS Certificate.pem";
constexpr char kPrivateKeyFileName[] = "Kestrun Starter TLS Private Key.pem";
constexpr char kPassphraseFileName[] = "Kestrun Starter TLS Private Key Passphrase2.txt";
constexpr char kOlderPassphraseFileName[] = "Kestrun Starter TLS Private Key Passphrase.txt";
constexpr char kDefaultIndexName[] = "Main Index.ksindex";
constexpr char kOtherProgramsFolderName[] = "Kestrun";

using settings_elements::kCertificateElement;
using settings_elements::kPrivateKeyElement;
using settings_elements::Presence;
using settings_elements::RootRule;
using settings_elements::SourceRule;
using settings_elements::UserRule;

constexpr char kPassphraseElement[] = "TLSPrivateKeyPassphrase2";
constexpr char kOlderPassphraseElement[] = "TLSPrivateKeyPassphrase";

constexpr char kSelfSignedDescription[] = "Kestrun TLS 2048-bit Self-signed Certificate";
constexpr char kSelfSignedLabel[] = "Kestrun Self-signed certificate";

constexpr int32_t kSettingsVersion = 1;
constexpr int32_t kDefaultStarterPort = 50000;

// The data folder of the server programs, or of the other programs when server is false.
std::string DataFolder(bool server, bool create) {
  if (server) return KsProductFolder(create);
  const std::string folder =
      KsJoinPath(KsStandardFolder(kKsUserLibraryFolder, create), kOtherProgramsFolderName);
  if (create && !KsIsFolder(folder)) KsCreateFolder(folder, 0700);
  return folder;
}

// The root "Settings" element of a settings document; null when the document has none.
// A text that is not XML throws.
mxml_node_t* ParseSettingsRoot(const std::string& text) {
  return X::RepairAndExtractRoot(X::LoadString(text), "Settings");
}

uint32_t SideFileMode(const char* sideFileName) {
  // The certificate is public by nature; everything else beside the settings is a secret.
  return std::strcmp(sideFileName, kCertificateFileName) == 0 ? 0644 : 0600;
}

std::string ExceptionText(const HierarchicalException& e) { return e.what(); }

std::string DecryptAES256(const std::string& stored) {
  std::string plain;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey,
                                                        stored, plain);
  return plain;
}

std::string EncryptAES256(const std::string& plain) {
  std::string stored;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, KsSharedSecrets().symmetricKey, plain,
                                                        stored);
  return stored;
}

std::string HashPassword(const std::string& password) {
  std::string hash;
  CSSLConnection::CryptographicHashSHA3_512(password, KsSharedSecrets().passwordSalt, true, hash);
  return hash;
}

// The two hash elements and the plain one of a user or a source: only the SHA3-512 hash
// when it is there, else the older hash, else the plain password hashed.
void ReadPasswordHashes(mxml_node_t* element, const char* sha3Name, const char* olderName,
                        const char* plainName, std::string& sha3Hash, std::string& olderHash) {
  if (X::GetElement(element, sha3Name) != nullptr) {
    X::GetString(element, sha3Name, sha3Hash);
  } else if (X::GetElement(element, olderName) != nullptr) {
    X::GetString(element, olderName, olderHash);
  } else {
    std::string plain;
    if (X::GetString(element, plainName, plain) && !plain.empty()) {
      sha3Hash = HashPassword(plain);
    }
  }
}

void WritePasswordHashes(mxml_node_t* element, const char* sha3Name, const char* olderName,
                         const std::string& sha3Hash, const std::string& olderHash) {
  if (!sha3Hash.empty()) {
    X::AddString(element, sha3Name, sha3Hash);
  } else if (!olderHash.empty()) {
    X::AddString(element, olderName, olderHash);
  }
}

// Reads the plain elements that a visit names from one element of the file.
class PlainReader {
 public:
  explicit PlainReader(mxml_node_t* element) : mElement(element) {}
  void Int(const char* name, int32_t& value, Presence presence) {
    if (presence == Presence::kKept) {
      X::GetInt(mElement, name, value);
    } else {
      X::GetConditionalInt(mElement, name, value);
    }
  }
  void String(const char* name, std::string& value, Presence presence) {
    if (presence == Presence::kKept) {
      X::GetString(mElement, name, value);
    } else {
      X::GetConditionalString(mElement, name, value);
    }
  }
  void Flag(const char* name, bool& value, Presence presence) {
    if (presence == Presence::kKept) {
      X::GetBool(mElement, name, value);
    } else {
      X::GetConditionalBool(mElement, name, value);
    }
  }

 protected:
  mxml_node_t* mElement;
};

// Reading takes the first element of a name. A later twin left in a file written in place
// would be read as soon as the first goes (a value written as absent), bringing a stale
// value back, so a value written in place leaves no twin.
void DropTwins(mxml_node_t* parent, const char* name) {
  mxml_node_t* first = X::GetElement(parent, name);
  if (first == nullptr) return;
  while (mxml_node_t* twin = X::GetNextTwinElement(first)) X::FreeTree(twin);
}

// Writes the plain elements that a visit names: replaced in place in the root, which keeps
// the elements this version does not know, or added to a new element.
class PlainWriter {
 public:
  PlainWriter(mxml_node_t* element, bool inPlace) : mElement(element), mInPlace(inPlace) {}
  void Int(const char* name, int32_t value, Presence presence) {
    if (presence == Presence::kOptional) {
      if (mInPlace) DropTwins(mElement, name);
      mInPlace ? X::SetConditionalInt(mElement, name, value)
               : X::AddConditionalInt(mElement, name, value);
    } else {
      mInPlace ? X::SetInt(mElement, name, value) : X::AddInt(mElement, name, value);
    }
  }
  void String(const char* name, const std::string& value, Presence presence) {
    if (presence == Presence::kOptional) {
      if (mInPlace) DropTwins(mElement, name);
      mInPlace ? X::SetConditionalString(mElement, name, value)
               : X::AddConditionalString(mElement, name, value);
    } else {
      mInPlace ? X::SetString(mElement, name, value) : X::AddString(mElement, name, value);
    }
  }
  void Flag(const char* name, bool value, Presence presence) {
    if (presence == Presence::kOptional) {
      if (mInPlace) DropTwins(mElement, name);
      mInPlace ? X::SetConditionalBool(mElement, name, value)
               : X::AddConditionalBool(mElement, name, value);
    } else {
      mInPlace ? X::SetBool(mElement, name, value) : X::AddBool(mElement, name, value);
    }
  }

 protected:
  mxml_node_t* mElement;
  bool mInPlace;
};

class UserReader : public PlainReader {
 public:
  UserReader(mxml_node_t* element, StarterSettings::User& user)
      : PlainReader(element), mUser(user) {}
  void Own(UserRule) {
    ReadPasswordHashes(mElement, "PasswordHashSHA3_512", "PasswordHash", "Password",
                       mUser.PasswordHashSHA3_512, mUser.PasswordHash);
  }

 private:
  StarterSettings::User& mUser;
};

class UserWriter : public PlainWriter {
 public:
  UserWriter(mxml_node_t* element, const StarterSettings::User& user)
      : PlainWriter(element, false), mUser(user) {}
  void Own(UserRule) {
    WritePasswordHashes(mElement, "PasswordHashSHA3_512", "PasswordHash",
                        mUser.PasswordHashSHA3_512, mUser.PasswordHash);
  }

 private:
  const StarterSettings::User& mUser;
};

StarterSettings::User ReadUser(mxml_node_t* element) {
  StarterSettings::User user;
  UserReader reader(element, user);
  settings_elements::VisitUserElements(user, reader);
  return user;
}

// The ID of a source read without one is new, and every ID read is noted so that new ones
// never repeat it; both change the store.
class SourceReader : public PlainReader {
 public:
  SourceReader(mxml_node_t* element, StarterSettings::Source& source, StarterSettings& store)
      : PlainReader(element), mSource(source), mStore(store) {}
  void Own(SourceRule rule) {
    switch (rule) {
      case SourceRule::kID:
        if (!X::GetInt(mElement, "ID", mSource.ID)) mSource.ID = mStore.NewSourceID();
        mStore.NoteSourceID(mSource.ID);
        break;
      case SourceRule::kUserUIDs:
        if (mxml_node_t* uids = X::GetElement(mElement, "UserUIDs")) {
          for (mxml_node_t* uid = X::GetFirstChildElement(uids); uid != nullptr;
               uid = X::GetNextSiblingElement(uid)) {
            int32_t value = 0;
            // A UID that is not a number names nobody; 0 could name a real user.
            if (X::GetElementName(uid) == "UID" && X::GetInt(uid, nullptr, value)) {
              mSource.UserUIDs.push_back(value);
            }
          }
        }
        break;
      case SourceRule::kAnonymousPassword:
        ReadPasswordHashes(mElement, "AnonymousPasswordHashSHA3_512", "AnonymousPasswordHash",
                           "AnonymousPassword", mSource.AnonymousPasswordHashSHA3_512,
                           mSource.AnonymousPasswordHash);
        break;
      case SourceRule::kEncryptionPassword: {
        std::string password;
        X::GetString(mElement, "EncryptionPasswordAES256", password);
        if (!password.empty()) {
          mSource.EncryptionPassword = DecryptAES256(password);
        } else if (X::GetString(mElement, "EncryptionPassword", password) && !password.empty()) {
          CCryptoServices::SymetricDecryptBlowfishBase64(KsSharedSecrets().symmetricKey, password,
                                                         mSource.EncryptionPassword);
        }
        break;
      }
    }
  }

 private:
  StarterSettings::Source& mSource;
  StarterSettings& mStore;
};

class SourceWriter : public PlainWriter {
 public:
  SourceWriter(mxml_node_t* element, const StarterSettings::Source& source)
      : PlainWriter(element, false), mSource(source) {}
  void Own(SourceRule rule) {
    switch (rule) {
      case SourceRule::kID:
        X::AddInt(mElement, "ID", mSource.ID);
        break;
      case SourceRule::kUserUIDs: {
        mxml_node_t* uids = X::AddElement(mElement, "UserUIDs");
        for (int32_t uid : mSource.UserUIDs) X::AddInt(uids, "UID", uid);
        break;
      }
      case SourceRule::kAnonymousPassword:
        WritePasswordHashes(mElement, "AnonymousPasswordHashSHA3_512", "AnonymousPasswordHash",
                            mSource.AnonymousPasswordHashSHA3_512, mSource.AnonymousPasswordHash);
        break;
      case SourceRule::kEncryptionPassword:
        X::AddString(mElement, "EncryptionPasswordAES256",
                     EncryptAES256(mSource.EncryptionPassword));
        break;
    }
  }

 private:
  const StarterSettings::Source& mSource;
};

// The root read into the store; the format version is kept for the sources' rules.
class RootReader : public PlainReader {
 public:
  RootReader(mxml_node_t* root, StarterSettings& store) : PlainReader(root), mStore(store) {}
  int32_t Version() const { return mVersion; }
  void Own(RootRule rule) {
    switch (rule) {
      case RootRule::kVersion:
        X::GetConditionalInt(mElement, "StarterSettingsVersion", mVersion);
        break;
      case RootRule::kKestrunFolder:
        // This machine's folder, once known, wins over one recorded on another machine.
        if (mStore.KestrunFolder.empty()) {
          X::GetString(mElement, "KestrunFolder", mStore.KestrunFolder);
        }
        break;
      case RootRule::kRunTimes:
        // Whole seconds since 1970: 32 bits would wrap in 2038 and make the running daemon
        // look stopped.
        mStore.StarterPIDBootTime = 0;
        mStore.StarterPIDLastTime = 0;
        GetRunRecordTime(mElement, "StarterPIDBootTime", mStore.StarterPIDBootTime);
        GetRunRecordTime(mElement, "StarterPIDLastTime", mStore.StarterPIDLastTime);
        break;
      case RootRule::kFixedPort:
        // A fixed port alone is a range of one; explicit range elements win.
        X::GetInt(mElement, "StarterFixedPort", mStore.StarterPortRangeFirst);
        mStore.StarterPortRangeLast = mStore.StarterPortRangeFirst;
        break;
      case RootRule::kPassphrase: {
        std::string stored;
        if (X::GetString(mElement, kPassphraseElement, stored)) {
          mStore.TLSPrivateKeyPassphrase = DecryptAES256(stored);
        }
        if (mStore.TLSPrivateKeyPassphrase.empty() &&
            X::GetString(mElement, kOlderPassphraseElement, stored)) {
          CCryptoServices::SymetricDecryptAES128Base64(KsSharedSecrets().symmetricKey, stored,
                                                       mStore.TLSPrivateKeyPassphrase);
        }
        break;
      }
    }
  }

 private:
  StarterSettings& mStore;
  int32_t mVersion = 0;
};

class RootWriter : public PlainWriter {
 public:
  RootWriter(mxml_node_t* root, const StarterSettings& store)
      : PlainWriter(root, true), mStore(store) {}
  void Own(RootRule rule) {
    switch (rule) {
      case RootRule::kVersion:
        X::SetInt(mElement, "StarterSettingsVersion", kSettingsVersion);
        break;
      case RootRule::kKestrunFolder:
        X::SetString(mElement, "KestrunFolder", mStore.KestrunFolder);
        break;
      case RootRule::kRunTimes:
        for (const char* name : {"StarterPIDBootTime", "StarterPIDLastTime"}) {
          DropTwins(mElement, name);
        }
        X::SetConditionalInt64(mElement, "StarterPIDBootTime", mStore.StarterPIDBootTime);
        X::SetConditionalInt64(mElement, "StarterPIDLastTime", mStore.StarterPIDLastTime);
        break;
      case RootRule::kFixedPort:
        DropTwins(mElement, "StarterFixedPort");
        X::SetConditionalInt(mElement, "StarterFixedPort", mStore.StarterPortRangeFirst);
        break;
      case RootRule::kPassphrase:
        X::SetString(mElement, kPassphraseElement, EncryptAES256(mStore.TLSPrivateKeyPassphrase));
        // The older form was taken into the passphrase when read; kept, it could bring back
        // a passphrase that has since been cleared.
        while (X::Delete(mElement, kOlderPassphraseElement)) {
        }
        break;
    }
  }

 private:
  const StarterSettings& mStore;
};

// What the certificate step leaves behind besides the store's fields.
struct CertificateOutcome {
  bool keptUnloadable = false;  // an authority's certificate whose key does not load
  std::string problem;
};

// The certificate step of a read (the fields are the store's).
class CertificateStep {
 public:
  explicit CertificateStep(StarterSettings& store) : mStore(store) {}

  CertificateOutcome Run(StarterSettings::CertificateFlag flag) {
    bool create = false;
    if (flag == StarterSettings::AlwaysRenew) {
      create = true;
    } else if (flag == StarterSettings::RenewIfNeeded) {
      create = NeedsNewCertificate();
    }
    if (create) Create();
    return std::move(mOutcome);
  }

 private:
  // Read at most once per step; a host name that cannot be read counts as none.
  const std::string& HostName() {
    if (!mHostName) {
      try {
        mHostName = mStore.GetServices().hostName();
      } catch (const std::exception&) {
        mHostName = std::string();
      }
    }
    return *mHostName;
  }

  bool NeedsNewCertificate() {
    if (mStore.TLSCertificateData.empty() || mStore.TLSPrivateKeyData.empty()) return true;
    std::string subject, issuer, other;
    long expiry = 0;
    int status = 0;
    try {
      CSSLConnection connection;
      connection.UseCertificateAndPrivateKeyData(mStore.TLSCertificateData.c_str(),
                                                 mStore.TLSPrivateKeyData.c_str(),
                                                 mStore.TLSPrivateKeyPassphrase.c_str(), &subject,
                                                 nullptr, &issuer, &other, &expiry, &status);
    } catch (const HierarchicalException& failure) {
      return !KeepUnloadableAuthorityCertificate(failure);
    }
    if (subject != issuer) return false;  // issued by an authority: the administrator's
    const std::string& host = HostName();
    if (!host.empty() && host != subject) return true;
    int64_t now = 0;
    try {
      now = mStore.GetServices().now();
    } catch (const std::exception&) {
      return true;  // without the time the certificate cannot be judged fresh
    }
    return int64_t(expiry) <= now || status == kCertificateStatusRenewSelfSigned;
  }

  // A certificate from an authority was bought or issued on purpose: a key that does not
  // load (wrong passphrase, a key of another certificate) is for the administrator to mend,
  // and replacing the pair by a self-signed one would throw it away.
  bool KeepUnloadableAuthorityCertificate(const HierarchicalException& failure) {
    KsCertificateReport report;
    try {
      CCertificateServices::DescribeCertificatePEM(mStore.TLSCertificateData, report);
    } catch (const HierarchicalException&) {
      return false;  // the certificate itself is unreadable: a new one is the only cure
    }
    if (report.subject == report.issuer) return false;
    mOutcome.keptUnloadable = true;
    mOutcome.problem = "the TLS certificate \"" + report.subject + "\" issued by \"" +
                       report.issuer +
                       "\" is kept but cannot be used: its private key does not load (" +
                       ExceptionText(failure) + ")";
    return true;
  }

  void Create() {
    const std::string host = HostName();
    const std::string commonName = host.empty() ? kSelfSignedLabel : host;
    std::string certificate, key;
    try {
      CSSLConnection::CreateSelfSignedCertificate(2048, 0, 9125, "CH", kSelfSignedLabel,
                                                  commonName.c_str(), certificate, key);
    } catch (const HierarchicalException& failure) {
      // The old pair, passphrase and domain name stay as they are.
      mOutcome.problem = "a new self-signed TLS certificate could not be made for \"" + commonName +
                         "\" (" + ExceptionText(failure) + ")";
      return;
    }
    mStore.TLSCertificateDescription = kSelfSignedDescription;
    if (!host.empty()) mStore.TLSCertificateDescription += " (" + host + ")";
    mStore.TLSCertificateData = std::move(certificate);
    mStore.TLSPrivateKeyData = std::move(key);
    mStore.TLSPrivateKeyPassphrase.clear();
    mStore.TLSCustomDomainName.clear();
  }

  StarterSettings& mStore;
  std::optional<std::string> mHostName;
  CertificateOutcome mOutcome;
};

HierarchicalException WithLevel(HierarchicalException failure, int32_t what,
                                const std::string& name) {
  failure.AddLevel(StarterSettings::kErrorClass, what, StarterSettings::kWhenWrite, 0, name);
  return failure;
}

}  // namespace

bool StarterSettings::GetSettingsSpec(const char* fileName, bool server, bool temporary,
                                      std::string& result) {
  const std::string folder = DataFolder(server, true);
  if (KestrunFolder.empty()) KestrunFolder = folder;
  result = KsJoinPath(folder, std::string(fileName) + (temporary ? ".tmp" : ""));
  return KsFileExists(result);
}

void StarterSettings::ReadSeparateSetting(bool server, const char* sideFileName, mxml_node_t* root,
                                          const char* elementName) {
  std::string path;
  if (GetSettingsSpec(sideFileName, server, false, path)) {
    X::SetConditionalString(root, elementName, KsReadFile(path));
  }
}

void StarterSettings::WriteSeparateSetting(bool server, const char* sideFileName, mxml_node_t* root,
                                           const char* elementName) {
  std::string text;
  X::GetConditionalString(root, elementName, text);
  X::Delete(root, elementName);
  std::string path;
  const bool exists = GetSettingsSpec(sideFileName, server, false, path);
  if (!text.empty()) {
    KsWriteFileAtomic(path, text, SideFileMode(sideFileName));
  } else if (exists) {
    // Left in place, the old text would come back with the next read.
    KsDeleteFile(path);
  }
}

void StarterSettings::ReadStarterSettings(bool server, bool checkCertificate,
                                          CertificateFlag flag) {
  std::string problem;
  std::string path;
  try {
    if (!GetSettingsSpec(kStarterSettingsFileName, server, false, path)) {
      // A server's first start: it gets its self-signed certificate now, not only once a
      // settings file exists, so that TLS is there from the start.
      ApplyCertificateStep(checkCertificate, flag);
    } else {
      XMLTree root(ParseSettingsRoot(KsReadFile(path)));
      if (root.get() == nullptr) {
        problem = "the settings file \"" + path + "\" has no \"Settings\" root element";
      } else {
        ReadSeparateSetting(server, kCertificateFileName, root.get(), kCertificateElement);
        ReadSeparateSetting(server, kPrivateKeyFileName, root.get(), kPrivateKeyElement);
        ReadSeparateSetting(server, kOlderPassphraseFileName, root.get(), kOlderPassphraseElement);
        ReadSeparateSetting(server, kPassphraseFileName, root.get(), kPassphraseElement);
        ReadStarterSettingsFromXML(root.get(), false, checkCertificate, flag);
      }
    }
  } catch (...) {
    // Whatever stopped the read, the store must know that it did not take the whole file,
    // so that it never overwrites what it could not read.
    problem = "the settings file \"" +
              (path.empty() ? std::string(kStarterSettingsFileName) : path) +
              "\" could not be read whole (" + CurrentHierarchicalException().what() + ")";
  }
  mReadProblem = std::move(problem);

  if (Sources.empty()) {
    try {
      Source source;
      source.ID = NewSourceID();
      source.Kind = 1;
      source.Path = KsJoinPath(DataFolder(server, false), kDefaultIndexName);
      source.RunInBackground = true;
      source.ScheduledDay = -1;
      source.NextScheduledUpdate = 0;
      Sources.push_back(std::move(source));
    } catch (...) {
      // Without a data folder there is no place for the default index either; whatever
      // the failure, the store must not be written in that state.
      if (!mReadProblem.empty()) mReadProblem += "; ";
      mReadProblem += std::string("the default index has no place (") +
                      CurrentHierarchicalException().what() + ")";
    }
  }
}

void StarterSettings::ApplyCertificateStep(bool checkCertificate, CertificateFlag flag) {
  TLSAvailable = false;
  TLSUnusable = false;
  mTLSProblem.clear();
  if (!checkCertificate) return;
  CertificateOutcome outcome = CertificateStep(*this).Run(flag);
  mTLSProblem = std::move(outcome.problem);
  const bool haveCertificate = !TLSCertificateData.empty();
  const bool haveKey = !TLSPrivateKeyData.empty();
  TLSAvailable = haveCertificate && haveKey && !outcome.keptUnloadable;
  TLSUnusable = haveCertificate != haveKey || outcome.keptUnloadable;
}

void StarterSettings::ReadStarterSettingsFromXML(mxml_node_t* root, bool keepSourcePorts,
                                                 bool checkCertificate, CertificateFlag flag) {
  StarterPortRangeFirst = kDefaultStarterPort;
  StarterPortRangeLast = kDefaultStarterPort;
  if (root != nullptr) {
    RootReader reader(root, *this);
    settings_elements::VisitRootElements(*this, reader);
    const int32_t version = reader.Version();

    ApplyCertificateStep(checkCertificate, flag);

    settings_elements::VisitRootAccountElements(*this, reader);
    // Each list is built aside and taken whole, so that a failure part way (a password
    // that does not decrypt) leaves the previous list rather than half of the new one.
    if (mxml_node_t* users = X::GetElement(root, "Users")) {
      std::vector<User> read;
      for (mxml_node_t* child = X::GetFirstChildElement(users); child != nullptr;
           child = X::GetNextSiblingElement(child)) {
        if (X::GetElementName(child) == "User") read.push_back(ReadUser(child));
      }
      Users = std::move(read);
    }
    if (mxml_node_t* sources = X::GetElement(root, "Sources")) {
      std::vector<Source> read;
      for (mxml_node_t* child = X::GetFirstChildElement(sources); child != nullptr;
           child = X::GetNextSiblingElement(child)) {
        if (X::GetElementName(child) != "Source") continue;
        Source source;
        SourceReader sourceReader(child, source, *this);
        settings_elements::VisitSourceElements(source, sourceReader);
        if (keepSourcePorts) {
          // Running indexers keep the ports they were given.
          if (const Source* current = SearchSourceWithID(source.ID)) source.Port = current->Port;
        }
        if (version == 0) source.RunInBackground = false;
        read.push_back(std::move(source));
      }
      Sources = std::move(read);
    }
    int32_t highest = 0;
    if (X::GetInt(root, "HighestSrcID", highest) && highest > HighestSrcID) {
      HighestSrcID = highest;
    }
  }
  for (Source& source : Sources) CalculateSourceSchedule(source, false);
}

void StarterSettings::ReadAdministratorSettingsFromXML(mxml_node_t* root) {
  auto given = [root](const char* name) {
    return root != nullptr && X::GetElement(root, name) != nullptr;
  };
  // The run state, which only the daemon itself records.
  const int32_t pid = StarterPID;
  const int64_t pidBootTime = StarterPIDBootTime;
  const int64_t pidLastTime = StarterPIDLastTime;
  const int32_t currentPort = StarterCurrentPort;
  const int32_t errorCode = ErrorCode;
  const bool daemonMode = DaemonMode;
  const std::string starterPath = StarterPath;
  // The values that the file reader resets when their element is absent. A client sends
  // what it changes; what it leaves out must not fall back to 0 (a LastUserUID of 0 would
  // hand out UIDs already in use) or to the default port range.
  const int32_t portFirst = StarterPortRangeFirst;
  const int32_t portLast = StarterPortRangeLast;
  const bool disableLaunchAtStartup = DisableLaunchAtStartup;
  const int32_t indexerPortFirst = IndexerPortRangeFirst;
  const int32_t indexerPortLast = IndexerPortRangeLast;
  const int32_t lastUserUID = LastUserUID;
  const bool allowPasswordChange = AllowPasswordChange;

  ReadStarterSettingsFromXML(root, true, true, RenewIfNeeded);

  StarterPID = pid;
  StarterPIDBootTime = pidBootTime;
  StarterPIDLastTime = pidLastTime;
  StarterCurrentPort = currentPort;
  ErrorCode = errorCode;
  DaemonMode = daemonMode;
  StarterPath = starterPath;
  // A fixed port still makes a range of one; without it each end keeps its value unless
  // the document gives it.
  if (!given("StarterFixedPort")) {
    if (!given("StarterPortRangeFirst")) StarterPortRangeFirst = portFirst;
    if (!given("StarterPortRangeLast")) StarterPortRangeLast = portLast;
  }
  if (!given("DisableLaunchAtStartup")) DisableLaunchAtStartup = disableLaunchAtStartup;
  if (!given("IndexerPortRangeFirst")) IndexerPortRangeFirst = indexerPortFirst;
  if (!given("IndexerPortRangeLast")) IndexerPortRangeLast = indexerPortLast;
  if (!given("LastUserUID")) LastUserUID = lastUserUID;
  if (!given("AllowPasswordChange")) AllowPasswordChange = allowPasswordChange;
}

void StarterSettings::WriteStarterSettingsToXML(bool running, XMLTree& document) {
  if (document == nullptr) {
    document.reset(X::AddElement(nullptr, "Settings"));
  } else {
    X::CleanupWhiteSpace(document.get());
  }
  mxml_node_t* root = document.get();
  if (running) {
    StarterPID = mServices.processID();
    StarterPIDBootTime = mServices.bootTime();
    StarterPIDLastTime = mServices.now();
  } else {
    StarterPID = 0;
    StarterCurrentPort = 0;
    StarterPIDBootTime = 0;
    StarterPIDLastTime = 0;
  }

  RootWriter writer(root, *this);
  settings_elements::VisitRootElements(*this, writer);
  settings_elements::VisitRootAccountElements(*this, writer);

  mxml_node_t* users = X::SetElement(root, "Users");
  for (const User& user : Users) {
    UserWriter userWriter(X::AddElement(users, "User"), user);
    settings_elements::VisitUserElements(user, userWriter);
  }

  mxml_node_t* sources = X::SetElement(root, "Sources");
  for (const Source& source : Sources) {
    SourceWriter sourceWriter(X::AddElement(sources, "Source"), source);
    settings_elements::VisitSourceElements(source, sourceWriter);
  }

  X::SetInt(root, "HighestSrcID", HighestSrcID);
}

void StarterSettings::WriteStarterSettings(bool server, bool running) {
  if (!mReadProblem.empty()) {
    throw HierarchicalException(
        kErrorClass, kWriteRefused, kWhenWrite, 0,
        "the settings file is left as it is, since writing it would lose what the last "
        "read could not take from it: " +
            mReadProblem);
  }

  std::string path;
  XMLTree document;
  try {
    mxml_node_t* root = nullptr;
    if (GetSettingsSpec(kStarterSettingsFileName, server, false, path)) {
      const std::string text = KsReadFile(path);
      try {
        root = ParseSettingsRoot(text);
      } catch (const HierarchicalException&) {
        // The file was read whole into this store and has been spoilt since: the store
        // holds everything it knows, so the document is rebuilt from it.
        root = nullptr;
      }
    }
    document.reset(root);
    WriteStarterSettingsToXML(running, document);
  } catch (HierarchicalException& failure) {
    throw WithLevel(std::move(failure), kWriteFailed,
                    "the settings could not be prepared for \"" + path + "\"");
  }

  // A side file that fails does not stop the settings themselves from being saved; the
  // first such failure is reported once they are.
  std::optional<HierarchicalException> sideFailure;
  auto side = [&](const char* fileName, const char* element) {
    try {
      WriteSeparateSetting(server, fileName, document.get(), element);
    } catch (HierarchicalException& failure) {
      if (!sideFailure) {
        sideFailure = WithLevel(std::move(failure), kSideFileFailed,
                                std::string("the settings side file \"") + fileName +
                                    "\" could not be written or removed");
      }
    }
  };
  side(kCertificateFileName, kCertificateElement);
  side(kPrivateKeyFileName, kPrivateKeyElement);
  side(kPassphraseFileName, kPassphraseElement);
  try {
    std::string older;
    if (GetSettingsSpec(kOlderPassphraseFileName, server, false, older)) KsDeleteFile(older);
  } catch (HierarchicalException& failure) {
    if (!sideFailure) {
      sideFailure = WithLevel(std::move(failure), kSideFileFailed,
                              "the older passphrase file could not be removed");
    }
  }

  try {
    XMLTree wrapped(X::NewXML(document.get()));
    document.release();  // the document holds the root now
    document = std::move(wrapped);
    KsWriteFileAtomic(path, X::SaveAllocString(document.get()), 0600);
  } catch (HierarchicalException& failure) {
    throw WithLevel(std::move(failure), kWriteFailed,
                    "the settings file \"" + path + "\" could not be written");
  }
  if (sideFailure) throw *sideFailure;
}

bool StarterSettings::SettingsFileWrittenDespite(const std::exception& failure) {
  const auto* hierarchical = dynamic_cast<const HierarchicalException*>(&failure);
  if (hierarchical == nullptr || hierarchical->GetLevelCount() == 0) return false;
  const HierarchicalLevel& outer = hierarchical->Levels().back();
  return outer.classCode == kErrorClass && outer.what == kSideFileFailed;
}
