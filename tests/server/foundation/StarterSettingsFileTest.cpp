// The settings file: reading each element into the store, writing it back in place, the
// TLS side files, the older secret forms, the certificate step and the refusal to write
// after a read that could not take the whole file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "crypto/CCertificateServices.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "foundation/StarterSettings.h"
#include "foundation/StarterSettingsText.h"
#include "net/CSSLConnection.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/Base64.h"
#include "runtime/CDateTime.h"
#include "runtime/FileServices.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace fs = std::filesystem;
namespace X = XMLHelper;

const std::string kSettingsFile = "Kestrun Starter Settings.kssstg";
const std::string kCertificateFile = "Kestrun Starter TLS Certificate.pem";
const std::string kKeyFile = "Kestrun Starter TLS Private Key.pem";
// The passphrase has two possible files. This one holds the AES-256 form and is the one written;
// the older name below is still read, and removed by the next write.
const std::string kPassphraseFile = "Kestrun Starter TLS Private Key Passphrase2.txt";
const std::string kOlderPassphraseFile = "Kestrun Starter TLS Private Key Passphrase.txt";

// The low 16 bits are zero to leave room for a source's number: source 1 of this starter has the
// ID 0x55550000 | 1, which is 1431633921 in decimal.
constexpr int32_t kPresetStarterID = 0x55550000;  // what the fixtures' stores start with
// Class code carried by the errors that the settings store raises itself, used below to tell them
// from errors of the file and crypto layers.
constexpr uint32_t kSett = KsClassCode("Sett");

std::string FixtureFolder() { return std::string(KS_TEST_SOURCE_DIR) + "/settings-fixtures"; }

// The search resumes behind the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty, as an empty one matches at every position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs through the shell with its output dropped. A failed ASSERT leaves just this function, so
// the caller goes on and its own checks will fail too.
void RunCommand(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The key is a parameter so that a test can also seal text under a key that the store does not
// use.
std::string EncryptAES256(const std::string& plain, const std::string& key) {
  std::string out;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, key, plain, out);
  return out;
}

// Opens text with the shared key, the one the store seals with, so the tests can check what was
// really written to disk.
std::string DecryptAES256(const std::string& stored) {
  std::string out;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey,
                                                        stored, out);
  return out;
}

// Uses the same salt as the store, which makes the hashes comparable as plain strings.
std::string SaltedHash(const std::string& password) {
  std::string out;
  CSSLConnection::CryptographicHashSHA3_512(password, KsSharedSecrets().passwordSalt, true, out);
  return out;
}

// The older stored forms, made with the openssl command from the stated scheme:
// Base64(iv || CBC ciphertext), key the first 16 bytes of SHA-256(shared key).
std::string OlderForm(const std::string& folder, bool blowfish, const std::string& plain) {
  // The digest is taken as raw bytes, since its first 16 bytes are turned into hex for the command
  // line further down.
  std::string digest;
  CCryptoServices::SHA256(KsSharedSecrets().symmetricKey, false, digest);
  // The IV must be exactly one cipher block long: 8 bytes for Blowfish and 16 for AES. Fixed text
  // is enough because the reader takes the IV from the stored value.
  const std::string iv = blowfish ? std::string("8bytesiv") : std::string("sixteen byte iv!");
  const std::string in = folder + "/older-plain", out = folder + "/older-sealed";
  KsWriteFileAtomic(in, plain, 0600);
  // OpenSSL 3 keeps Blowfish in its legacy provider. Once a provider is named, the default one is
  // no longer loaded by itself, so both are listed.
  RunCommand(std::string("openssl enc ") +
             (blowfish ? "-bf-cbc -provider legacy -provider default" : "-aes-128-cbc") + " -K " +
             CCryptoServices::ToHex(digest.substr(0, 16)) + " -iv " + CCryptoServices::ToHex(iv) +
             " -in " + in + " -out " + out);
  // The IV goes in front, unencrypted. With AES, "older phrase" is 12 bytes and pads to one block
  // of 16, so 32 bytes are encoded, giving 44 characters.
  return KsBase64Encode(iv + KsReadFile(out));
}

// Keeps document order and repeated names, so a comparison also notices moved or doubled elements.
std::vector<std::string> ChildNames(mxml_node_t* parent) {
  std::vector<std::string> names;
  for (mxml_node_t* c = X::GetFirstChildElement(parent); c; c = X::GetNextSiblingElement(c)) {
    names.emplace_back(X::GetElementName(c));
  }
  return names;
}

bool HasChild(mxml_node_t* parent, const char* name) { return X::GetElement(parent, name); }

std::string CommonName(const std::string& certificatePEM) {
  KsCertificateReport report;
  CCertificateServices::DescribeCertificatePEM(certificatePEM, report);
  return report.subject;
}

// Every test has a home and data folder of its own and a store whose clock, host name,
// process and boot time are fixed.
class SettingsFile : public ::testing::Test {
 protected:
  // The environment is redirected before a store is used, so its paths lead into the temporary
  // folder and not to the settings of the user running the tests.
  SettingsFile() {
    mEnvironment.Set("HOME", mTemp / "home");
    mEnvironment.Set("XDG_DATA_HOME", mTemp / "data");
    mEnvironment.Set("XDG_CONFIG_HOME", mTemp / "config");
    mEnvironment.Set("XDG_CONFIG_DIRS", mTemp / "etc");
    mDataFolder = mTemp / "data/Kestrun Server";
    fs::create_directories(mDataFolder);
  }

  std::string Path(const std::string& name) const { return mDataFolder + "/" + name; }
  // The stream is a temporary that closes at the end of the statement, so the whole text is in the
  // file before the next read. An existing file is replaced.
  void Put(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string Get(const std::string& name) const { return KsReadFile(Path(name)); }
  bool Has(const std::string& name) const { return KsFileExists(Path(name)); }

  // The services refer to the fixture, not to the store, so a test can change mNow or mHostName
  // after creating a store and the store will see it. A store must therefore not be used after the
  // fixture is gone.
  StarterSettings NewStore() {
    StarterSettings store;
    store.StarterID = kPresetStarterID;
    store.SetServices({[this] { return mNow; }, [this] { return mHostName; },
                       [] { return int32_t(4242); }, [this] { return mBootTime; }});
    return store;
  }

  // Starts from a new store each time, so what it returns comes from the files and the preset
  // values, not from a store that the test changed earlier.
  StarterSettings Read(bool checkCertificate = false,
                       StarterSettings::CertificateFlag flag = StarterSettings::CheckOnly) {
    StarterSettings store = NewStore();
    store.ReadStarterSettings(true, checkCertificate, flag);
    return store;
  }

  // The data folder has a different path in each run. A fixed mark in its place lets the text be
  // compared with the stored expected.txt.
  std::string Text(const StarterSettings& store) const {
    return ReplaceAll(DescribeStarterSettings(store), mDataFolder, "@DATA@");
  }

  // The root of the settings file as written.
  mxml_node_t* WrittenRoot() const { return X::LoadString(Get(kSettingsFile)); }

  // Name and content of every file in the data folder; folders by name only.
  std::map<std::string, std::string> Snapshot() const {
    // A map sorts by name, so two snapshots compare equal whatever order the directory is listed
    // in.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(mDataFolder)) {
      const std::string name = entry.path().filename().string();
      files[name] = entry.is_directory() ? "(folder)" : KsReadFile(entry.path().string());
    }
    return files;
  }

  // Declared ahead of the environment, because members are destroyed in reverse: the variables are
  // restored first and the folder they point to is removed afterwards.
  ScopedTempDir mTemp;
  ScopedEnvironment mEnvironment;
  std::string mDataFolder;
  int64_t mNow = 1'700'000'000;
  // Taken alone, the low half is 0x80000001, or -2147483647 as a signed number. A store that cut
  // the time to 32 bits would fail the comparisons with this value.
  int64_t mBootTime = 0x1'8000'0001;  // low 32 bits have the sign bit set
  std::string mHostName = "host-a.example";
};

// ---- Reading and writing back --------------------------------------------------------

TEST_F(SettingsFile, FixturesReadAsExpectedAndReadBackTheSameAfterAWrite) {
  struct Case {
    const char* folder;
    const char* shows;
  } cases[] = {
      {"empty-root", "ports 50000 to 50000, StarterID kept, the default source added"},
      {"fixed-port", "a fixed port alone is a one-port range"},
      {"fixed-port-and-range", "range elements win over the fixed port"},
      {"plain-passwords", "plain passwords become SHA3-512 hashes; an empty one gives none"},
      {"both-hash-forms", "with both hashes only the SHA3-512 one is taken"},
      {"no-version", "without a version no source runs in the background"},
      {"unknown-elements", "unknown elements and children are skipped"},
      {"side-file-wins", "side files replace their elements; an empty one removes it"},
      {"source-ids", "IDs raise HighestSrcID, a missing ID gets the next number"},
      {"full", "every element into its field; another machine's KestrunFolder ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + ": " + c.shows);
    // Side files such as a certificate would otherwise carry over from the previous fixture and
    // change what this one reads.
    fs::remove_all(mDataFolder);
    fs::create_directories(mDataFolder);
    std::string expected;
    // A fixture folder holds input files and one expected.txt. The latter is taken out as the
    // expected text, and the others are copied into the data folder.
    for (const auto& entry : fs::directory_iterator(FixtureFolder() + "/" + c.folder)) {
      if (entry.path().filename() == "expected.txt") {
        expected = KsReadFile(entry.path().string());
      } else {
        fs::copy_file(entry.path(), Path(entry.path().filename().string()));
      }
    }
    // Stops on a fixture without expected.txt, where a comparison with empty text would say little
    // about the cause.
    ASSERT_FALSE(expected.empty());

    StarterSettings store = Read();
    EXPECT_EQ(store.GetReadProblem(), "");
    EXPECT_EQ(Text(store), expected);

    store.WriteStarterSettings(true, false);
    StarterSettings again = Read();
    EXPECT_EQ(again.GetReadProblem(), "");
    // The first store is described again after its write, so anything the write changed in it is
    // part of the comparison with the second read.
    EXPECT_EQ(Text(again), Text(store));
  }
}

// Checks that a write edits the existing document. The list elements are the exception: Users and
// Sources are made anew from the store, so unknown children inside a user are lost.
TEST_F(SettingsFile, UnknownElementsKeepTheirTextAndPlace) {
  fs::copy_file(FixtureFolder() + "/unknown-elements/" + kSettingsFile, Path(kSettingsFile));
  StarterSettings store = Read();
  store.Name = "Renamed";
  store.WriteStarterSettings(true, false);

  const std::string text = Get(kSettingsFile);
  // The element mixes text with a nested tag, so it would show any change of spacing made by
  // reading the document and writing it out again.
  EXPECT_NE(text.find("<FutureOption mode=\"strict\">keep <b>me</b> as I am</FutureOption>"),
            std::string::npos)
      << text;
  XMLTree root(WrittenRoot());
  std::vector<std::string> names = ChildNames(root.get());
  // Must stop the test when it fails, since the range of nine names taken next would run past the
  // end of a shorter list.
  ASSERT_GE(names.size(), 9u);
  // Known elements are updated where they stand, unknown ones stay between them, and the
  // elements the file lacked follow.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 9),
            (std::vector<std::string>{"StarterSettingsVersion", "StarterID", "Name", "FutureOption",
                                      "DaemonMode", "Users", "Sources", "HighestSrcID",
                                      "TrailingOption"}));
  std::string name;
  EXPECT_TRUE(X::GetString(root.get(), "Name", name));
  EXPECT_EQ(name, "Renamed");
  // The lists are rebuilt from the store.
  EXPECT_EQ(ChildNames(X::GetElement(root.get(), "Users")), std::vector<std::string>{"User"});
  EXPECT_FALSE(HasChild(X::GetElement(X::GetElement(root.get(), "Users"), "User"), "Shoe"));
}

// The second argument of WriteStarterSettings says whether the daemon is running. With true the
// process ID, its times and the current port are recorded, in the file and in the store; with
// false they are cleared in both.
TEST_F(SettingsFile, RunStateIsRecordedWhileRunningAndRemovedAtTheStop) {
  Put(kSettingsFile,
      "<Settings><StarterID>305397760</StarterID><StarterPortRangeFirst>7000"
      "</StarterPortRangeFirst><StarterPortRangeLast>7010</StarterPortRangeLast></Settings>");
  StarterSettings store = Read();
  // Inside the range but not its first port, so the checks can tell the current port, 7003, from
  // the fixed port, which is written as the start of the range, 7000.
  store.StarterCurrentPort = 7003;
  store.WriteStarterSettings(true, true);
  EXPECT_EQ(store.StarterPID, 4242);
  EXPECT_EQ(store.StarterPIDBootTime, mBootTime);
  EXPECT_EQ(store.StarterPIDLastTime, mNow);
  {
    // The block frees this tree before the file is written again and parsed once more below.
    XMLTree root(WrittenRoot());
    int32_t value = 0;
    EXPECT_TRUE(X::GetInt(root.get(), "StarterPID", value));
    EXPECT_EQ(value, 4242);
    EXPECT_TRUE(X::GetInt(root.get(), "StarterCurrentPort", value));
    EXPECT_EQ(value, 7003);
    EXPECT_TRUE(X::GetInt(root.get(), "StarterFixedPort", value));
    EXPECT_EQ(value, 7000);
  }
  // The times are stored whole: 32 bits would wrap and make the daemon look stopped.
  StarterSettings reader = Read();
  EXPECT_EQ(reader.StarterPIDBootTime, mBootTime);
  EXPECT_EQ(reader.StarterPIDLastTime, mNow);

  store.WriteStarterSettings(true, false);
  EXPECT_EQ(store.StarterPID, 0);
  EXPECT_EQ(store.StarterCurrentPort, 0);
  XMLTree root(WrittenRoot());
  for (const char* gone :
       {"StarterPID", "StarterPIDBootTime", "StarterPIDLastTime", "StarterCurrentPort"}) {
    EXPECT_FALSE(HasChild(root.get(), gone)) << gone;
  }
  int32_t fixedPort = 0;
  // The fixed port is a setting and not run state, so it has to survive the stop.
  EXPECT_TRUE(X::GetInt(root.get(), "StarterFixedPort", fixedPort));
  EXPECT_EQ(fixedPort, 7000);
}

// A file may name a run-state element twice; the stop removes both, or the second would be
// read next time as the state of a daemon that has stopped.
TEST_F(SettingsFile, TheStopRemovesTwinsOfTheRunState) {
  std::string twice;
  for (const char* name :
       {"StarterPID", "StarterPIDBootTime", "StarterPIDLastTime", "StarterCurrentPort"}) {
    // The twins have different values, 51003 and 51009. If just the first were removed, the later
    // read would report 51009 as the current port instead of 0.
    twice += std::string("<") + name + ">51003</" + name + "><" + name + ">51009</" + name + ">";
  }
  Put(kSettingsFile, "<Settings><StarterID>305397760</StarterID>" + twice + "</Settings>");
  StarterSettings store = Read();
  store.WriteStarterSettings(true, false);
  XMLTree root(WrittenRoot());
  for (const char* gone :
       {"StarterPID", "StarterPIDBootTime", "StarterPIDLastTime", "StarterCurrentPort"}) {
    EXPECT_FALSE(HasChild(root.get(), gone)) << gone;
  }
  EXPECT_EQ(Read().StarterCurrentPort, 0);
}

// Earlier daemons wrote the times as their low 32 bits, signed: a time after 2038 came out
// negative and still reads as that time.
TEST_F(SettingsFile, RunTimesWrittenIn32BitsReadAsTheTimesTheyWere) {
  // The boot time is the low half of a later date: adding 2^32 to -2147483647 gives 2147483649,
  // which is 0x80000001. The last time is positive and is taken as it stands.
  Put(kSettingsFile,
      "<Settings><StarterPID>12</StarterPID><StarterPIDBootTime>-2147483647"
      "</StarterPIDBootTime><StarterPIDLastTime>1700000000</StarterPIDLastTime></Settings>");
  StarterSettings reader = Read();
  EXPECT_EQ(reader.StarterPIDBootTime, int64_t(0x8000'0001));
  EXPECT_EQ(reader.StarterPIDLastTime, 1700000000);
}

TEST_F(SettingsFile, ThisMachinesFolderIsWrittenOverAnotherMachines) {
  Put(kSettingsFile,
      "<Settings><KestrunFolder>/Users/someone/Library/Kestrun Server"
      "</KestrunFolder></Settings>");
  StarterSettings store = Read();
  // The foreign path is already replaced in memory by the read. The write then carries this
  // machine's folder into the file, so a settings file copied from elsewhere mends itself.
  EXPECT_EQ(store.KestrunFolder, mDataFolder);
  store.WriteStarterSettings(true, false);
  XMLTree root(WrittenRoot());
  std::string folder;
  EXPECT_TRUE(X::GetString(root.get(), "KestrunFolder", folder));
  EXPECT_EQ(folder, mDataFolder);
}

TEST_F(SettingsFile, PlainPasswordsAreStoredOnlyAsSaltedHashes) {
  fs::copy_file(FixtureFolder() + "/plain-passwords/" + kSettingsFile, Path(kSettingsFile));
  StarterSettings store = Read();
  ASSERT_EQ(store.Users.size(), 2u);
  // Hashing happens while reading, so the store holds no plain password for a later write to save.
  EXPECT_EQ(store.Users[0].PasswordHashSHA3_512, SaltedHash("open sesame"));
  EXPECT_EQ(store.Users[0].PasswordHash, "");
  EXPECT_EQ(store.Users[1].PasswordHashSHA3_512, "");  // an empty password gives no hash
  ASSERT_EQ(store.Sources.size(), 1u);
  EXPECT_EQ(store.Sources[0].AnonymousPasswordHashSHA3_512, SaltedHash("guest"));

  store.WriteStarterSettings(true, false);
  // Searches the raw file and not one element, so the password would be found wherever it had been
  // written.
  EXPECT_EQ(Get(kSettingsFile).find("open sesame"), std::string::npos);
  XMLTree root(WrittenRoot());
  // GetElement gives the first match, which is the user at index 0, the one with a password.
  mxml_node_t* user = X::GetElement(X::GetElement(root.get(), "Users"), "User");
  std::string hash;
  EXPECT_TRUE(X::GetString(user, "PasswordHashSHA3_512", hash));
  EXPECT_EQ(hash, SaltedHash("open sesame"));
  EXPECT_FALSE(HasChild(user, "Password"));
  EXPECT_FALSE(HasChild(user, "PasswordHash"));
  mxml_node_t* source = X::GetElement(X::GetElement(root.get(), "Sources"), "Source");
  EXPECT_TRUE(HasChild(source, "AnonymousPasswordHashSHA3_512"));
  EXPECT_FALSE(HasChild(source, "AnonymousPassword"));
  EXPECT_FALSE(HasChild(source, "AnonymousPasswordHash"));
}

// Received settings replace the source list, and the flag decides about ports. With it set, ID
// 0x55550001 keeps 51111 instead of the received 9. The source with ID 0x55550002 is missing from
// the received list and disappears together with its port, 51112.
TEST_F(SettingsFile, ReceivedSettingsKeepThePortsOfRunningIndexers) {
  struct Case {
    bool keep;
    std::vector<int32_t> ports;
  } cases[] = {
      {true, {51111, 52003, 0}},  // same ID: current port; new ID: received port, or 0
      {false, {9, 52003, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep ? "keep" : "replace");
    StarterSettings store = NewStore();
    store.Sources.resize(2);
    store.Sources[0].ID = kPresetStarterID | 1;
    store.Sources[0].Port = 51111;
    store.Sources[1].ID = kPresetStarterID | 2;
    store.Sources[1].Port = 51112;
    XMLTree received(
        X::LoadString("<Settings><Sources>"
                      "<Source><ID>1431633921</ID><Port>9</Port></Source>"      // 0x55550001
                      "<Source><ID>1431633923</ID><Port>52003</Port></Source>"  // 0x55550003
                      "<Source><ID>1431633924</ID></Source>"                    // 0x55550004
                      "</Sources></Settings>"));
    store.ReadStarterSettingsFromXML(received.get(), c.keep, false, StarterSettings::CheckOnly);
    std::vector<int32_t> ports;
    for (const auto& source : store.Sources) ports.push_back(source.Port);
    EXPECT_EQ(ports, c.ports);
  }
}

// ---- Side files ----------------------------------------------------------------------

TEST_F(SettingsFile, TLSMaterialLivesInPrivateSideFiles) {
  StarterSettings store = NewStore();
  store.TLSCertificateData = "certificate text\n";
  store.TLSPrivateKeyData = "key text\n";
  store.TLSPrivateKeyPassphrase = "pass phrase";
  // A key file that others can read is put in place first. The write has to end with mode 0600,
  // which shows that the mode is set anew and not inherited from the file it replaces.
  Put(kKeyFile, "an older, readable key");
  ::chmod(Path(kKeyFile).c_str(), 0644);
  store.WriteStarterSettings(true, false);

  EXPECT_EQ(Get(kCertificateFile), "certificate text\n");
  EXPECT_EQ(Get(kKeyFile), "key text\n");
  // The certificate and the key are stored as given, but the passphrase is sealed with the shared
  // key, so it is opened before comparing.
  EXPECT_EQ(DecryptAES256(Get(kPassphraseFile)), "pass phrase");
  // A certificate is public by nature and may be read by others. The other three files hold
  // secrets or password hashes and belong to the owner alone.
  EXPECT_EQ(PermissionsOf(Path(kCertificateFile)), 0644u);
  EXPECT_EQ(PermissionsOf(Path(kKeyFile)), 0600u);
  EXPECT_EQ(PermissionsOf(Path(kPassphraseFile)), 0600u);
  EXPECT_EQ(PermissionsOf(Path(kSettingsFile)), 0600u);
  {
    XMLTree root(WrittenRoot());
    for (const char* moved :
         {"TLSCertificateData", "TLSPrivateKeyData", "TLSPrivateKeyPassphrase2"}) {
      EXPECT_FALSE(HasChild(root.get(), moved)) << moved;
    }
  }
  StarterSettings reader = Read();
  EXPECT_EQ(reader.TLSCertificateData, store.TLSCertificateData);
  EXPECT_EQ(reader.TLSPrivateKeyData, store.TLSPrivateKeyData);
  EXPECT_EQ(reader.TLSPrivateKeyPassphrase, store.TLSPrivateKeyPassphrase);
  // No temporary file is left beside them.
  std::vector<std::string> expected = {kSettingsFile, kCertificateFile, kKeyFile, kPassphraseFile};
  // Vectors compare position by position, so the names are put in sorted order first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderEntries(mDataFolder), expected);
}

TEST_F(SettingsFile, ClearedValuesDeleteTheirSideFiles) {
  struct Case {
    // A pointer to the member lets one loop clear and check three different fields.
    std::string StarterSettings::*field;
    const std::string& file;
  } cases[] = {
      {&StarterSettings::TLSPrivateKeyPassphrase, kPassphraseFile},
      {&StarterSettings::TLSCertificateData, kCertificateFile},
      {&StarterSettings::TLSPrivateKeyData, kKeyFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    StarterSettings store = NewStore();
    store.TLSCertificateData = "certificate";
    store.TLSPrivateKeyData = "key";
    store.TLSPrivateKeyPassphrase = "phrase";
    store.WriteStarterSettings(true, false);
    // Makes sure the file was there, or its absence after the second write would prove nothing.
    ASSERT_TRUE(Has(c.file));
    store.*c.field = "";
    store.WriteStarterSettings(true, false);
    EXPECT_FALSE(Has(c.file));
    StarterSettings reader = Read();
    EXPECT_EQ(reader.*c.field, "");
    // Clearing one value must leave the other two files in place, as each side file follows its
    // own field.
    for (const std::string& other : {kPassphraseFile, kCertificateFile, kKeyFile}) {
      if (other != c.file) {
        EXPECT_TRUE(Has(other)) << other;
      }
    }
  }
}

// ---- Older secret forms --------------------------------------------------------------

TEST_F(SettingsFile, OlderSecretFormsAreReadAndNeverWritten) {
  // The older passphrase form is AES-128 while the older index passwords are Blowfish, so the two
  // calls to OlderForm differ in their second argument.
  Put(kOlderPassphraseFile, OlderForm(mTemp.Path(), false, "older phrase"));
  // The first source has the older element alone. The second has both with different secrets, so
  // the result shows which one wins: the AES-256 one.
  Put(kSettingsFile,
      "<Settings><StarterSettingsVersion>1</StarterSettingsVersion><Sources>"
      "<Source><ID>1</ID><EncryptionPassword>" +
          OlderForm(mTemp.Path(), true, "index secret") +
          "</EncryptionPassword></Source>"
          "<Source><ID>2</ID><EncryptionPasswordAES256>" +
          EncryptAES256("newer secret", KsSharedSecrets().symmetricKey) +
          "</EncryptionPasswordAES256><EncryptionPassword>" +
          OlderForm(mTemp.Path(), true, "stale secret") +
          "</EncryptionPassword></Source>"
          "</Sources></Settings>");
  StarterSettings store = Read();
  ASSERT_EQ(store.GetReadProblem(), "");
  EXPECT_EQ(store.TLSPrivateKeyPassphrase, "older phrase");
  ASSERT_EQ(store.Sources.size(), 2u);
  EXPECT_EQ(store.Sources[0].EncryptionPassword, "index secret");
  EXPECT_EQ(store.Sources[1].EncryptionPassword, "newer secret");

  store.WriteStarterSettings(true, false);
  // The older file has to go once the newer one is written; otherwise it would bring the
  // passphrase back after someone cleared it.
  EXPECT_FALSE(Has(kOlderPassphraseFile));
  EXPECT_EQ(DecryptAES256(Get(kPassphraseFile)), "older phrase");
  XMLTree root(WrittenRoot());
  EXPECT_FALSE(HasChild(root.get(), "TLSPrivateKeyPassphrase"));
  // In the order of the sources in the file; the loop below uses its counter as the index into
  // this array.
  const char* expected[] = {"index secret", "newer secret"};
  int i = 0;
  for (mxml_node_t* source = X::GetElement(X::GetElement(root.get(), "Sources"), "Source");
       source != nullptr; source = X::GetNextTwinElement(source), ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_FALSE(HasChild(source, "EncryptionPassword"));
    std::string stored;
    EXPECT_TRUE(X::GetString(source, "EncryptionPasswordAES256", stored));
    EXPECT_EQ(DecryptAES256(stored), expected[i]);
  }
  // Without this count the checks in the loop would pass unnoticed if no source had been written
  // at all.
  EXPECT_EQ(i, 2);
}

TEST_F(SettingsFile, TheOlderPassphraseCountsOnlyWhileNoNewerOneIsThere) {
  // Separates a newer element that is absent from one that holds an empty passphrase. Neither
  // hides the older one, so both give "older".
  struct Case {
    const char* label;
    const char* newer;  // null: no element
    const char* expected;
  } cases[] = {
      {"no newer element", nullptr, "older"},
      {"newer passphrase", "newer", "newer"},
      {"newer element empty", "", "older"},
  };
  // Made once and reused in each row, because it starts an openssl process.
  const std::string older = OlderForm(mTemp.Path(), false, "older");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string document =
        "<Settings><TLSPrivateKeyPassphrase>" + older + "</TLSPrivateKeyPassphrase>";
    if (c.newer != nullptr) {
      document += "<TLSPrivateKeyPassphrase2>" +
                  EncryptAES256(c.newer, KsSharedSecrets().symmetricKey) +
                  "</TLSPrivateKeyPassphrase2>";
    }
    Put(kSettingsFile, document + "</Settings>");
    StarterSettings store = Read();
    EXPECT_EQ(store.GetReadProblem(), "");
    EXPECT_EQ(store.TLSPrivateKeyPassphrase, c.expected);

    // Once cleared, the passphrase stays cleared: the older element is gone with the write.
    store.TLSPrivateKeyPassphrase.clear();
    // The write with an empty passphrase also removes its side file, so the next row starts with
    // nothing left over from this one.
    store.WriteStarterSettings(true, false);
    EXPECT_EQ(Read().TLSPrivateKeyPassphrase, "");
  }
}

// ---- Reads that fail part way --------------------------------------------------------

const std::string kGoodDocument =
    "<Settings><StarterSettingsVersion>1</StarterSettingsVersion>"
    "<StarterID>305397760</StarterID><LastUserUID>1</LastUserUID>"
    "<Users><User><UID>1</UID><Name>ann</Name><Admin>true</Admin></User></Users>"
    "<Sources><Source><ID>305397761</ID><Path>/srv/indexes/Team.ksindex</Path></Source>"
    "</Sources><HighestSrcID>1</HighestSrcID></Settings>";

// Covers a failure at each stage: parsing, the root element, both passphrase files, a password
// inside a source, and a side file that cannot be read. In each row the store must remember the
// problem, refuse to write, and leave the folder as it was.
TEST_F(SettingsFile, AFileReadOnlyInPartIsNeverOverwritten) {
  struct Case {
    const char* label;
    std::string document;
    std::string sideFile;
    std::string sideText;
  } cases[] = {
      {"not XML", kGoodDocument.substr(0, kGoodDocument.size() / 2), "", ""},
      {"no Settings root", ReplaceAll(kGoodDocument, "Settings>", "Preferences>"), "", ""},
      {"passphrase under another key", kGoodDocument, kPassphraseFile,
       EncryptAES256("phrase", "some other shared key")},
      {"older passphrase of the wrong length", kGoodDocument, kOlderPassphraseFile,
       KsBase64Encode("short")},
      {"encryption password does not authenticate",
       ReplaceAll(kGoodDocument, "</Path>",
                  "</Path><EncryptionPasswordAES256>" + KsBase64Encode(std::string(40, 'x')) +
                      "</EncryptionPasswordAES256>"),
       "", ""},
      {"certificate side file unreadable", kGoodDocument, kCertificateFile, "(folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(mDataFolder);
    fs::create_directories(mDataFolder);
    Put(kSettingsFile, c.document);
    // A folder stands where the file should be, so reading it fails whatever rights the test runs
    // with. The entry inside keeps it from being removed like an empty folder.
    if (c.sideText == "(folder)") {
      fs::create_directories(Path(c.sideFile) + "/inside");
    } else if (!c.sideFile.empty()) {
      Put(c.sideFile, c.sideText);
    }
    // Taken before the read, so a change made by the read itself would be noticed as well as one
    // made by the write.
    const auto before = Snapshot();

    StarterSettings store = Read();
    EXPECT_FALSE(store.CanWriteSettingsFile());
    EXPECT_NE(store.GetReadProblem(), "");
    EXPECT_FALSE(store.Sources.empty());  // the default source, in memory
    // Written out as try and catch because the exception's content is checked too. Reaching the
    // line after the write is itself the failure.
    try {
      store.WriteStarterSettings(true, true);
      ADD_FAILURE() << "the write went ahead";
    } catch (const HierarchicalException& e) {
      EXPECT_TRUE(e.FirstIs(kSett, 1)) << e.what();
      // The refusal repeats the problem found while reading, so whoever sees the error learns what
      // to mend in the file.
      EXPECT_NE(e.First().name.find(store.GetReadProblem()), std::string::npos) << e.what();
    }
    // Compares names and contents of the whole folder, which would also show a stray temporary
    // file or a removed side file.
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(SettingsFile, AMendedFileMakesTheStoreWritableAgain) {
  Put(kSettingsFile, "<Settings><Users>");
  StarterSettings store = NewStore();
  store.ReadStarterSettings(true, false, StarterSettings::CheckOnly);
  ASSERT_FALSE(store.CanWriteSettingsFile());

  Put(kSettingsFile, kGoodDocument);
  // The same store reads again. A complete read clears the remembered problem and allows writing,
  // so the daemon need not be restarted after the file is mended.
  store.ReadStarterSettings(true, false, StarterSettings::CheckOnly);
  EXPECT_TRUE(store.CanWriteSettingsFile());
  EXPECT_EQ(store.GetReadProblem(), "");
  store.WriteStarterSettings(true, false);
  StarterSettings reader = Read();
  ASSERT_EQ(reader.Users.size(), 1u);
  EXPECT_EQ(reader.Users[0].Name, "ann");
  ASSERT_EQ(reader.Sources.size(), 1u);
  EXPECT_EQ(reader.Sources[0].Path, "/srv/indexes/Team.ksindex");
}

TEST_F(SettingsFile, AMissingFileIsAFreshStart) {
  // No file is not a failed read: nothing could be lost, so the store may write.
  StarterSettings store = Read();
  EXPECT_TRUE(store.CanWriteSettingsFile());
  // An existing file with an empty root is treated differently: there the first fixture expects
  // the port 50000.
  EXPECT_EQ(store.StarterPortRangeFirst, 0);  // nothing read: the store's own values
  EXPECT_EQ(store.KestrunFolder, mDataFolder);
  ASSERT_EQ(store.Sources.size(), 1u);
  EXPECT_EQ(store.Sources[0].Path, mDataFolder + "/Main Index.ksindex");
  // The default source gets number 1 under the preset starter ID, and the read after the write
  // finds the same ID.
  EXPECT_EQ(store.Sources[0].ID, kPresetStarterID | 1);
  EXPECT_TRUE(store.Sources[0].RunInBackground);
  store.WriteStarterSettings(true, false);
  EXPECT_EQ(Read().Sources[0].ID, kPresetStarterID | 1);
}

// Received settings that fail part way leave the lists as they were, not half replaced.
TEST_F(SettingsFile, ReceivedSettingsThatFailLeaveTheListsWhole) {
  // The first received source is good and the second fails to decrypt. A list filled in place
  // would by then hold "/new", so the old paths show that the lists are exchanged only after all
  // went well.
  StarterSettings store = NewStore();
  store.Sources.resize(2);
  store.Sources[0].Path = "/a";
  store.Sources[1].Path = "/b";
  XMLTree received(X::LoadString(
      "<Settings><Sources><Source><Path>/new</Path></Source>"
      "<Source><Path>/bad</Path><EncryptionPasswordAES256>bm90IHNlYWxlZCBhdCBhbGwgb2theQ=="
      "</EncryptionPasswordAES256></Source></Sources></Settings>"));
  try {
    store.ReadStarterSettingsFromXML(received.get(), true, false, StarterSettings::CheckOnly);
    ADD_FAILURE() << "an undecryptable password was taken";
  } catch (const HierarchicalException& e) {
    // The cause comes from the crypto layer and is passed on, not turned into a read problem as it
    // is when reading the file.
    EXPECT_EQ(e.First().classCode, KsClassCode("cryp")) << e.what();
  }
  ASSERT_EQ(store.Sources.size(), 2u);
  EXPECT_EQ(store.Sources[0].Path, "/a");
  EXPECT_EQ(store.Sources[1].Path, "/b");
}

// ---- Write failures ------------------------------------------------------------------

TEST_F(SettingsFile, WriteFailuresAreReported) {
  StarterSettings store = Read();
  store.Users.push_back({1, "ann", "", "", true, false});

  // Something in the way of the settings file itself.
  fs::create_directories(Path(kSettingsFile) + "/inside");
  try {
    store.WriteStarterSettings(true, false);
    ADD_FAILURE() << "the write reported success";
  } catch (const HierarchicalException& e) {
    // The exception is a chain. First is the original cause, here from the file layer, and the
    // last level is the one the settings store added to it.
    EXPECT_EQ(e.Levels().back().classCode, kSett) << e.what();
    EXPECT_EQ(e.Levels().back().what, 2) << e.what();
    EXPECT_EQ(e.First().classCode, KsClassCode("file")) << e.what();
    // Tells the caller whether the settings themselves were saved. Here they were not; in the
    // second half just the certificate file fails and the answer is true.
    EXPECT_FALSE(StarterSettings::SettingsFileWrittenDespite(e));
  }
  fs::remove_all(Path(kSettingsFile));

  // A side file in the way: the settings are saved all the same, and the failure told.
  store.TLSCertificateData = "certificate";
  fs::create_directories(Path(kCertificateFile) + "/inside");
  try {
    store.WriteStarterSettings(true, false);
    ADD_FAILURE() << "the write reported success";
  } catch (const HierarchicalException& e) {
    EXPECT_EQ(e.Levels().back().classCode, kSett) << e.what();
    EXPECT_NE(e.Levels().back().name.find(kCertificateFile), std::string::npos) << e.what();
    EXPECT_TRUE(StarterSettings::SettingsFileWrittenDespite(e)) << e.what();
  }
  fs::remove_all(Path(kCertificateFile));
  // Reads the file back to prove that the user was saved although the write ended with an
  // exception.
  StarterSettings reader = Read();
  ASSERT_EQ(reader.Users.size(), 1u);
  EXPECT_EQ(reader.Users[0].Name, "ann");
}

// ---- Folders -------------------------------------------------------------------------

TEST_F(SettingsFile, OtherProgramsUseTheirOwnFolder) {
  StarterSettings store = NewStore();
  std::string path;
  // The result says whether the file exists. With these flags the path lies in the plain Kestrun
  // folder and ends in .tmp, while the flags of the second call lead to the server's folder and
  // the bare name.
  EXPECT_FALSE(store.GetSettingsSpec("some file", false, true, path));
  EXPECT_EQ(path, mTemp / "data/Kestrun/some file.tmp");
  // The folder did not exist before, so asking for a path has also created it.
  EXPECT_TRUE(KsIsFolder(mTemp / "data/Kestrun"));
  EXPECT_EQ(store.KestrunFolder, mTemp / "data/Kestrun");
  Put(kSettingsFile, "<Settings/>");
  EXPECT_TRUE(store.GetSettingsSpec(kSettingsFile.c_str(), true, false, path));
  EXPECT_EQ(path, Path(kSettingsFile));
  EXPECT_EQ(store.KestrunFolder, mTemp / "data/Kestrun");  // set once, kept
}

// ---- The text form -------------------------------------------------------------------

TEST(StarterSettingsText, SecretsShowOnlyWhetherTheyAreSet) {
  // A store of its own without the fixture, as describing it needs no files. Each secret below
  // contains the same word, so a single search finds a leak from any of them.
  StarterSettings store;
  store.TLSPrivateKeyData = "SECRET key";
  store.TLSPrivateKeyPassphrase = "SECRET phrase";
  store.Users.push_back({1, "ann", "SECRET sha1", "SECRET sha3", false, false});
  StarterSettings::Source source;
  source.AnonymousPasswordHash = "SECRET anonymous sha1";
  source.AnonymousPasswordHashSHA3_512 = "SECRET anonymous sha3";
  source.EncryptionPassword = "SECRET index";
  store.Sources.push_back(source);
  // The tab and the quotes must come out as escapes, so that one value stays on one line and its
  // end can be recognised.
  store.Name = "tab\there \"quoted\"";
  const std::string text = DescribeStarterSettings(store);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("Name: \"tab\\there \\\"quoted\\\"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TLSCertificateData: (empty)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  EncryptionPassword: (set)\n"), std::string::npos) << text;
}

// ---- The certificate step ------------------------------------------------------------

// TLS material made once with the openssl command: a self-signed pair for host-a.example
// and a pair issued by a small authority for server.example, both keys encrypted with
// "right".
class CertificateStep : public SettingsFile {
 protected:
  struct Pair {
    std::string certificate, key;
  };

  // Runs once for the whole suite, because generating RSA keys is slow. The tests read the files
  // and do not change them.
  static void SetUpTestSuite() {
    sMaterial = new ScopedTempDir;
    const std::string dir = sMaterial->Path();
    RunCommand(
        "openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -subj /CN=host-a.example"
        " -passout pass:right -keyout " +
        dir + "/self.key -out " + dir + "/self.pem");
    // The authority's key is left unencrypted by -nodes, so the signing command below needs no
    // passphrase.
    RunCommand(
        "openssl req -x509 -newkey rsa:2048 -sha256 -days 30 -nodes -subj '/CN=Test Authority'"
        " -keyout " +
        dir + "/ca.key -out " + dir + "/ca.pem");
    RunCommand(
        "openssl req -newkey rsa:2048 -sha256 -subj /CN=server.example -passout pass:right"
        " -keyout " +
        dir + "/leaf.key -out " + dir + "/leaf.csr");
    // The issued certificate is valid for 2 days, and the self-signed one for 3650. Both are
    // therefore valid at the real time and expired at the later time used below.
    RunCommand("openssl x509 -req -sha256 -days 2 -in " + dir + "/leaf.csr -CA " + dir +
               "/ca.pem -CAkey " + dir + "/ca.key -CAcreateserial -out " + dir + "/leaf.pem");
  }
  // Deleting the object removes the folder with the keys; the null pointer keeps the stale address
  // from being used again.
  static void TearDownTestSuite() {
    delete sMaterial;
    sMaterial = nullptr;
  }

  static Pair Material(const std::string& name) {
    const std::string dir = sMaterial->Path();
    if (name == "self-signed")
      return {KsReadFile(dir + "/self.pem"), KsReadFile(dir + "/self.key")};
    if (name == "authority") return {KsReadFile(dir + "/leaf.pem"), KsReadFile(dir + "/leaf.key")};
    // Both keys open with the passphrase "right", so this pair fails because the key does not
    // belong to the certificate, and not because of the passphrase.
    if (name == "authority, foreign key") {
      return {KsReadFile(dir + "/leaf.pem"), KsReadFile(dir + "/self.key")};
    }
    if (name == "certificate only") return {KsReadFile(dir + "/self.pem"), ""};
    // Other names, such as "none" in the table below, give an empty pair, for which Install writes
    // no files.
    return {};
  }

  // The data folder holds the pair, the passphrase and a custom domain name.
  void Install(const Pair& pair, const std::string& passphrase) {
    fs::remove_all(mDataFolder);
    fs::create_directories(mDataFolder);
    if (!pair.certificate.empty()) Put(kCertificateFile, pair.certificate);
    if (!pair.key.empty()) Put(kKeyFile, pair.key);
    if (!passphrase.empty()) {
      Put(kPassphraseFile, EncryptAES256(passphrase, KsSharedSecrets().symmetricKey));
    }
    // Both values serve as marks. A renewal replaces the description and clears the custom domain
    // name; if the pair is kept, both must still be there.
    Put(kSettingsFile,
        "<Settings><TLSCertificateDescription>installed</TLSCertificateDescription>"
        "<TLSCustomDomainName>search.example.org</TLSCustomDomainName></Settings>");
  }

  static ScopedTempDir* sMaterial;
};

ScopedTempDir* CertificateStep::sMaterial = nullptr;

TEST_F(CertificateStep, RenewsOnlyWhatItMade) {
  // The real time, because openssl stamped the certificates with it. The store's fixed clock would
  // lie before their start dates.
  const int64_t soon = CDateTime::CurrentSeconds();
  const int64_t late = soon + 20LL * 365 * 86400;  // after every pair above has expired
  using F = StarterSettings::CertificateFlag;
  // Self-signed pairs may be replaced when the host, the date or the passphrase no longer fits; an
  // authority's pair is replaced only on AlwaysRenew. An expired authority pair still counts as
  // available, but one that fails to load is unusable and reports a problem. With CheckOnly even a
  // wrong passphrase leaves the pair available, so there its presence is what counts, and a
  // certificate without its key is unusable but reports no problem.
  struct Case {
    const char* label;
    const char* material;
    const char* passphrase;
    const char* host;
    int64_t now;
    F flag;
    bool renewed;
    bool available;
    bool unusable;
    bool problem;
  } cases[] = {
      {"self-signed, same host", "self-signed", "right", "host-a.example", soon, F::RenewIfNeeded,
       false, true, false, false},
      {"self-signed, host renamed", "self-signed", "right", "host-b.example", soon,
       F::RenewIfNeeded, true, true, false, false},
      {"self-signed, expired", "self-signed", "right", "host-a.example", late, F::RenewIfNeeded,
       true, true, false, false},
      {"self-signed, host name unknown", "self-signed", "right", "", soon, F::RenewIfNeeded, false,
       true, false, false},
      {"self-signed, wrong passphrase", "self-signed", "wrong", "host-a.example", soon,
       F::RenewIfNeeded, true, true, false, false},
      {"authority, expired on another host", "authority", "right", "host-a.example", late,
       F::RenewIfNeeded, false, true, false, false},
      {"authority, wrong passphrase", "authority", "wrong", "host-a.example", soon,
       F::RenewIfNeeded, false, false, true, true},
      {"authority, key of another certificate", "authority, foreign key", "right", "host-a.example",
       soon, F::RenewIfNeeded, false, false, true, true},
      {"authority, always renew", "authority", "right", "host-b.example", soon, F::AlwaysRenew,
       true, true, false, false},
      {"check only, however stale", "self-signed", "wrong", "host-b.example", late, F::CheckOnly,
       false, true, false, false},
      {"check only, certificate alone", "certificate only", "", "host-a.example", soon,
       F::CheckOnly, false, false, true, false},
      {"certificate alone", "certificate only", "", "host-b.example", soon, F::RenewIfNeeded, true,
       true, false, false},
      {"nothing, host name unknown", "none", "", "", soon, F::RenewIfNeeded, true, true, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Pair pair = Material(c.material);
    Install(pair, c.passphrase);
    mHostName = c.host;
    mNow = c.now;
    StarterSettings store = Read(true, c.flag);
    EXPECT_EQ(store.GetReadProblem(), "");
    EXPECT_EQ(store.TLSAvailable, c.available);
    EXPECT_EQ(store.TLSUnusable, c.unusable);
    // The comparison is turned round: the problem text is empty exactly when the row expects no
    // problem.
    EXPECT_EQ(store.GetTLSProblem().empty(), !c.problem) << store.GetTLSProblem();
    if (c.renewed) {
      const std::string host = c.host;
      // A certificate made while the host name is unknown needs some subject, so it gets this
      // fixed name, and its description leaves out the part in brackets.
      const std::string name = host.empty() ? "Kestrun Self-signed certificate" : host;
      EXPECT_NE(store.TLSCertificateData, pair.certificate);
      EXPECT_EQ(CommonName(store.TLSCertificateData), name);
      EXPECT_EQ(store.TLSCertificateDescription,
                "Kestrun TLS 2048-bit Self-signed Certificate" +
                    (host.empty() ? std::string() : " (" + host + ")"));
      EXPECT_EQ(store.TLSPrivateKeyPassphrase, "");
      EXPECT_EQ(store.TLSCustomDomainName, "");
      CSSLConnection connection;
      // Loading the new pair with an empty passphrase shows that the key belongs to the
      // certificate and is not encrypted.
      EXPECT_NO_THROW(connection.UseCertificateAndPrivateKeyData(
          store.TLSCertificateData.c_str(), store.TLSPrivateKeyData.c_str(), "", nullptr, nullptr,
          nullptr, nullptr, nullptr, nullptr));
    } else {
      // A pair that is not renewed keeps all its values, even if it is unusable, so that an
      // administrator can still mend it.
      EXPECT_EQ(store.TLSCertificateData, pair.certificate);
      EXPECT_EQ(store.TLSPrivateKeyData, pair.key);
      EXPECT_EQ(store.TLSPrivateKeyPassphrase, c.passphrase);
      EXPECT_EQ(store.TLSCustomDomainName, "search.example.org");
      EXPECT_EQ(store.TLSCertificateDescription, "installed");
    }
    // Reading never writes: the files stay as installed.
    EXPECT_EQ(Has(kCertificateFile), !pair.certificate.empty());
    if (!pair.certificate.empty()) {
      EXPECT_EQ(Get(kCertificateFile), pair.certificate);
    }
  }
}

// The write after a failed load is the risky moment: it must put back the same bytes, and the
// passphrase as it was, although it is the wrong one.
TEST_F(CertificateStep, AnAuthoritysPairThatDoesNotLoadIsKeptOnDisk) {
  const Pair pair = Material("authority");
  Install(pair, "wrong");
  StarterSettings store = Read(true, StarterSettings::RenewIfNeeded);
  ASSERT_TRUE(store.TLSUnusable);
  // The problem names the certificate's subject, which tells the administrator which pair is
  // meant.
  EXPECT_NE(store.GetTLSProblem().find("server.example"), std::string::npos)
      << store.GetTLSProblem();
  store.WriteStarterSettings(true, true);
  EXPECT_EQ(Get(kCertificateFile), pair.certificate);
  EXPECT_EQ(Get(kKeyFile), pair.key);
  EXPECT_EQ(DecryptAES256(Get(kPassphraseFile)), "wrong");
}

// A server's first start has no settings file yet; it must still get its certificate, or
// TLS would be missing until the daemon is restarted.
TEST_F(CertificateStep, AFirstStartMakesTheSelfSignedCertificate) {
  // Removes the whole data folder and not just the settings file, as on a machine where the server
  // has never run.
  fs::remove_all(mDataFolder);
  StarterSettings first = Read(true, StarterSettings::RenewIfNeeded);
  EXPECT_TRUE(first.TLSAvailable);
  EXPECT_FALSE(first.TLSUnusable);
  EXPECT_EQ(first.TLSCertificateDescription,
            "Kestrun TLS 2048-bit Self-signed Certificate (host-a.example)");
  EXPECT_EQ(first.StarterPortRangeFirst, 0);  // the rest is still the store's own values
  // A second store that may not renew finds no certificate, so the first one existed in memory
  // alone and would need a write to be kept.
  EXPECT_FALSE(Read(true, StarterSettings::CheckOnly).TLSAvailable);
}

// With the step switched off, even AlwaysRenew has no effect. Both flags stay false, meaning that
// nothing was examined, so false for TLSAvailable is no verdict on the pair.
TEST_F(CertificateStep, WithoutTheStepNothingIsJudged) {
  Install(Material("self-signed"), "right");
  mHostName = "host-b.example";
  StarterSettings store = Read(false, StarterSettings::AlwaysRenew);
  EXPECT_FALSE(store.TLSAvailable);
  EXPECT_FALSE(store.TLSUnusable);
  EXPECT_EQ(store.TLSCertificateData, Material("self-signed").certificate);
}

}  // namespace
