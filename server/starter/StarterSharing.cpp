/*
 * Turns a folder path into the reply items of two administration commands. The StarterServer
 * handlers at the end gather the machine's facts for each request, then pass them with the path to
 * a function that only reads and appends items. One function derives a name and an address from
 * the path itself; the other looks for a network mount or a Samba share that already holds the
 * folder. Both let the address of a network mount take precedence, and both turn an exception into
 * a false success item instead of passing it on.
 */
#include "starter/StarterSharing.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/HierarchicalException.h"
#include "runtime/CPreferences.h"
#include "runtime/FileServices.h"
#include "runtime/ProcessServices.h"
#include "starter/StarterProtocol.h"
#include "starter/StarterServer.h"
#include "xml/XMLHelper.h"

namespace StarterSharing {

namespace {

namespace X = XMLHelper;
namespace P = StarterProtocol;
namespace fs = std::filesystem;

constexpr char kPreferencesDomain[] = "com.velmordev.KestrunPro";

std::string Address(const std::string& host, const std::string& name) {
  return "smb://" + host + "/" + PathSegment(name);
}

// The volume of a path as the machine mounts it: links resolved as far as the path
// exists, so a path through a link reaches the volume it really lies on.
const KsMount* VolumeOf(const std::vector<KsMount>& mounts, const std::string& path) {
  // A relative path or one with backslashes lies on no volume here; resolving it could bring in
  // the daemon's own working directory.
  if (path.empty() || path[0] != '/') return nullptr;
  std::error_code error;
  const fs::path real = fs::weakly_canonical(path, error);
  // When resolving fails, the path is looked up as it was given.
  return KsMountHolding(mounts, error ? path : real.string());
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void Add(std::vector<XMLTree>& items, const char* name, const std::string& value) {
  items.push_back(XMLTree(X::AddString(nullptr, name, value)));
}

}  // namespace

std::string PathSegment(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    // The cast keeps bytes from 0x80 up positive where char is signed; otherwise the shift below
    // would give a negative index into kHex. A two-byte UTF-8 letter such as C3 A9 becomes
    // "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

Facts MachineFacts(KsToolRunner& runner) {
  Facts facts;
  // Facts keeps only a pointer, so the runner must outlive it.
  facts.runner = &runner;
  try {
    facts.mountInfo = KsReadFile("/proc/self/mountinfo");
  } catch (const HierarchicalException&) {
    // No mounts known: no folder counts as lying on a network volume.
  }
  facts.hostName = KsHostName();
  const std::vector<KsMount> mounts = KsParseMountInfo(facts.mountInfo);
  // Without a known mount at "/", the label stays empty, and so does the name suggested for "/".
  if (const KsMount* root = KsMountHolding(mounts, "/")) {
    facts.rootLabel = KsVolumeLabel(root->source);
  }
  try {
    CPreferences preferences(kPreferencesDomain);
    preferences.AddKestrunSharedPrefsSuite();
    preferences.GetString("SambaConfigFile", facts.samba.configFile);
  } catch (const HierarchicalException&) {
    // Samba's own configuration then.
  }
  return facts;
}

// Every item is added after the last lookup, so a lookup that throws leaves a lone false success
// item. An empty path is no failure: it yields an empty name, an empty address and success.
void SuggestVolumeNameAndURL(const Facts& facts, const std::string& requested,
                             std::vector<XMLTree>& items) {
  try {
    std::string path = requested;
    std::string name;
    if (!path.empty() && path[0] == '/') {
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      if (path == "/") {
        name = facts.rootLabel;
      } else {
        const size_t slash = path.find_last_of('/');
        const std::string last = path.substr(slash + 1);
        // "/home/guest/Public/" loses its final slash and gives "guest's Public Folder". "/Public"
        // has no folder above it to borrow a name from, so it stays "Public".
        if (last == "Public" && slash != 0) {
          const std::string above = path.substr(0, slash);
          name = LastComponent(above) + "'s Public Folder";
        } else {
          name = last;
        }
      }
    } else if (!path.empty()) {
      // A path that does not start with "/" is cut at its last backslash: "C:\Data\Docs" gives
      // "Docs".
      const size_t backslash = path.find_last_of('\\');
      name = backslash == std::string::npos ? path : path.substr(backslash + 1);
    }
    std::string address = name.empty() ? std::string() : Address(facts.hostName, name);
    const std::vector<KsMount> mounts = KsParseMountInfo(facts.mountInfo);
    // A folder on a network volume is reached through the server that exports it, so that address
    // replaces the one built from this host's name. The suggested name still comes from the
    // folder.
    if (const KsMount* volume = VolumeOf(mounts, requested)) {
      const std::string own = KsNetworkMountURL(*volume);
      if (!own.empty()) address = own;
    }
    Add(items, P::volumeName, name);
    Add(items, P::mountingURL, address);
    items.push_back(XMLTree(X::AddBool(nullptr, P::success, true)));
  } catch (const std::exception&) {
    items.push_back(XMLTree(X::AddBool(nullptr, P::success, false)));
  }
}

void SuggestFileSharingIntegration(const Facts& facts, const std::string& requested,
                                   std::vector<XMLTree>& items) {
  try {
    const std::vector<KsMount> mounts = KsParseMountInfo(facts.mountInfo);
    const KsMount* volume = VolumeOf(mounts, requested);
    // A network mount settles the answer before any Samba lookup. One without a usable address
    // falls through to the share search.
    if (volume != nullptr && KsIsNetworkMount(*volume) && !KsNetworkMountURL(*volume).empty()) {
      Add(items, P::sharedFolder, volume->mountPoint);
      Add(items, P::volumeName, LastComponent(volume->mountPoint));
      Add(items, P::mountingURL, KsNetworkMountURL(*volume));
      items.push_back(XMLTree(X::AddBool(nullptr, P::success, true)));
      return;
    }
    // The runner is dereferenced just below, so this check has to come first.
    if (facts.runner == nullptr || requested.empty()) {
      items.push_back(XMLTree(X::AddBool(nullptr, P::success, false)));
      return;
    }
    const KsSambaFacts samba = KsReadSambaFacts(*facts.runner, facts.samba);
    // Shares of a Samba that is off reach nobody.
    if (samba.smbOn) {
      std::string folder = requested;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      // Climbs from the folder towards the root and stops at the first share whose path matches
      // exactly, so the innermost share wins. For "/srv/data/docs" it tries that path, then
      // "/srv/data", "/srv" and "/".
      for (;;) {
        for (const KsSambaShare& share : samba.shares) {
          if (share.path != folder) continue;
          Add(items, P::sharedFolder, folder);
          Add(items, P::volumeName, share.name);
          Add(items, P::mountingURL, Address(facts.hostName, share.name));
          items.push_back(XMLTree(X::AddBool(nullptr, P::success, true)));
          return;
        }
        const size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || folder == "/") break;
        // Cutting at a slash in position 0 would leave an empty string; "/" is used instead, so a
        // share of the whole root is still compared before the loop ends.
        folder = slash == 0 ? "/" : folder.substr(0, slash);
      }
    }
    items.push_back(XMLTree(X::AddBool(nullptr, P::success, false)));
  } catch (const std::exception&) {
    items.push_back(XMLTree(X::AddBool(nullptr, P::success, false)));
  }
}

}  // namespace StarterSharing

void StarterServer::ProcessSuggestVolumeNameAndURLForSharedPath(mxml_node_t* command,
                                                                std::vector<XMLTree>& items) {
  std::string path;
  XMLHelper::GetString(command, StarterProtocol::path, path);
  // Declared as a local so that it outlives the temporary Facts pointing to it during the call.
  KsSystemToolRunner runner;
  StarterSharing::SuggestVolumeNameAndURL(StarterSharing::MachineFacts(runner), path, items);
}

void StarterServer::ProcessSuggestFileSharingIntegration(mxml_node_t* command,
                                                         std::vector<XMLTree>& items) {
  std::string path;
  XMLHelper::GetString(command, StarterProtocol::path, path);
  KsSystemToolRunner runner;
  StarterSharing::SuggestFileSharingIntegration(StarterSharing::MachineFacts(runner), path, items);
}
