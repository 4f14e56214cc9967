// The Starter's command line: the usage text, ParseCommandLine and the constructors that
// take its options over, and the file in which the local login key it gave is kept while
// the daemon serves.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/HierarchicalException.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "net/CSSLConnection.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "runtime/StandardFolders.h"
#include "starter/Starter.h"
#include "starter/StarterProtocol.h"

namespace {

const char kUsage[] =
    "usage: KSStarter [options...]\n"
    "  -login Login -pass Password    # activate admin for the specified\n"
    "                                 # Login and Password (\"-\": read from\n"
    "                                 # the first line of standard input)\n"
    "  -port Port                     # use the specified port number.\n"
    "                                 # If Port is 0, use a variable port number\n"
    "  -firstport Port -lastport Port # use the specified port number range.\n"
    "                                 # If Port is 0, use a variable port number\n"
    "  -resetcert                     # generate new self-signed TLS certificate\n"
    "  -autostart 0 | 1               # disable/enable starting at login/startup\n"
    "  -quit                          # quit after setting the port or login\n"
    "  -quitorphan                    # quit when last client disconnects\n"
    "                                 # (unless if updates are scheduled)\n"
    "  -launch                        # automatically launches all indices\n";

std::string Lower(const char* text) {
  std::string lower = text ? text : "";
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
}

// A port option's value: digits only (empty means 0, a variable port). A value beyond the
// last TCP port is refused rather than cut to its low 16 bits, which would silently give
// some other port.
bool ParsePort(const char* text, int32_t& port) {
  uint32_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + uint32_t(*c - '0');
    if (value > 65535) return false;
  }
  port = int32_t(value);
  return true;
}

// The daemon's own path: the first argument made absolute. Started through the search
// path the first argument holds no folder at all; the executable's real path is then the
// only one that finds the programs installed beside it.
std::string OwnPath(const char* first) {
  std::string path = first ? first : "";
  std::error_code error;
  if (path.find('/') == std::string::npos) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self.string();
  }
  if (!path.empty() && path[0] == '/') return path;
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (error) return path;
  return here.string() + "/" + path;
}

}  // namespace

const char* Starter::UsageText() { return kUsage; }

Starter::CommandLine Starter::ParseCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  result.path = OwnPath(argc > 0 ? argv[0] : nullptr);
  result.noArguments = argc == 1;

  std::vector<std::string> lower;
  for (int i = 0; i < argc; ++i) lower.push_back(Lower(argv[i]));

  for (int i = 1; i < argc; ++i) {
    const std::string& option = lower[size_t(i)];
    const bool hasValue = i + 1 < argc;
    if (option == "-login" && i + 3 < argc && lower[size_t(i) + 2] == "-pass") {
      result.login = argv[i + 1];
      std::string password;
      bool decrypted = true;
      try {
        CCryptoServices::SymetricEncryptAES256AndBase64Encode(false, KsSharedSecrets().symmetricKey,
                                                              argv[i + 3], password);
      } catch (const HierarchicalException&) {
        decrypted = false;
      }
      // A value that is not our encrypted form would lock the administrator out, so it is
      // refused. The empty password (whose encrypted form is the empty text) clears the
      // administrator's hash, as the configuration app asks it to.
      if (!decrypted) {
        result.wrong = true;
        result.passNotEncrypted = true;
      } else if (!password.empty()) {
        CSSLConnection::CryptographicHashSHA3_512(password, KsSharedSecrets().passwordSalt, true,
                                                  result.passwordHash);
      }
      i += 3;
    } else if ((option == "-port" || option == "-firstport" || option == "-lastport") && hasValue) {
      int32_t port = 0;
      if (!ParsePort(argv[i + 1], port)) {
        result.wrong = true;
      } else {
        result.portsGiven = true;
        if (option != "-lastport") {
          result.firstPort = port;
          result.firstPortGiven = true;
        }
        if (option != "-firstport") {
          result.lastPort = port;
          result.lastPortGiven = true;
        }
      }
      ++i;
    } else if (option == "-resetcert") {
      result.certificateFlag = StarterSettings::AlwaysRenew;
    } else if (option == "-quit") {
      result.quitAfterStartup = true;
    } else if (option == "-quitorphan") {
      result.quitWhenOrphaned = true;
    } else if (option == "-localloginkey" && hasValue) {
      // "-" asks for the key on standard input: a key on the command line is readable by
      // every user of the machine for as long as the daemon runs.
      result.localLoginKeyFromInput = std::string(argv[i + 1]) == "-";
      result.localLoginKey = result.localLoginKeyFromInput ? std::string() : argv[i + 1];
      ++i;
    } else if (option == "-launch") {
      result.launchAll = true;
    } else if (option == "-autostart" && hasValue) {
      const std::string value = argv[i + 1];
      if (value == "0" || value == "1") {
        result.startupOptionGiven = true;
        result.disableStartup = value == "0";
      } else {
        result.wrong = true;
      }
      ++i;
    } else if (option == "-launcher" && hasValue) {
      result.launcher = argv[i + 1];
      ++i;
    } else if (option.rfind("-psn_", 0) == 0) {
      // Added by the system to programs it starts; carries nothing for us.
    } else if (option == "-h" || option == "--help" || option == "/?") {
      result.help = true;
    } else {
      result.wrong = true;
    }
  }
  return result;
}

namespace {

// The first line of standard input, without its line end; empty when there is none.
std::string ReadKeyLine() {
  std::string line;
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    line += char(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The arguments with a "-pass -" given its value from the first line of standard input:
// the encrypted password on a command line is readable by every user of the machine while
// the daemon runs. When the local login key also comes from standard input, it is the line
// after the password's.
std::vector<std::string> ArgumentsWithPasswordFromInput(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  for (size_t i = 1; i + 3 < arguments.size(); ++i) {
    if (Lower(arguments[i].c_str()) == "-login" && Lower(arguments[i + 2].c_str()) == "-pass") {
      if (arguments[i + 3] == "-") arguments[i + 3] = ReadKeyLine();
      i += 3;
    }
  }
  return arguments;
}

}  // namespace

Starter::Starter(int argc, char** argv) {
  const std::vector<std::string> arguments = ArgumentsWithPasswordFromInput(argc, argv);
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size());
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  CommandLine commandLine = ParseCommandLine(argc, pointers.data());
  if (commandLine.localLoginKeyFromInput && !commandLine.wrong && !commandLine.help) {
    commandLine.localLoginKey = ReadKeyLine();
  }
  if (commandLine.noArguments) {
    std::fputs("For command line usage:\n    KSStarter -h\n\n", stdout);
    std::fflush(stdout);
  }
  if (commandLine.wrong || commandLine.help) {
    if (commandLine.passNotEncrypted) {
      std::fputs("KSStarter: the -pass value is not an encrypted password\n", stderr);
    }
    std::fputs(kUsage, stdout);
    std::fflush(nullptr);
    // Only the starter thread is running: end here, without running the destructors of
    // objects that the waiting main thread still uses.
    std::_Exit(commandLine.wrong ? 1 : 0);
  }
  Apply(commandLine);
}

Starter::Starter(const CommandLine& commandLine) { Apply(commandLine); }

void Starter::Apply(const CommandLine& commandLine) {
  mClock = [] { return CDateTime::CurrentSeconds(); };
  mPath = commandLine.path;
  mQuitAfterStartup = commandLine.quitAfterStartup;
  mCertificateFlag = commandLine.certificateFlag;
  mLogin = commandLine.login;
  mPasswordHash = commandLine.passwordHash;
  mPortsGiven = commandLine.portsGiven;
  mFirstPortGiven = commandLine.firstPortGiven;
  mLastPortGiven = commandLine.lastPortGiven;
  mFirstPortOption = commandLine.firstPort;
  mLastPortOption = commandLine.lastPort;
  mQuitWhenOrphaned = commandLine.quitWhenOrphaned;
  mLaunchAll = commandLine.launchAll;
  mStartupOptionGiven = commandLine.startupOptionGiven;
  mDisableStartup = commandLine.disableStartup;
  mLauncher = commandLine.launcher;
  mLocalLoginKey = commandLine.localLoginKey;
}

void Starter::KeepLocalLoginKey() {
  if (mLocalLoginKey.empty()) return;
  // Named by the pid: two daemons of the user (in different homes) never share one.
  try {
    const std::string path =
        KsJoinPath(KsStandardFolder(kKsTemporaryFolder, true),
                   StarterProtocol::localLoginKeyFilePrefix + std::to_string(KsProcessID()));
    KsWriteFileAtomic(path, mLocalLoginKey, S_IRUSR | S_IWUSR);
    mLocalLoginKeyFile = path;
  } catch (const HierarchicalException& failure) {
    // The daemon serves all the same; its local logins then need a password.
    if (CLogFile* log = GetLog()) {
      log->TimedLog("### the local login key cannot be kept: %s ###\n", failure.what());
    }
  }
}

void Starter::ForgetLocalLoginKey() {
  if (mLocalLoginKeyFile.empty()) return;
  try {
    KsDeleteFile(mLocalLoginKeyFile);
  } catch (const HierarchicalException& failure) {
    if (CLogFile* log = GetLog()) {
      log->TimedLog("### the local login key's file cannot be removed: %s ###\n", failure.what());
    }
  }
  mLocalLoginKeyFile.clear();
}
