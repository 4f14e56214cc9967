// StarterSettings: the server settings in memory: identity, start-up state and port
// ranges, TLS material, users and sources (the indexes the server knows), with the settings
// file, the login checks and the update schedules.
//
// Threads: no lock of its own. The daemon reads it on its starter thread before any other
// thread exists, and afterwards every access happens under the Starter's mutex; the indexer
// uses its instance on the indexer thread only. Pointers handed out by the searches point
// into Users or Sources and stay valid only until those vectors change.
//
// Files: the daemon is the only writer of the settings file; the indexer and the
// configuration app only read it.
//
// Parts: StarterSettings.cpp the queries and identifiers; StarterSettingsFile.cpp the
// settings file (read, write, side files, the certificate step); StarterSettingsLogins.cpp
// the login checks; StarterSchedules.cpp the update schedules; StarterSettingsElements.h
// the file's elements, which the reader, the writer and the text dump
// (StarterSettingsText.cpp) all visit.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "xml/XMLTreeHolder.h"

// The settings file's name, in the product folder of the daemon's user (or the machine's).
inline constexpr char kStarterSettingsFileName[] = "Kestrun Starter Settings.kssstg";

class StarterSettings {
 public:
  struct User {
    int32_t UID = 0;
    std::string Name;                  // exact, case-sensitive
    std::string PasswordHash;          // older SHA-1-checked form; read, never written
    std::string PasswordHashSHA3_512;  // salted SHA3-512 text of the password
    bool Admin = false;
    bool RemoteAdmin = false;
  };

  struct Source {
    int32_t ID = 0;
    int32_t Kind = 1;  // 1: an index that the daemon runs itself
    std::string Name;
    std::string Host;
    int32_t Port = 0;  // query port of its running indexer; 0 while it does not run
    std::string Path;  // full path of the index package
    std::vector<int32_t> UserUIDs;
    bool AnonymousLogin = false;
    std::string AnonymousPasswordHash;
    std::string AnonymousPasswordHashSHA3_512;
    bool AllowRemoteConnection = false;
    std::string SharedRoot;
    std::string SharedVolumeName;
    std::string SharedVolumeURL;
    bool RunInBackground = false;
    bool ScheduledUpdate = false;
    int32_t ScheduledDay = -1;  // 0-6 weekly, -1 daily, <= -2 every -ScheduledDay minutes
    int32_t ScheduledHour = 0;
    int32_t ScheduledMinute = 0;
    int64_t NextScheduledUpdate = 0;  // memory only
    std::string EncryptionPassword;   // plain in memory only; stored encrypted
  };

  // The failures of a settings write, class "Sett", when kWhenWrite: kWriteRefused after a
  // read that could not take the whole file; kWriteFailed as the outer level over its cause;
  // kSideFileFailed when only a side file failed and the settings file itself was written.
  static constexpr uint32_t kErrorClass = KsClassCode("Sett");
  enum ErrorWhat : int32_t { kWriteRefused = 1, kWriteFailed = 2, kSideFileFailed = 3 };
  static constexpr int32_t kWhenWrite = 2;

  // What a read does about the self-signed certificate.
  enum CertificateFlag : int32_t { CheckOnly = 0, RenewIfNeeded = 1, AlwaysRenew = 2 };

  // The machine-dependent services the store consults; tests replace them.
  struct Services {
    std::function<int64_t()> now;           // current time, seconds (CDateTime scale)
    std::function<std::string()> hostName;  // empty when it cannot be read
    std::function<int32_t()> processID;
    std::function<int64_t()> bootTime;  // seconds, same scale as now
  };

  StarterSettings();

  void SetServices(Services services) { mServices = std::move(services); }
  const Services& GetServices() const { return mServices; }

  // ---- Queries ----
  Source* SearchSourceWithID(int id);
  User* SearchUserWithName(const std::string& name);
  User* SearchUserWithUID(int uid);
  bool UserAllowedForSource(const std::string& userName, const std::string& sourcePath) const;
  bool HasUsersDefined() const { return !Users.empty(); }
  bool HasAnonymousLoginForSource(const std::string& sourcePath) const;
  // The first source whose Path equals path byte for byte (no normalisation: the indexer
  // passes the very path the settings gave it); null when none does.
  Source* SearchSourceWithPath(const std::string& path);
  bool HasAdminUsersDefined() const;
  // Whether the first source whose Path equals path byte for byte lists any user; false
  // when no source has that path.
  bool HasUsersDefinedForSource(const std::string& path) const;
  bool HasAnonymousLoginForAnySource() const;
  bool AllowsRemoteConnectionForAnySourceOrForStarter() const;
  bool AllowsRemoteConnectionForSource(int id) const;
  bool HasBackgroundSource() const;

  // ---- Identifiers ----
  // A new source ID: HighestSrcID is incremented, then OR-ed with the high 16 bits of
  // StarterID.
  int32_t NewSourceID();
  // Raises HighestSrcID to the low 16 bits of id when they are greater.
  void NoteSourceID(int32_t id);

  // ---- Settings file ----
  // The path of a file in the data folder ("Kestrun Server", or "Kestrun" when server is
  // false, in the user's Library folder), created when missing; ".tmp" appended when
  // temporary. Fills KestrunFolder when it is empty. Returns whether the file exists.
  bool GetSettingsSpec(const char* fileName, bool server, bool temporary, std::string& result);
  void ReadStarterSettings(bool server, bool checkCertificate, CertificateFlag flag);
  void ReadStarterSettingsFromXML(mxml_node_t* root, bool keepSourcePorts, bool checkCertificate,
                                  CertificateFlag flag);
  // An administrator's "Settings" document: read as ReadStarterSettingsFromXML reads it
  // with the sources' ports kept and the certificate renewed if needed, with two
  // differences. The daemon's run state (StarterPID and its boot and last times,
  // StarterCurrentPort, ErrorCode, DaemonMode, StarterPath) is the daemon's own record of
  // itself and is never taken from the document. And a value whose element the document
  // leaves out keeps the store's value, where the file reader would take 0, false or the
  // default port range. A failure part way reaches the caller and leaves the store partly
  // changed, so callers read into a copy.
  void ReadAdministratorSettingsFromXML(mxml_node_t* root);
  // Writes the store into the settings file in place and the TLS material into its side
  // files, each replaced atomically (settings, key and passphrase owner-only). A failure
  // throws "Sett" 2 over its cause and leaves the settings file as it was; a failing side
  // file does not keep the settings file from being written and is reported afterwards as
  // "Sett" 3 (the settings file then holds the store).
  void WriteStarterSettings(bool server, bool running);
  // Whether a failure thrown by WriteStarterSettings left the settings file holding the
  // store all the same (only a side file failed).
  static bool SettingsFileWrittenDespite(const std::exception& failure);
  void WriteStarterSettingsToXML(bool running, XMLTree& document);
  void ReadSeparateSetting(bool server, const char* sideFileName, mxml_node_t* root,
                           const char* elementName);
  void WriteSeparateSetting(bool server, const char* sideFileName, mxml_node_t* root,
                            const char* elementName);
  // Why the last ReadStarterSettings did not take the whole settings file; empty when it
  // did or when there was no file. While it is set the store refuses to write the file
  // (WriteStarterSettings throws "Sett" 1 and touches nothing), so that a write never drops
  // the users and sources it could not read. The next complete read clears it.
  const std::string& GetReadProblem() const { return mReadProblem; }
  bool CanWriteSettingsFile() const { return mReadProblem.empty(); }
  // What the certificate step of the last read could not do: a certificate issued by an
  // authority whose key does not load (kept, TLS unusable), or a new self-signed
  // certificate that could not be made. Empty when there was nothing to report.
  const std::string& GetTLSProblem() const { return mTLSProblem; }

  // ---- Logins ----
  void AuthenticateUserAndPassword(const std::string& userName, const std::string& answer,
                                   const std::string& newPasswordHash, const std::string& challenge,
                                   bool localConnection, bool& verified, bool& admin);
  bool VerifyAnonymousPasswordForSource(const std::string& answer, const std::string& challenge,
                                        const std::string& sourcePath) const;
  bool VerifyAnonymousPasswordForAnySource(const std::string& answer,
                                           const std::string& challenge) const;
  void VerifyLoginForSource(const std::string& userName, const std::string& answer,
                            const std::string& newPasswordHash, const std::string& challenge,
                            const std::string& clientLocalLoginKey,
                            const std::string& serverLocalLoginKey, const std::string& sourcePath,
                            bool localConnection, bool administratorsPass, bool& verified,
                            bool& admin, bool& logged);

  // ---- Update schedules ----
  void CalculateAllSchedules();
  void CalculateSourceSchedule(Source& source, bool launching);
  bool GetNextSourceSchedule(int64_t& next) const;

  // ---- Fields ----
  std::string StarterPath;
  std::string KestrunFolder;
  std::string Name;
  int32_t LastUserUID = 0;
  std::vector<User> Users;
  bool AllowPasswordChange = false;
  std::vector<Source> Sources;
  int32_t StarterPID = 0;
  int64_t StarterPIDBootTime = 0;
  int64_t StarterPIDLastTime = 0;
  bool DaemonMode = false;
  bool DisableLaunchAtStartup = false;
  int32_t StarterPortRangeFirst = 0;
  int32_t StarterPortRangeLast = 0;
  int32_t StarterCurrentPort = 0;
  int32_t IndexerPortRangeFirst = 0;
  int32_t IndexerPortRangeLast = 0;
  int32_t ErrorCode = 0;
  int32_t HighestSrcID = 0;
  int32_t StarterID = 0;
  std::string TLSCertificateDescription;
  std::string TLSCertificateData;
  std::string TLSPrivateKeyData;
  std::string TLSPrivateKeyPassphrase;  // plain in memory only; stored encrypted
  std::string TLSCustomDomainName;
  bool TLSAvailable = false;  // memory only
  bool TLSUnusable = false;   // memory only

 private:
  // The certificate step of a read, then TLSAvailable and TLSUnusable.
  void ApplyCertificateStep(bool checkCertificate, CertificateFlag flag);

  Services mServices;
  std::string mReadProblem;
  std::string mTLSProblem;
};
