// The administration commands of the daemon: the "StarterAdmin" batch with its file,
// address and settings sub-commands, and the source list of "GetSources".
//
// Secrets: a settings reply over a connection that is neither TLS nor from this machine
// carries no secret, and a settings document never wipes a secret by leaving it out (see
// StarterCommands.h). Settings changes apply whole or not at all: the document is read
// into a copy of the store, and only a copy read without failure replaces the store.
//
// File commands act on the paths an administrator gives, as the daemon's user; that is
// their purpose, so the only gate is the administrator login that the batch requires.
// They report what really happened: "Success" is false whenever the asked-for state was
// not reached (nothing moved, nothing created, something left undeleted); a path to
// delete that is already gone counts as deleted.
#include "starter/StarterCommands.h"

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/HierarchicalException.h"
#include "foundation/StarterSettings.h"
#include "net/NetAddresses.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"
#include "starter/Starter.h"
#include "starter/StarterProtocol.h"
#include "starter/StarterServer.h"
#include "threads/CMutex.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace X = XMLHelper;
namespace P = StarterProtocol;

// The items of one "Result" until they are handed to it; whatever is still held when a
// sub-command fails is freed with the list.
class ItemList {
 public:
  std::vector<XMLTree>& Items() { return mItems; }
  // A null item (a request that got no reply) adds nothing.
  void Add(XMLTree item) {
    if (item) mItems.push_back(std::move(item));
  }
  void Add(mxml_node_t* item) { Add(XMLTree(item)); }
  void MoveInto(mxml_node_t* parent) {
    for (XMLTree& item : mItems) {
      if (item) X::AdoptElement(parent, item.release());
    }
    mItems.clear();
  }

 private:
  std::vector<XMLTree> mItems;
};

// ---- Path texts ------------------------------------------------------------------------

std::string WithoutTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

// The last component, which is what a file browser shows; "/" for the root.
std::string DisplayNameOf(const std::string& path) {
  const std::string trimmed = WithoutTrailingSlashes(path);
  if (trimmed == "/") return trimmed;
  const size_t slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Compared as texts, as a client shows paths: no link is resolved.
bool IsSameOrInside(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  const std::string p = WithoutTrailingSlashes(path);
  const std::string f = WithoutTrailingSlashes(folder);
  if (p == f) return true;
  if (f == "/") return p[0] == '/';
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

// What "CheckPath" and the items of "GetFolderContents" tell about one path.
struct ItemDescription {
  bool exists = false;
  bool folder = false;
  bool realFile = false;
  bool alias = false;
  bool diskImage = false;
  bool visible = true;
};

// Throws the file services' failure when the item cannot be examined.
void Describe(const std::string& path, const std::string& userLibrary, ItemDescription& out) {
  const KsPathFacts facts = KsDescribePath(path);
  out.exists = facts.exists;
  out.folder = facts.isFolder;
  out.realFile = facts.isRegularFile;
  out.alias = facts.isSymbolicLink;
  const std::string name = DisplayNameOf(path);
  out.diskImage = facts.isDiskImage;
  out.visible = name.empty() || name[0] != '.' ||
                WithoutTrailingSlashes(path) == WithoutTrailingSlashes(userLibrary);
}

std::string RequestString(mxml_node_t* command, const char* name) {
  std::string value;
  X::GetString(command, name, value);
  return value;
}

// ---- Sub-commands ----------------------------------------------------------------------

void CheckPath(StarterServer& connection, mxml_node_t* command, ItemList& items) {
  const std::string path = RequestString(command, P::path);
  ItemDescription item;
  bool inLibrary = false;
  bool extendedPrivileges = false;
  std::string displayName;
  try {
    Describe(path, connection.GetUserLibraryFolder(), item);
    inLibrary = IsSameOrInside(path, connection.GetUserLibraryFolder()) ||
                IsSameOrInside(path, connection.GetMachineLibraryFolder());
    displayName = DisplayNameOf(path);
    if (item.exists && item.folder) KsProbeFolderListing(path);
  } catch (const std::exception&) {
    // The result is always sent: the values found so far stand, and the failure tells
    // the client whether more privileges would help.
    extendedPrivileges = KsIsPermissionRefusal(CurrentHierarchicalException());
  }
  items.Add(X::AddBool(nullptr, P::pathExists, item.exists));
  items.Add(X::AddBool(nullptr, P::pathIsFolder, item.folder));
  items.Add(X::AddBool(nullptr, P::pathIsRealFile, item.realFile));
  items.Add(X::AddBool(nullptr, P::pathIsAlias, item.alias));
  items.Add(X::AddBool(nullptr, P::pathIsDiskImage, item.diskImage));
  items.Add(X::AddBool(nullptr, P::pathIsVisible, item.visible));
  items.Add(X::AddBool(nullptr, P::pathIsInAnyLibrary, inLibrary));
  items.Add(X::AddBool(nullptr, P::pathExtendedPrivilegesRequired, extendedPrivileges));
  items.Add(X::AddString(nullptr, P::pathDisplayName, displayName));
}

bool DeletePath(const std::string& path) {
  try {
    const KsPathFacts facts = KsDescribePath(path);
    if (!facts.exists) return true;  // what should be gone is gone
    if (facts.isFolder && !facts.isSymbolicLink) {
      KsDeleteTree(path);
    } else {
      // A link goes, never what it points to.
      KsDeleteFile(path);
    }
    return true;
  } catch (const std::exception&) {
    return false;  // reported to the client as "Success" false
  }
}

bool MovePath(const std::string& source, const std::string& destination) {
  try {
    if (!KsDescribePath(source).exists) return false;
    if (KsDescribePath(destination).exists) return false;
    return KsMoveNoReplace(source, destination);
  } catch (const std::exception&) {
    return false;  // reported to the client as "Success" false
  }
}

void AddFolderItem(mxml_node_t* contents, const std::string& path, const std::string& userLibrary) {
  ItemDescription item;
  try {
    Describe(path, userLibrary, item);
  } catch (const HierarchicalException&) {
    return;  // an item that cannot be examined is left out; the listing goes on
  }
  if (!item.exists) return;  // gone since the folder was read
  mxml_node_t* element = X::AddElement(contents, P::item);
  X::AddString(element, P::path, path);
  X::AddBool(element, P::isFolder, item.folder);
  X::AddBool(element, P::isRealFile, item.realFile);
  X::AddBool(element, P::isAlias, item.alias);
  X::AddBool(element, P::isDiskImage, item.diskImage);
  X::AddBool(element, P::isVisible, item.visible);
  X::AddString(element, P::displayName, DisplayNameOf(path));
}

void GetFolderContents(StarterServer& connection, mxml_node_t* command, ItemList& items) {
  const std::string path = RequestString(command, P::path);
  const std::string& userLibrary = connection.GetUserLibraryFolder();
  bool success = false;
  try {
    if (!path.empty()) {
      const KsPathFacts facts = KsDescribePath(path);
      if (!facts.exists || !facts.isFolder) {
        items.Add(X::AddBool(nullptr, P::success, false));
        return;
      }
    }
    mxml_node_t* contents = X::AddElement(nullptr, P::folderContents);
    items.Add(contents);
    if (path.empty()) {
      // The machine's volumes are its mount points.
      for (const std::string& point : KsListMountPoints())
        AddFolderItem(contents, point, userLibrary);
    } else {
      for (const std::string& name : KsListFolder(path)) {
        AddFolderItem(contents, KsJoinPath(path, name), userLibrary);
      }
    }
    success = true;
  } catch (const std::exception&) {
    success = false;  // what was listed stays; "Success" tells that it is not all
  }
  items.Add(X::AddBool(nullptr, P::success, success));
}

void GetIPAddresses(Starter& starter, ItemList& items) {
  std::vector<std::string> addresses;
  try {
    addresses = KsMachineIPAddresses();
  } catch (const std::exception&) {
    // The client gets an empty list; why is for the daemon's log.
    starter.LogException(CurrentHierarchicalException(), "GetIPAddresses");
    return;
  }
  for (const std::string& address : addresses)
    items.Add(X::AddString(nullptr, P::ipAddress, address));
}

int32_t TruncateSize(mxml_node_t* command) {
  int32_t size = P::defaultTruncateSize;
  X::GetInt(command, P::truncateSize, size);
  return size;
}

void RunSubCommand(StarterServer& connection, mxml_node_t* command, ItemList& items) {
  Starter& starter = connection.GetStarter();
  const std::string_view name = X::GetElementName(command);
  if (name == P::quit) {
    starter.Quit();
  } else if (name == P::getStarterSettings) {
    items.Add(starter.GetSettings(&connection));
  } else if (name == P::setStarterSettings) {
    starter.SetSettings(&connection, X::GetElement(command, P::settings), items.Items());
  } else if (name == P::checkPath) {
    CheckPath(connection, command, items);
  } else if (name == P::createFolders) {
    items.Add(
        X::AddBool(nullptr, P::success, connection.CreateFolders(RequestString(command, P::path))));
  } else if (name == P::createFile) {
    std::string data;
    X::GetData(command, P::data, data);
    bool overwrite = false;
    X::GetBool(command, P::overwrite, overwrite);
    items.Add(X::AddBool(nullptr, P::success,
                         connection.CreateFile(RequestString(command, P::path), data, overwrite)));
  } else if (name == P::deletePath) {
    items.Add(X::AddBool(nullptr, P::success, DeletePath(RequestString(command, P::path))));
  } else if (name == P::movePath) {
    items.Add(X::AddBool(nullptr, P::success,
                         MovePath(RequestString(command, P::sourcePath),
                                  RequestString(command, P::destinationPath))));
  } else if (name == P::getFolderContents) {
    GetFolderContents(connection, command, items);
  } else if (name == P::getIPAddresses) {
    GetIPAddresses(starter, items);
  } else if (name == P::launchSources) {
    // Only the starter thread launches; this connection waits for its answer.
    items.Add(starter.RequestOnStarterThread(&connection, command));
  } else if (name == P::getIndexLogs || name == P::getIndexLogList || name == P::getIndexLog) {
    int32_t sourceID = 0;
    if (!X::GetInt(command, P::sourceID, sourceID)) return;  // names no index
    if (name == P::getIndexLogs) {
      starter.GetSourceLogs(&connection, sourceID, TruncateSize(command), items.Items());
    } else if (name == P::getIndexLogList) {
      starter.GetSourceLogList(&connection, sourceID, items.Items());
    } else {
      starter.GetSourceLog(&connection, sourceID, RequestString(command, P::logName),
                           TruncateSize(command), items.Items());
    }
  } else if (name == P::suggestVolumeNameAndURL) {
    connection.ProcessSuggestVolumeNameAndURLForSharedPath(command, items.Items());
  } else if (name == P::suggestFileSharingIntegration) {
    connection.ProcessSuggestFileSharingIntegration(command, items.Items());
  }
  // Anything else yields no item.
}

// ---- Secrets ---------------------------------------------------------------------------

void RemoveAll(mxml_node_t* parent, const char* name) {
  while (X::Delete(parent, name)) {
  }
}

template <class Fn>
void ForEachChildNamed(mxml_node_t* parent, std::string_view name, Fn fn) {
  for (mxml_node_t* child = X::GetFirstChildElement(parent); child != nullptr;
       child = X::GetNextSiblingElement(child)) {
    if (X::GetElementName(child) == name) fn(child);
  }
}

bool HasAnyChild(mxml_node_t* element, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (X::GetElement(element, name) != nullptr) return true;
  }
  return false;
}

constexpr const char* kSettingsSecrets[] = {"TLSPrivateKeyData", "TLSPrivateKeyPassphrase2",
                                            "TLSPrivateKeyPassphrase"};
constexpr const char* kUserSecrets[] = {"PasswordHashSHA3_512", "PasswordHash", "Password"};
constexpr const char* kSourceSecrets[] = {"AnonymousPasswordHashSHA3_512", "AnonymousPasswordHash",
                                          "AnonymousPassword", "EncryptionPasswordAES256",
                                          "EncryptionPassword"};

}  // namespace

// ---- StarterCommands -------------------------------------------------------------------

void StarterCommands::RemoveSecrets(mxml_node_t* settings) {
  if (settings == nullptr) return;
  for (const char* name : kSettingsSecrets) RemoveAll(settings, name);
  ForEachChildNamed(X::GetElement(settings, "Users"), "User", [](mxml_node_t* user) {
    for (const char* name : kUserSecrets) RemoveAll(user, name);
  });
  ForEachChildNamed(X::GetElement(settings, "Sources"), "Source", [](mxml_node_t* source) {
    for (const char* name : kSourceSecrets) RemoveAll(source, name);
  });
}

void StarterCommands::KeepAbsentSecrets(mxml_node_t* settings, const StarterSettings& before,
                                        StarterSettings& after) {
  if (settings == nullptr) return;
  if (mxml_node_t* users = X::GetElement(settings, "Users")) {
    size_t index = 0;
    ForEachChildNamed(users, "User", [&](mxml_node_t* element) {
      if (index >= after.Users.size()) return;
      StarterSettings::User& user = after.Users[index++];
      if (HasAnyChild(element, {"PasswordHashSHA3_512", "PasswordHash", "Password"})) return;
      for (const StarterSettings::User& old : before.Users) {
        if (old.UID != user.UID) continue;
        user.PasswordHashSHA3_512 = old.PasswordHashSHA3_512;
        user.PasswordHash = old.PasswordHash;
        break;
      }
    });
  }
  if (mxml_node_t* sources = X::GetElement(settings, "Sources")) {
    size_t index = 0;
    ForEachChildNamed(sources, "Source", [&](mxml_node_t* element) {
      if (index >= after.Sources.size()) return;
      StarterSettings::Source& source = after.Sources[index++];
      const bool anonymousGiven = HasAnyChild(
          element, {"AnonymousPasswordHashSHA3_512", "AnonymousPasswordHash", "AnonymousPassword"});
      const bool encryptionGiven =
          HasAnyChild(element, {"EncryptionPasswordAES256", "EncryptionPassword"});
      if (anonymousGiven && encryptionGiven) return;
      for (const StarterSettings::Source& old : before.Sources) {
        if (old.ID != source.ID) continue;
        if (!anonymousGiven) {
          source.AnonymousPasswordHashSHA3_512 = old.AnonymousPasswordHashSHA3_512;
          source.AnonymousPasswordHash = old.AnonymousPasswordHash;
        }
        if (!encryptionGiven) source.EncryptionPassword = old.EncryptionPassword;
        break;
      }
    });
  }
}

// ---- StarterServer ---------------------------------------------------------------------

XMLTree StarterServer::ProcessStarterAdmin(mxml_node_t* request) {
  XMLTree reply(X::AddElement(nullptr, P::starterAdminResult));
  for (mxml_node_t* command = X::GetFirstChildElement(request); command != nullptr;
       command = X::GetNextSiblingElement(command)) {
    mxml_node_t* result = X::AddElement(reply.get(), P::result);
    ItemList items;
    RunSubCommand(*this, command, items);
    int32_t tag = 0;
    if (X::GetInt(command, P::commandTag, tag)) X::AddInt(result, P::resultTag, tag);
    items.MoveInto(result);
  }
  return reply;
}

bool StarterServer::CreateFolders(const std::string& path) {
  try {
    KsCreateFolder(path);
    return true;
  } catch (const std::exception&) {
    return false;  // reported to the client as "Success" false
  }
}

bool StarterServer::CreateFile(const std::string& path, const std::string& data, bool overwrite) {
  try {
    if (!overwrite) return KsCreateFileNoReplace(path, data);
    // The new content replaces the old in one step, so a failure part way keeps the old
    // file; its permissions carry over (a script stays executable).
    KsWriteFileAtomic(path, data, KsPermissionsOf(path, 0644));
    return true;
  } catch (const std::exception&) {
    return false;  // reported to the client as "Success" false
  }
}

// ---- Starter ---------------------------------------------------------------------------

XMLTree Starter::GetSources(StarterServer* connection) {
  StMutexLocker locker(&GetMutex());
  XMLTree reply(X::AddElement(nullptr, P::getSourcesResult));
  if (!connection->IsLogged()) {
    X::AddString(reply.get(), P::notLoggedIn, "");
    return reply;
  }
  StarterSettings& settings = GetSettingsStore();
  const bool admin = connection->IsAdmin();
  const std::string& user = connection->GetUser();
  // The running check may write the settings, but it never adds or removes sources.
  for (size_t index = 0; index < settings.Sources.size(); ++index) {
    const bool indexRuns = IsSourceRunning(settings.Sources[index].ID);
    const StarterSettings::Source& source = settings.Sources[index];
    const bool running = indexRuns && source.Port != 0;
    if (!admin) {
      const bool userMayUse = (user.empty() && source.AnonymousLogin) ||
                              settings.UserAllowedForSource(user, source.Path);
      if (!running || !settings.AllowsRemoteConnectionForSource(source.ID) || !userMayUse) {
        continue;
      }
    }
    mxml_node_t* element = X::AddElement(reply.get(), P::source);
    X::AddInt(element, P::sourceKind, source.Kind);
    X::AddInt(element, P::sourceID, source.ID);
    X::AddString(element, P::sourceName, source.Name);
    X::AddString(element, P::sourceHost, source.Host);
    X::AddInt(element, P::sourcePort, source.Port);
    X::AddBool(element, P::sourceRunning, running);
  }
  return reply;
}

XMLTree Starter::GetSettings(StarterServer* connection) {
  StMutexLocker locker(&GetMutex());
  if (!connection->IsLogged() || !connection->IsAdmin()) {
    return XMLTree(X::AddString(nullptr, P::notLoggedIn, ""));
  }
  XMLTree settings;
  GetSettingsStore().WriteStarterSettingsToXML(true, settings);
  if (!connection->IsSecureOrLocal()) StarterCommands::RemoveSecrets(settings.get());
  return settings;
}

void Starter::SetSettings(StarterServer* connection, mxml_node_t* settings,
                          std::vector<XMLTree>& items) {
  StMutexLocker locker(&GetMutex());
  auto answer = [&items](bool success, const std::string& reason) {
    items.push_back(XMLTree(X::AddBool(nullptr, P::success, success)));
    if (!success) items.push_back(XMLTree(X::AddString(nullptr, P::errorDescription, reason)));
  };
  if (!connection->IsLogged() || !connection->IsAdmin()) {
    items.push_back(XMLTree(X::AddString(nullptr, P::notLoggedIn, "")));
    return;
  }
  if (settings == nullptr) {
    answer(false, "the command holds no \"Settings\" element; nothing was changed");
    return;
  }
  StarterSettings& store = GetSettingsStore();
  // A failure part way through the document (a password that does not decrypt, say)
  // leaves the copy half changed; it reaches the caller and the store stays as it was.
  StarterSettings updated = store;
  updated.ReadAdministratorSettingsFromXML(settings);
  StarterCommands::KeepAbsentSecrets(settings, store, updated);
  StarterSettings previous = std::move(store);
  store = std::move(updated);
  const SettingsWrite write = WriteSettingsFile(true);
  if (!write.fileWritten) {
    // A change that the file does not hold would be lost at the next start and never seen
    // by the indexers; the administrator is told instead, and the daemon goes on as it was.
    store = std::move(previous);
    answer(false, "the settings were not changed: " + write.reason);
    return;
  }
  answer(write.complete, "the settings were changed, but " + write.reason);
  // The units follow the settings as they now are; the file then holds the mode that is
  // in place, as the daemon reports it.
  const bool daemonMode = store.DaemonMode;
  UpdateStartupProcessStatus();
  if (store.DaemonMode != daemonMode) WriteSettingsFile(true);
  const bool acceptRemote = store.AllowsRemoteConnectionForAnySourceOrForStarter();
  // A rebind of the listener may take seconds; logins and the starter thread (a quit
  // among them) must not wait for it behind the Starter's mutex.
  locker.Unlock();
  SetAcceptRemoteConnections(acceptRemote);
}
