// The server's files and paths: the daemon's file sub-commands, its addresses, and the
// joining and splitting of server paths.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/EngineInternals.h"
#include "starter/StarterProtocol.h"
#include "xml/XMLHelper.h"

namespace X = XMLHelper;
namespace P = StarterProtocol;
using namespace client_engine;

namespace {

// A blocking call's reply, shared by the request and the caller: a reply that comes after
// the caller gave up fills only its own copy, never a later call's outputs.
template <typename Reply>
using Shared = std::shared_ptr<Reply>;

// The path is captured by value, so the stored fill still has its own copy when the caller's
// string is gone. Callers that expect more than plain success set request.answer on the result.
EngineRequest PathRequest(const char* command, const std::string& path) {
  EngineRequest request;
  request.command = command;
  request.fill = [path](mxml_node_t* element) { X::AddString(element, P::path, path); };
  return request;
}

// The value starts as false, so a flag that the helper finds nothing for reads as false, not as an
// error.
bool GetFlag(mxml_node_t* parent, const char* name) {
  bool value = false;
  X::GetConditionalBool(parent, name, value);
  return value;
}

// Each out-parameter of the API functions below may be null, for a caller that doesn't want that
// value.
void Put(bool* out, bool value) {
  if (out) *out = value;
}

// Keeps text in an out-string of the handle and hands it out.
void Put(const char** out, std::string& keeper, const std::string& text) {
  // A null out returns before the keeper is touched, so a pointer handed out earlier from the same
  // keeper stays good.
  if (!out) return;
  // The text is copied because it often belongs to a reply that dies with the call. Assigning may
  // reallocate the keeper, so the pointer lasts only until the same keeper is filled again.
  keeper = text;
  *out = keeper.c_str();
}

// A null path or name from the C side counts as empty, since building a std::string from a null
// pointer is undefined.
std::string Text(const char* text) { return text ? text : ""; }

// Runs a blocking sub-command of the server behind the settings handle.
bool RunOnServer(KSServerSettings* settings, std::unique_lock<std::mutex>& lock,
                 EngineRequest request, double seconds) {
  // The caller already holds the center's mutex through this unique_lock. It goes on by reference,
  // so that the callee is able to release it for the wait, which a lock_guard would not allow.
  return RunQuietRequest(settings->server->center, lock, settings->server, std::move(request),
                         seconds);
}

// The initial values double as the result of a failed call: KSServerCheckPath hands out a fresh
// instance when no answer came.
struct CheckPathReply {
  bool exists = false, folder = false, realFile = false, alias = false, diskImage = false,
       visible = false, inLibrary = false, accessDenied = false;
  std::string displayName;
};

// Serves both suggestion commands; KSSuggestVolumeNameAndURLForSharedPath simply hands out no
// sharedFolder.
struct SuggestionReply {
  std::string sharedFolder, volumeName, url;
};

// The answer holds its own reference to the reply, so the strings it writes to exist even when the
// function that asked has returned.
EngineRequest SuggestionRequest(const char* command, const std::string& path,
                                const Shared<SuggestionReply>& reply) {
  EngineRequest request = PathRequest(command, path);
  request.answer = [reply](mxml_node_t* result) {
    // A reply without a true success flag counts as no answer, and then none of the three strings
    // is filled.
    if (!result || !GetFlag(result, P::success)) return false;
    X::GetConditionalString(result, P::sharedFolder, reply->sharedFolder);
    X::GetConditionalString(result, P::volumeName, reply->volumeName);
    X::GetConditionalString(result, P::mountingURL, reply->url);
    return true;
  };
  return request;
}

}  // namespace

// Only queues the request and returns its tag without waiting. The addresses land in
// settings->files when the answer is handled, and KSServerFetchIPAddresses reads them from there.
KSCommandTag KSServerRequestIPAddresses(KSServerSettingsRef settings) {
  Require(settings, "KSServerRequestIPAddresses");
  KSSearchCenter* center = settings->server->center;
  std::lock_guard<std::mutex> lock(center->mutex);
  EngineRequest request;
  request.command = P::getIPAddresses;
  request.answer = [settings](mxml_node_t* result) {
    // A missing result or a notLoggedIn element fails the request before the stored list is
    // touched, so the addresses of an earlier answer stay.
    if (!result || X::GetElement(result, P::notLoggedIn)) return false;
    std::vector<std::string> addresses;
    // The addresses are repeated sibling elements of the same name, directly under the result; an
    // empty one is skipped.
    for (mxml_node_t* item = X::GetElement(result, P::ipAddress); item;
         item = X::GetNextTwinElement(item)) {
      std::string address;
      if (X::GetString(item, nullptr, address) && !address.empty()) addresses.push_back(address);
    }
    // The list is built aside and replaced as a whole. A valid answer without addresses therefore
    // empties it instead of leaving the old ones.
    settings->files.ipAddresses = std::move(addresses);
    return true;
  };
  return QueueRequest(center, settings->server, std::move(request));
}

// Asks the daemon nothing: it copies the list that the last good answer stored. The count comes
// back even when outAddresses is null.
int32_t KSServerFetchIPAddresses(KSServerSettingsRef settings,
                                 std::vector<std::string>* outAddresses) {
  Require(settings, "KSServerFetchIPAddresses");
  std::lock_guard<std::mutex> lock(settings->server->center->mutex);
  if (outAddresses) *outAddresses = settings->files.ipAddresses;
  return int32_t(settings->files.ipAddresses.size());
}

// Blocks until the daemon answers or the call fails. The return value tells only whether there was
// an answer; a path that doesn't exist is still an answer, with outExists false.
bool KSServerCheckPath(KSServerSettingsRef settings, const char* path, bool* outExists,
                       bool* outIsFolder, bool* outIsFile, bool* outIsAlias, bool* outIsDiskImage,
                       bool* outIsVisible, bool* outIsInAnyLibrary, bool* outAccessDenied,
                       const char** outDisplayName, double seconds) {
  Require(settings, "KSServerCheckPath");
  auto reply = std::make_shared<CheckPathReply>();
  EngineRequest request = PathRequest(P::checkPath, Text(path));
  request.answer = [reply](mxml_node_t* result) {
    // The daemon always sends all nine; without the first the reply is not an answer.
    if (!result || !X::GetBool(result, P::pathExists, reply->exists)) return false;
    // From here on a missing element is no failure, it reads as false; only pathExists decides
    // whether the reply counts.
    reply->folder = GetFlag(result, P::pathIsFolder);
    reply->realFile = GetFlag(result, P::pathIsRealFile);
    reply->alias = GetFlag(result, P::pathIsAlias);
    reply->diskImage = GetFlag(result, P::pathIsDiskImage);
    reply->visible = GetFlag(result, P::pathIsVisible);
    reply->inLibrary = GetFlag(result, P::pathIsInAnyLibrary);
    reply->accessDenied = GetFlag(result, P::pathExtendedPrivilegesRequired);
    X::GetConditionalString(result, P::pathDisplayName, reply->displayName);
    return true;
  };
  std::unique_lock<std::mutex> lock(settings->server->center->mutex);
  const bool answered = RunOnServer(settings, lock, std::move(request), seconds);
  // Without an answer every flag reads false.
  const CheckPathReply none;
  // After a failure the shared reply is not read at all, because a late answer may still write to
  // it.
  const CheckPathReply& got = answered ? *reply : none;
  Put(outExists, got.exists);
  Put(outIsFolder, got.folder);
  Put(outIsFile, got.realFile);
  Put(outIsAlias, got.alias);
  Put(outIsDiskImage, got.diskImage);
  Put(outIsVisible, got.visible);
  Put(outIsInAnyLibrary, got.inLibrary);
  Put(outAccessDenied, got.accessDenied);
  // The name stays readable until the next KSServerCheckPath on the same settings handle, which
  // refills displayNameOut.
  Put(outDisplayName, settings->files.displayNameOut, got.displayName);
  return answered;
}

// Sets no answer handler, as there is nothing to read back: the result is just what RunOnServer
// reports.
bool KSServerCreateFolders(KSServerSettingsRef settings, const char* path, double seconds) {
  Require(settings, "KSServerCreateFolders");
  std::unique_lock<std::mutex> lock(settings->server->center->mutex);
  return RunOnServer(settings, lock, PathRequest(P::createFolders, Text(path)), seconds);
}

bool KSServerDeletePath(KSServerSettingsRef settings, const char* path, double seconds) {
  Require(settings, "KSServerDeletePath");
  std::unique_lock<std::mutex> lock(settings->server->center->mutex);
  return RunOnServer(settings, lock, PathRequest(P::deletePath, Text(path)), seconds);
}

// Of flags, only the kKSCreateFileReplace bit is looked at. A byteCount of 0 is allowed, with or
// without bytes, and stands for empty contents.
bool KSServerCreateFile(KSServerSettingsRef settings, const char* path, int32_t flags,
                        const void* bytes, int64_t byteCount, double seconds) {
  Require(settings, "KSServerCreateFile");
  if (byteCount < 0 || (byteCount > 0 && !bytes)) WrongUse("KSServerCreateFile: no bytes");
  // Built with an explicit length, so zero bytes inside the contents survive. The request then
  // carries a copy, and the caller's buffer is not needed after the call, even if the wait ended
  // early.
  const std::string data(static_cast<const char*>(bytes), size_t(byteCount));
  const bool replace = (flags & kKSCreateFileReplace) != 0;
  EngineRequest request;
  request.command = P::createFile;
  request.fill = [path = Text(path), data, replace](mxml_node_t* element) {
    X::AddString(element, P::path, path);
    X::AddData(element, P::data, data);
    // The overwrite element is sent only when it is true, never as false.
    if (replace) X::AddBool(element, P::overwrite, true);
  };
  std::unique_lock<std::mutex> lock(settings->server->center->mutex);
  return RunOnServer(settings, lock, std::move(request), seconds);
}

// Loads the listing into settings->files and returns its length; KSServerGetFolderContentsItem
// then reads it by position. An empty folder gives 0, a failure -1.
int32_t KSServerGetFolderContents(KSServerSettingsRef settings, const char* path, double seconds) {
  Require(settings, "KSServerGetFolderContents");
  auto items = std::make_shared<std::vector<ServerFolderItem>>();
  EngineRequest request = PathRequest(P::getFolderContents, Text(path));
  request.answer = [items](mxml_node_t* result) {
    // A folderContents element without items is a valid, empty listing; only its absence makes the
    // reply a failure.
    mxml_node_t* contents = result ? X::GetElement(result, P::folderContents) : nullptr;
    if (!contents) return false;
    for (mxml_node_t* element = X::GetElement(contents, P::item); element;
         element = X::GetNextTwinElement(element)) {
      ServerFolderItem item;
      X::GetConditionalString(element, P::path, item.path);
      X::GetConditionalString(element, P::displayName, item.name);
      item.folder = GetFlag(element, P::isFolder);
      item.realFile = GetFlag(element, P::isRealFile);
      item.alias = GetFlag(element, P::isAlias);
      item.diskImage = GetFlag(element, P::isDiskImage);
      item.visible = GetFlag(element, P::isVisible);
      items->push_back(std::move(item));
    }
    // A listing that stopped part way still shows what it read.
    return true;
  };
  std::unique_lock<std::mutex> lock(settings->server->center->mutex);
  const bool answered = RunOnServer(settings, lock, std::move(request), seconds);
  // A failed call also drops the previous listing, so that the items of another folder can't be
  // taken for this one's.
  settings->files.folderItems = answered ? std::move(*items) : std::vector<ServerFolderItem>();
  return answered ? int32_t(settings->files.folderItems.size()) : -1;
}

// Reads the listing stored by the last KSServerGetFolderContents without asking the daemon. With 3
// items, positions 0 to 2 return true, while -1 and 3 return false and hand out a default item's
// values.
bool KSServerGetFolderContentsItem(KSServerSettingsRef settings, int32_t position,
                                   const char** outPath, bool* outIsFolder, bool* outIsFile,
                                   bool* outIsAlias, bool* outIsDiskImage, bool* outIsVisible,
                                   const char** outName) {
  Require(settings, "KSServerGetFolderContentsItem");
  std::lock_guard<std::mutex> lock(settings->server->center->mutex);
  ServerFilesState& files = settings->files;
  // The sign is tested before the cast, since a negative position would turn into a huge size_t.
  const bool inRange = position >= 0 && size_t(position) < files.folderItems.size();
  const ServerFolderItem none;
  const ServerFolderItem& item = inRange ? files.folderItems[size_t(position)] : none;
  // Path and name are copied into keepers of their own, so they outlive a new listing, but not the
  // next call of this function.
  Put(outPath, files.itemPathOut, item.path);
  Put(outIsFolder, item.folder);
  Put(outIsFile, item.realFile);
  Put(outIsAlias, item.alias);
  Put(outIsDiskImage, item.diskImage);
  Put(outIsVisible, item.visible);
  Put(outName, files.itemNameOut, item.name);
  return inRange;
}

bool KSSuggestVolumeNameAndURLForSharedPath(KSServerSettingsRef settings, const char* path,
                                            const char** outVolumeName, const char** outURL,
                                            double seconds) {
  Require(settings, "KSSuggestVolumeNameAndURLForSharedPath");
  auto reply = std::make_shared<SuggestionReply>();
  std::unique_lock<std::mutex> lock(settings->server->center->mutex);
  const bool answered = RunOnServer(
      settings, lock, SuggestionRequest(P::suggestVolumeNameAndURL, Text(path), reply), seconds);
  const SuggestionReply none;
  const SuggestionReply& got = answered ? *reply : none;
  Put(outVolumeName, settings->files.volumeNameOut, got.volumeName);
  // volumeNameOut and urlOut are also filled by KSServerSuggestFileSharingIntegration, so a call
  // of either function ends the life of the strings the other gave out.
  Put(outURL, settings->files.urlOut, got.url);
  return answered;
}

bool KSServerSuggestFileSharingIntegration(KSServerSettingsRef settings, const char* path,
                                           const char** outSharedFolder, const char** outVolumeName,
                                           const char** outURL, double seconds) {
  Require(settings, "KSServerSuggestFileSharingIntegration");
  auto reply = std::make_shared<SuggestionReply>();
  std::unique_lock<std::mutex> lock(settings->server->center->mutex);
  const bool answered =
      RunOnServer(settings, lock,
                  SuggestionRequest(P::suggestFileSharingIntegration, Text(path), reply), seconds);
  // As in the other blocking calls, a failure hands out empty strings instead of leaving the
  // outputs unset.
  const SuggestionReply none;
  const SuggestionReply& got = answered ? *reply : none;
  Put(outSharedFolder, settings->files.folderOut, got.sharedFolder);
  Put(outVolumeName, settings->files.volumeNameOut, got.volumeName);
  Put(outURL, settings->files.urlOut, got.url);
  return answered;
}

// Joins with one slash at the seam: "/a/" and "//b" give "/a/b", and an empty folder with "b"
// gives "/b". A name that is empty or only slashes leaves the folder as it was, trailing slash
// included.
void KSConcatPathAndFilename(KSSearchCenterRef center, const char* folder, const char* name,
                             const char** outPath) {
  Require(center, "KSConcatPathAndFilename");
  std::string joined = Text(folder);
  std::string tail = Text(name);
  const size_t start = tail.find_first_not_of('/');
  tail = start == std::string::npos ? std::string() : tail.substr(start);
  if (!tail.empty()) {
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += tail;
  }
  // The joining works on local strings; the lock is needed only for the keeper in the center,
  // which all callers share.
  std::lock_guard<std::mutex> lock(center->mutex);
  Put(outPath, center->joinedPathOut, joined);
}

// Trailing slashes are dropped first, down to a lone "/". So "/a/b/" gives "/a" and "b", "/a"
// gives "/" and "a", and "b" gives an empty folder and "b". Doubled slashes inside stay: "/a//b"
// gives "/a/" and "b".
void KSSplitPathname(KSSearchCenterRef center, const char* path, const char** outFolder,
                     const char** outName) {
  Require(center, "KSSplitPathname");
  std::string whole = Text(path);
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  std::string folder, name;
  const size_t slash = whole.rfind('/');
  if (slash == std::string::npos) {
    name = whole;  // a bare name has no folder
  } else if (whole == "/") {
    // The root is all folder and has an empty name.
    folder = "/";
  } else {
    // With the only slash in front, substr(0, 0) would be empty and look like a bare name's
    // missing folder, hence the explicit "/".
    folder = slash == 0 ? "/" : whole.substr(0, slash);
    name = whole.substr(slash + 1);
  }
  std::lock_guard<std::mutex> lock(center->mutex);
  Put(outFolder, center->folderOut, folder);
  Put(outName, center->fileNameOut, name);
}
