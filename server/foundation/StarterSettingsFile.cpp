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
#include "net/CSSLConnection.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;

constexpr char kSettingsFileName[] = "Kestrun Starter Settings.kssstg";
constexpr char kCertificateFileName[] = "Kestrun Starter TLS Certificate.pem";
constexpr char kPrivateKeyFileName[] = "Kestrun Starter TLS Private Key.pem";
constexpr char kPassphraseFileName[] = "Kestrun Starter TLS Private Key Passphrase2.txt";
constexpr char kOlderPassphraseFileName[] = "Kestrun Starter TLS Private Key Passphrase.txt";
constexpr char kDefaultIndexName[] = "Main Index.ksindex";
constexpr char kOtherProgramsFolderName[] = "Kestrun";

constexpr char kCertificateElement[] = "TLSCertificateData";
constexpr char kPrivateKeyElement[] = "TLSPrivateKeyData";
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

StarterSettings::User ReadUser(mxml_node_t* element) {
  StarterSettings::User user;
  X::GetInt(element, "UID", user.UID);
  X::GetString(element, "Name", user.Name);
  ReadPasswordHashes(element, "PasswordHashSHA3_512", "PasswordHash", "Password",
                     user.PasswordHashSHA3_512, user.PasswordHash);
  X::GetConditionalBool(element, "Admin", user.Admin);
  X::GetConditionalBool(element, "RemoteAdmin", user.RemoteAdmin);
  return user;
}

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
    if (!GetSettingsSpec(kSettingsFileName, server, false, path)) {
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
    problem = "the settings file \"" + (path.empty() ? std::string(kSettingsFileName) : path) +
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
    int32_t version = 0;
    X::GetConditionalInt(root, "StarterSettingsVersion", version);
    X::GetInt(root, "StarterID", StarterID);
    X::GetString(root, "StarterPath", StarterPath);
    // This machine's folder, once known, wins over one recorded on another machine.
    if (KestrunFolder.empty()) X::GetString(root, "KestrunFolder", KestrunFolder);
    X::GetString(root, "Name", Name);
    X::GetConditionalInt(root, "StarterPID", StarterPID);
    // Whole seconds since 1970: 32 bits would wrap in 2038 and make the running daemon
    // look stopped.
    StarterPIDBootTime = 0;
    StarterPIDLastTime = 0;
    GetRunRecordTime(root, "StarterPIDBootTime", StarterPIDBootTime);
    GetRunRecordTime(root, "StarterPIDLastTime", StarterPIDLastTime);
    X::GetConditionalBool(root, "DaemonMode", DaemonMode);
    X::GetConditionalBool(root, "DisableLaunchAtStartup", DisableLaunchAtStartup);
    // A fixed port alone is a range of one; explicit range elements win.
    X::GetInt(root, "StarterFixedPort", StarterPortRangeFirst);
    StarterPortRangeLast = StarterPortRangeFirst;
    X::GetInt(root, "StarterPortRangeFirst", StarterPortRangeFirst);
    X::GetInt(root, "StarterPortRangeLast", StarterPortRangeLast);
    X::GetConditionalInt(root, "StarterCurrentPort", StarterCurrentPort);
    X::GetConditionalInt(root, "IndexerPortRangeFirst", IndexerPortRangeFirst);
    X::GetConditionalInt(root, "IndexerPortRangeLast", IndexerPortRangeLast);
    X::GetConditionalInt(root, "ErrorCode", ErrorCode);
    X::GetString(root, "TLSCertificateDescription", TLSCertificateDescription);
    X::GetString(root, kCertificateElement, TLSCertificateData);
    X::GetString(root, kPrivateKeyElement, TLSPrivateKeyData);
    std::string stored;
    if (X::GetString(root, kPassphraseElement, stored)) {
      TLSPrivateKeyPassphrase = DecryptAES256(stored);
    }
    if (TLSPrivateKeyPassphrase.empty() && X::GetString(root, kOlderPassphraseElement, stored)) {
      CCryptoServices::SymetricDecryptAES128Base64(KsSharedSecrets().symmetricKey, stored,
                                                   TLSPrivateKeyPassphrase);
    }
    X::GetString(root, "TLSCustomDomainName", TLSCustomDomainName);

    ApplyCertificateStep(checkCertificate, flag);

    X::GetConditionalInt(root, "LastUserUID", LastUserUID);
    X::GetConditionalBool(root, "AllowPasswordChange", AllowPasswordChange);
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
        if (!X::GetInt(child, "ID", source.ID)) source.ID = NewSourceID();
        NoteSourceID(source.ID);
        X::GetInt(child, "Kind", source.Kind);
        X::GetString(child, "Name", source.Name);
        X::GetString(child, "Host", source.Host);
        X::GetInt(child, "Port", source.Port);
        if (keepSourcePorts) {
          // Running indexers keep the ports they were given.
          if (const Source* current = SearchSourceWithID(source.ID)) source.Port = current->Port;
        }
        X::GetString(child, "Path", source.Path);
        if (mxml_node_t* uids = X::GetElement(child, "UserUIDs")) {
          for (mxml_node_t* uid = X::GetFirstChildElement(uids); uid != nullptr;
               uid = X::GetNextSiblingElement(uid)) {
            int32_t value = 0;
            // A UID that is not a number names nobody; 0 could name a real user.
            if (X::GetElementName(uid) == "UID" && X::GetInt(uid, nullptr, value)) {
              source.UserUIDs.push_back(value);
            }
          }
        }
        X::GetConditionalBool(child, "AnonymousLogin", source.AnonymousLogin);
        ReadPasswordHashes(child, "AnonymousPasswordHashSHA3_512", "AnonymousPasswordHash",
                           "AnonymousPassword", source.AnonymousPasswordHashSHA3_512,
                           source.AnonymousPasswordHash);
        X::GetConditionalBool(child, "AllowRemoteConnection", source.AllowRemoteConnection);
        X::GetString(child, "SharedRoot", source.SharedRoot);
        X::GetString(child, "SharedVolumeName", source.SharedVolumeName);
        X::GetString(child, "SharedVolumeURL", source.SharedVolumeURL);
        X::GetConditionalBool(child, "RunInBackground", source.RunInBackground);
        if (version == 0) source.RunInBackground = false;
        X::GetConditionalBool(child, "ScheduledUpdate", source.ScheduledUpdate);
        X::GetInt(child, "ScheduledDay", source.ScheduledDay);
        X::GetInt(child, "ScheduledHour", source.ScheduledHour);
        X::GetInt(child, "ScheduledMinute", source.ScheduledMinute);
        std::string password;
        X::GetString(child, "EncryptionPasswordAES256", password);
        if (!password.empty()) {
          source.EncryptionPassword = DecryptAES256(password);
        } else if (X::GetString(child, "EncryptionPassword", password) && !password.empty()) {
          CCryptoServices::SymetricDecryptBlowfishBase64(KsSharedSecrets().symmetricKey, password,
                                                         source.EncryptionPassword);
        }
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

  X::SetInt(root, "StarterSettingsVersion", kSettingsVersion);
  X::SetInt(root, "StarterID", StarterID);
  X::SetString(root, "StarterPath", StarterPath);
  X::SetString(root, "KestrunFolder", KestrunFolder);
  X::SetString(root, "Name", Name);
  X::SetConditionalInt(root, "StarterPID", StarterPID);
  X::SetConditionalInt64(root, "StarterPIDBootTime", StarterPIDBootTime);
  X::SetConditionalInt64(root, "StarterPIDLastTime", StarterPIDLastTime);
  X::SetBool(root, "DaemonMode", DaemonMode);
  X::SetBool(root, "DisableLaunchAtStartup", DisableLaunchAtStartup);
  X::SetConditionalInt(root, "StarterFixedPort", StarterPortRangeFirst);
  X::SetInt(root, "StarterPortRangeFirst", StarterPortRangeFirst);
  X::SetInt(root, "StarterPortRangeLast", StarterPortRangeLast);
  X::SetConditionalInt(root, "StarterCurrentPort", StarterCurrentPort);
  X::SetInt(root, "IndexerPortRangeFirst", IndexerPortRangeFirst);
  X::SetInt(root, "IndexerPortRangeLast", IndexerPortRangeLast);
  X::SetConditionalInt(root, "ErrorCode", ErrorCode);
  X::SetString(root, "TLSCertificateDescription", TLSCertificateDescription);
  X::SetString(root, kCertificateElement, TLSCertificateData);
  X::SetString(root, kPrivateKeyElement, TLSPrivateKeyData);
  X::SetString(root, kPassphraseElement, EncryptAES256(TLSPrivateKeyPassphrase));
  // The older form was taken into the passphrase above; kept, it could bring back a
  // passphrase that has since been cleared.
  X::Delete(root, kOlderPassphraseElement);
  X::SetString(root, "TLSCustomDomainName", TLSCustomDomainName);
  X::SetInt(root, "LastUserUID", LastUserUID);
  X::SetBool(root, "AllowPasswordChange", AllowPasswordChange);

  mxml_node_t* users = X::SetElement(root, "Users");
  for (const User& user : Users) {
    mxml_node_t* element = X::AddElement(users, "User");
    X::AddInt(element, "UID", user.UID);
    X::AddString(element, "Name", user.Name);
    WritePasswordHashes(element, "PasswordHashSHA3_512", "PasswordHash", user.PasswordHashSHA3_512,
                        user.PasswordHash);
    X::AddConditionalBool(element, "Admin", user.Admin);
    X::AddConditionalBool(element, "RemoteAdmin", user.RemoteAdmin);
  }

  mxml_node_t* sources = X::SetElement(root, "Sources");
  for (const Source& source : Sources) {
    mxml_node_t* element = X::AddElement(sources, "Source");
    X::AddInt(element, "ID", source.ID);
    X::AddInt(element, "Kind", source.Kind);
    X::AddString(element, "Name", source.Name);
    X::AddString(element, "Host", source.Host);
    X::AddInt(element, "Port", source.Port);
    X::AddString(element, "Path", source.Path);
    mxml_node_t* uids = X::AddElement(element, "UserUIDs");
    for (int32_t uid : source.UserUIDs) X::AddInt(uids, "UID", uid);
    X::AddBool(element, "AnonymousLogin", source.AnonymousLogin);
    WritePasswordHashes(element, "AnonymousPasswordHashSHA3_512", "AnonymousPasswordHash",
                        source.AnonymousPasswordHashSHA3_512, source.AnonymousPasswordHash);
    X::AddBool(element, "AllowRemoteConnection", source.AllowRemoteConnection);
    X::AddString(element, "SharedRoot", source.SharedRoot);
    X::AddString(element, "SharedVolumeName", source.SharedVolumeName);
    X::AddString(element, "SharedVolumeURL", source.SharedVolumeURL);
    X::AddBool(element, "RunInBackground", source.RunInBackground);
    X::AddBool(element, "ScheduledUpdate", source.ScheduledUpdate);
    X::AddInt(element, "ScheduledDay", source.ScheduledDay);
    X::AddInt(element, "ScheduledHour", source.ScheduledHour);
    X::AddInt(element, "ScheduledMinute", source.ScheduledMinute);
    X::AddString(element, "EncryptionPasswordAES256", EncryptAES256(source.EncryptionPassword));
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
    if (GetSettingsSpec(kSettingsFileName, server, false, path)) {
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
