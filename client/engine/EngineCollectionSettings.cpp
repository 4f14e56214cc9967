// An index's settings: GetSettings and SetSettings on the index's connection, and the
// engine's copy that the getters read and the setters edit in between.
//
// The copy is the IndexSettings element itself, as the index sent it: the engine edits the
// elements it knows and sends everything else back untouched (sort orders, OS versions,
// patterns of predefined locations), so that a save never loses what a newer indexer keeps.
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/EngineInternals.h"
#include "crypto/CCryptoServices.h"
#include "crypto/SharedSecrets.h"
#include "indexer/query/QueryProtocol.h"
#include "xml/XMLHelper.h"

namespace X = XMLHelper;
namespace Q = KestrunQueryProtocol;
using namespace client_engine;

namespace {

// The element names of IndexSettings (docs/wire-format.md, "Index settings"); the index's
// reader lives in the server, which the engine does not include.
constexpr char kStoreContents[] = "StoreContents";
// The flag names are passed as they stand to GetFlag and SetFlag, which look them up directly
// under the settings root, not inside a nested element.
constexpr char kStoreRawFiles[] = "StoreRawFiles";
constexpr char kLocations[] = "IndexedLocations";
constexpr char kLocation[] = "Location";
constexpr char kIgnoredFiles[] = "IgnoredFiles";
constexpr char kIgnoredFile[] = "IgnoredFile";
constexpr char kNewChangeCount[] = "IgnoredFilesNewChangeCount";
// Of the two change counts this is the one the engine writes back, through
// KSCollectionSettingsSetIgnoredFilesOldChangeCount; the new count is only read here, so a save
// returns it as the index sent it.
constexpr char kOldChangeCount[] = "IgnoredFilesOldChangeCount";
constexpr char kUnexpectedStops[] = "ConsecutiveUnexpectedStops";
constexpr char kUnexpectedStopsNotified[] = "ConsecutiveUnexpectedStopsNotified";
constexpr char kManualIgnoredFiles[] = "ManualIgnoredFiles";
constexpr char kManualIgnoredFile[] = "ManualIgnoredFile";
constexpr char kUpdate[] = "Update";
constexpr char kEvery[] = "Every";
constexpr char kArchive[] = "Archive";
// The text under this name stays encrypted in the engine's copy. The getter hands it out in that
// form and the setter compares against that form, so code that reads it must not take it for the
// plain password.
constexpr char kArchivePassword[] = "ArchiveActionPasswordAES256";
// Children of a Location.
constexpr char kEnabled[] = "Enabled";
constexpr char kKSDefID[] = "KSDefID";
constexpr char kLanguages[] = "Languages";
constexpr char kIconPath[] = "IconPath";
// Used at two depths: a Location has one Path of its own, and each entry inside its IgnoredFolders
// is called Path as well. Which one is meant depends on the parent node passed with the name.
constexpr char kPath[] = "Path";
constexpr char kIgnoredFolders[] = "IgnoredFolders";
constexpr char kFileTypes[] = "FileTypes";
constexpr char kHiddenFlags[] = "IndexInvisibleFlags";
// Older form of the hidden-file choice. It is read only when IndexInvisibleFlags is absent, and
// SetLocationOptions deletes it on each write, so a location edited here ends up with the flags
// alone.
constexpr char kHiddenBoolean[] = "IndexInvisibleFiles";
constexpr char kOnlyFilename[] = "OnlyIndexFilenameWhenIndexingContent";
constexpr char kCustomVersion[] = "CustomLocationVersion";

// The hidden-file flags of a location that sets none, and those the older boolean true means.
constexpr uint32_t kDefaultHiddenFlags = 2;
// 31 is binary 11111, the five lowest bits together, so it includes the default flag 2.
constexpr uint32_t kAllHiddenFlags = 31;

// The collection's search center locked, for one call on it.
std::unique_lock<std::mutex> Lock(KSCollectionRef collection, const char* call) {
  // The check has to come before the next line, which follows two pointers from the collection to
  // reach the mutex. The mutex belongs to the search center, so calls on different collections of
  // one center wait for each other. It is a plain std::mutex: a function that holds this lock must
  // not call another function of the API that locks the same center.
  Require(collection, call);
  return std::unique_lock<std::mutex>(collection->index->center->mutex);
}

// Null until a GetSettings answer has been stored. The tree stays owned by settingsState, and the
// next answer frees it, so the pointer and the nodes below it may be used only while the lock is
// held.
mxml_node_t* Settings(KSCollectionRef collection) {
  return collection->settingsState->settings.get();
}

// An out-string of the collection: slot keeps it until the next call.
void Out(KSCollectionRef collection, int slot, const std::string& value, const char** out) {
  // A caller that passes null for a text it does not want leaves the slot untouched, so a pointer
  // handed out earlier from that slot stays good.
  if (!out) return;
  // Assigning may move or overwrite the characters an earlier pointer refers to. Slots are shared
  // between getters: slot 0 serves the list entries, a location's KSDefID and the archive folder,
  // so reading an ignored file ends the life of an archive folder text fetched before.
  collection->settingsState->out[slot] = value;
  *out = collection->settingsState->out[slot].c_str();
}

// The child of that name, made when missing (SetElement would empty it).
mxml_node_t* Child(mxml_node_t* parent, const char* name) {
  // Setters use this for containers such as IndexedLocations or Archive, where the children the
  // engine does not know must survive the edit.
  mxml_node_t* child = X::GetElement(parent, name);
  return child ? child : X::AddElement(parent, name);
}

// Gathers the twins into a vector first, so that callers can count them, index them or free them
// without walking a list that changes under them. The pointers are borrowed from the tree and go
// stale once their nodes are freed.
std::vector<mxml_node_t*> Items(mxml_node_t* list, const char* item) {
  std::vector<mxml_node_t*> items;
  for (mxml_node_t* node = X::GetElement(list, item); node; node = X::GetNextTwinElement(node)) {
    items.push_back(node);
  }
  return items;
}

// Positions count from 0 in document order. They are not lasting identifiers: once entry 1 is
// removed, the former entry 2 answers to position 1. Null stands for a negative position as well
// as one past the end.
mxml_node_t* ItemAt(mxml_node_t* list, const char* item, int32_t position) {
  if (position < 0) return nullptr;
  const std::vector<mxml_node_t*> items = Items(list, item);
  return size_t(position) < items.size() ? items[size_t(position)] : nullptr;
}

// The common lookup of the location getters and setters. With no settings received the null root
// goes into the helpers, which the code relies on to accept it, and the caller sees the same null
// as for a bad position.
mxml_node_t* LocationAt(KSCollectionRef collection, int32_t position) {
  return ItemAt(X::GetElement(Settings(collection), kLocations), kLocation, position);
}

// The text of an entry of a list of paths; false when there is no such entry.
bool ItemText(KSCollectionRef collection, mxml_node_t* list, const char* item, int32_t position,
              const char** outPath) {
  // The lookup comes before Out, so a failed call changes neither the caller's pointer nor slot 0.
  mxml_node_t* node = ItemAt(list, item, position);
  if (!node) return false;
  std::string text;
  X::GetConditionalString(node, nullptr, text);
  Out(collection, 0, text, outPath);
  return true;
}

// A null text becomes an empty entry, and an entry already in the list is added a second time,
// since nothing is compared. False means only that there are no settings to edit.
bool AddItem(mxml_node_t* settings, const char* listName, const char* item, const char* text) {
  if (!settings) return false;
  X::AddString(Child(settings, listName), item, text ? text : "");
  return true;
}

// Removes the part of the range that exists and reports true even when that is nothing. With three
// entries, first 1 and count 5 frees entries 1 and 2; first 7 frees none. False is kept for
// missing settings or a negative argument.
bool RemoveItems(mxml_node_t* settings, const char* listName, const char* item, int32_t first,
                 int32_t count) {
  if (!settings || first < 0 || count < 0) return false;
  // The whole list is collected before the first node is freed, because finding the next twin
  // needs a node that is still alive.
  const std::vector<mxml_node_t*> items = Items(X::GetElement(settings, listName), item);
  // The end is added up in size_t because first plus count could overflow int32_t. With first 2
  // and the largest int32_t as count, the sum still fits and the list's size ends the loop.
  for (size_t i = size_t(first); i < items.size() && i < size_t(first) + size_t(count); ++i) {
    X::FreeTree(items[i]);
  }
  return true;
}

// The label and comments of a predefined location: its definition's texts in English, or in
// the first language it has.
void LanguageTexts(mxml_node_t* location, std::string& label, std::string& comments) {
  // The first language is the fallback, and null remains when there are none. An English entry
  // found later replaces it.
  const std::vector<mxml_node_t*> languages =
      Items(X::GetElement(location, kLanguages), "Language");
  mxml_node_t* chosen = languages.empty() ? nullptr : languages.front();
  for (mxml_node_t* language : languages) {
    std::string code;
    // Only the exact code "en" counts; "en-US" does not match. The loop does not stop at a match,
    // so of several English entries the last one is taken.
    if (X::GetString(language, "Code", code) && code == "en") chosen = language;
  }
  X::GetConditionalString(chosen, "Name", label);
  X::GetConditionalString(chosen, "Comments", comments);
}

// Shared by SetEnabled and SetInfo, so both write the same four options in the same form and
// differ only in whether the path is changed too.
void SetLocationOptions(mxml_node_t* location, bool enabled, uint32_t fileTypes,
                        uint32_t hiddenFlags, bool onlyFilename) {
  X::SetBool(location, kEnabled, enabled);
  X::SetUInt(location, kFileTypes, fileTypes);
  // The flags are stored as a signed number and cast back when read, which keeps all 32 bits:
  // 0xFFFFFFFF is written as -1 and comes back as 0xFFFFFFFF.
  X::SetInt(location, kHiddenFlags, int32_t(hiddenFlags));
  // The index reads the flags first; the older boolean beside them would only contradict.
  X::Delete(location, kHiddenBoolean);
  X::SetBool(location, kOnlyFilename, onlyFilename);
}

// The request for the index's settings; its answer replaces the engine's copy.
EngineRequest GetSettingsRequest(KSCollectionRef collection) {
  EngineRequest request;
  request.command = Q::getSettings;
  request.answer = [collection](mxml_node_t* result) {
    // An answer without the settings element counts as failed and leaves the present copy as it
    // was. A good one replaces the whole copy, so edits not yet saved are lost and positions found
    // earlier may point at other entries. The function takes no lock itself; whoever runs it must
    // hold the center's mutex.
    mxml_node_t* received = X::GetElement(result, Q::indexSettings);
    if (!received) return false;
    collection->settingsState->settings.reset(X::DuplicateTree(received));
    return true;
  };
  return request;
}

}  // namespace

// Finds the collection of the local server's index. If several qualify, the first in the center's
// source list is returned, and null when there is no local starter or no such index. The pointer
// remains owned by its source, so the caller must not free it.
KSCollectionRef KSGetUniqueCollection(KSSearchCenterRef center) {
  Require(center, "KSGetUniqueCollection");
  std::lock_guard<std::mutex> lock(center->mutex);
  if (!center->localStarter) return nullptr;
  for (const std::unique_ptr<KSSource>& source : center->sources) {
    if (source->kind == kKSSourceIndex && source->parent == center->localStarter &&
        !source->removed && source->collection) {
      return source->collection.get();
    }
  }
  return nullptr;
}

// Returns as soon as the request is queued. Until the result for this tag has arrived, the getters
// keep answering from the previous copy, or report that there is none.
KSCommandTag KSGetCollectionSettings(KSCollectionRef collection) {
  auto lock = Lock(collection, "KSGetCollectionSettings");
  return QueueRequest(collection->index->center, collection->index, GetSettingsRequest(collection));
}

bool KSGetCollectionSettingsWithTimeout(KSCollectionRef collection, double seconds) {
  // The lock object itself is passed on to RunQuietRequest, which is possible because Lock returns
  // a unique_lock; a lock_guard could not be handed over.
  auto lock = Lock(collection, "KSGetCollectionSettingsWithTimeout");
  // A late reply still fills the copy.
  return RunQuietRequest(collection->index->center, lock, collection->index,
                         GetSettingsRequest(collection), seconds);
}

KSCommandTag KSSetCollectionSettings(KSCollectionRef collection) {
  auto lock = Lock(collection, "KSSetCollectionSettings");
  // The request carries a copy taken now: later edits wait for the next save. Without
  // received settings it carries no location list, which the index refuses, so the caller
  // learns through a failed result that nothing was saved.
  mxml_node_t* settings = Settings(collection);
  // The shared pointer lets copies of the fill function share one tree, which is freed by the
  // deleter when the last of them goes. Both branches yield a tree this function owns: a duplicate
  // of the settings, or a new root holding nothing.
  std::shared_ptr<mxml_node_t> copy(
      settings ? X::DuplicateTree(settings) : X::AddElement(nullptr, Q::indexSettings),
      [](mxml_node_t* tree) { X::FreeTree(tree); });
  EngineRequest request;
  request.command = Q::setSettings;
  // The tree is duplicated again for the command that adopts it, so the held copy stays whole and
  // owned by the shared pointer alone.
  request.fill = [copy](mxml_node_t* command) {
    X::AdoptElement(command, X::DuplicateTree(copy.get()));
  };
  return QueueRequest(collection->index->center, collection->index, std::move(request));
}

// ---- Locations ----

int32_t KSCollectionSettingsCountIndexedLocations(KSCollectionRef collection) {
  // Valid positions for the location calls run from 0 to this count minus 1. Adding or removing a
  // location changes the count at once in the engine's copy, before anything is saved.
  auto lock = Lock(collection, "KSCollectionSettingsCountIndexedLocations");
  return int32_t(Items(X::GetElement(Settings(collection), kLocations), kLocation).size());
}

bool KSCollectionSettingsIndexedLocationGetInfo(KSCollectionRef collection, int32_t position,
                                                bool* outEnabled, const char** outKSDefID,
                                                const char** outLabel, const char** outComments,
                                                const char** outIcon, const char** outPath,
                                                int32_t* outIgnoredFolderCount,
                                                uint32_t* outFileTypes, uint32_t* outHiddenFlags,
                                                bool* outOnlyFilenameWhenIndexingContent) {
  auto lock = Lock(collection, "KSCollectionSettingsIndexedLocationGetInfo");
  // With no such location the call returns before it writes any output or slot, so texts from an
  // earlier call remain readable.
  mxml_node_t* location = LocationAt(collection, position);
  if (!location) return false;
  std::string text, label, comments;
  if (outEnabled) X::GetConditionalBool(location, kEnabled, *outEnabled);
  X::GetConditionalString(location, kKSDefID, text);
  // The five texts of this call use slots 0 to 4, one each, so the caller can hold them all
  // together. Using one slot twice would make two outputs point at the same text.
  Out(collection, 0, text, outKSDefID);
  LanguageTexts(location, label, comments);
  Out(collection, 1, label, outLabel);
  Out(collection, 2, comments, outComments);
  X::GetConditionalString(location, kIconPath, text);
  Out(collection, 3, text, outIcon);
  X::GetConditionalString(location, kPath, text);
  Out(collection, 4, text, outPath);
  if (outIgnoredFolderCount) {
    *outIgnoredFolderCount = int32_t(Items(X::GetElement(location, kIgnoredFolders), kPath).size());
  }
  // A location without a FileTypes element gets all 32 bits set, the same mask that
  // KSCollectionSettingsAddIndexedLocation writes for a new one.
  if (outFileTypes && !X::GetUInt(location, kFileTypes, *outFileTypes)) *outFileTypes = 0xFFFFFFFF;
  if (outHiddenFlags) {
    // Read as the index reads them: the flags, else the older boolean (all flags or none).
    int32_t flags = 0;
    bool hidden = false;
    // Examples: flags of 5 give 5 whatever the boolean says; no flags and a true boolean give 31;
    // no flags and a false or missing boolean give 2.
    if (X::GetInt(location, kHiddenFlags, flags)) {
      *outHiddenFlags = uint32_t(flags);
    } else {
      X::GetConditionalBool(location, kHiddenBoolean, hidden);
      *outHiddenFlags = hidden ? kAllHiddenFlags : kDefaultHiddenFlags;
    }
  }
  if (outOnlyFilenameWhenIndexingContent) {
    X::GetConditionalBool(location, kOnlyFilename, *outOnlyFilenameWhenIndexingContent);
  }
  return true;
}

bool KSCollectionSettingsIndexedLocationGetIgnoredFolder(KSCollectionRef collection,
                                                         int32_t position, int32_t folder,
                                                         const char** outPath) {
  auto lock = Lock(collection, "KSCollectionSettingsIndexedLocationGetIgnoredFolder");
  // Two positions are resolved in turn, first the location and then the folder inside it. False
  // does not tell which of them was out of range.
  mxml_node_t* location = LocationAt(collection, position);
  return location &&
         ItemText(collection, X::GetElement(location, kIgnoredFolders), kPath, folder, outPath);
}

bool KSCollectionSettingsIndexedLocationSetEnabled(KSCollectionRef collection, int32_t position,
                                                   bool enabled, uint32_t fileTypes,
                                                   uint32_t hiddenFlags,
                                                   bool onlyFilenameWhenIndexingContent) {
  auto lock = Lock(collection, "KSCollectionSettingsIndexedLocationSetEnabled");
  // Changes the options and leaves the path and the ignored folders alone, so it also suits a
  // predefined location, whose other children must go back as they came.
  mxml_node_t* location = LocationAt(collection, position);
  if (!location) return false;
  SetLocationOptions(location, enabled, fileTypes, hiddenFlags, onlyFilenameWhenIndexingContent);
  return true;
}

// Adds a disabled location with an empty path; KSCollectionSettingsIndexedLocationSetInfo then
// gives it a path and its options. The result is -1 when no settings have been received.
int32_t KSCollectionSettingsAddIndexedLocation(KSCollectionRef collection) {
  auto lock = Lock(collection, "KSCollectionSettingsAddIndexedLocation");
  mxml_node_t* settings = Settings(collection);
  if (!settings) return -1;
  // A settings tree that came without a location list gets one here, so the first location can be
  // added to it.
  mxml_node_t* list = Child(settings, kLocations);
  mxml_node_t* location = X::AddElement(list, kLocation);
  X::AddBool(location, kEnabled, false);
  X::AddString(location, kKSDefID, "");
  X::AddString(location, kPath, "");
  X::AddUInt(location, kFileTypes, 0xFFFFFFFF);
  X::AddInt(location, kHiddenFlags, int32_t(kDefaultHiddenFlags));
  X::AddBool(location, kOnlyFilename, false);
  // Written in the current form: the index takes its mask as it is, without the migration
  // of masks that older writers left.
  X::AddInt(location, kCustomVersion, 1);
  // This is the new number of locations, not a position: with two locations before the call it
  // returns 3.
  return int32_t(Items(list, kLocation).size());
}

bool KSCollectionSettingsIndexedLocationSetInfo(KSCollectionRef collection, int32_t position,
                                                bool enabled, const char* path, uint32_t fileTypes,
                                                uint32_t hiddenFlags,
                                                bool onlyFilenameWhenIndexingContent) {
  auto lock = Lock(collection, "KSCollectionSettingsIndexedLocationSetInfo");
  mxml_node_t* location = LocationAt(collection, position);
  if (!location) return false;
  // A null path is stored as an empty one. The ignored folders are not adapted to the new path;
  // KSCollectionSettingsIndexedLocationSetIgnoredFolders replaces them when needed.
  X::SetString(location, kPath, path ? path : "");
  SetLocationOptions(location, enabled, fileTypes, hiddenFlags, onlyFilenameWhenIndexingContent);
  return true;
}

bool KSCollectionSettingsIndexedLocationSetIgnoredFolders(KSCollectionRef collection,
                                                          int32_t position,
                                                          const char* const* paths, int32_t count) {
  auto lock = Lock(collection, "KSCollectionSettingsIndexedLocationSetIgnoredFolders");
  mxml_node_t* location = LocationAt(collection, position);
  // Everything is checked before the next line, because SetElement empties the list: a bad call
  // must not cost the folders already there. A count of 0 is valid even with null paths and clears
  // the list.
  if (!location || count < 0 || (count > 0 && !paths)) return false;
  mxml_node_t* folders = X::SetElement(location, kIgnoredFolders);
  for (int32_t i = 0; i < count; ++i) X::AddString(folders, kPath, paths[i] ? paths[i] : "");
  return true;
}

bool KSCollectionSettingsRemoveIndexedLocation(KSCollectionRef collection, int32_t position) {
  auto lock = Lock(collection, "KSCollectionSettingsRemoveIndexedLocation");
  mxml_node_t* location = LocationAt(collection, position);
  if (!location) return false;
  // Frees the node with its options and ignored folders. The locations behind it move one position
  // forward, so a caller removing several should go from the highest position down.
  X::FreeTree(location);
  return true;
}

// ---- The blacklist ----

int32_t KSCollectionSettingsCountIgnoredFiles(KSCollectionRef collection, int32_t* outCount,
                                              uint32_t* outNewChangeCount,
                                              uint32_t* outOldChangeCount) {
  auto lock = Lock(collection, "KSCollectionSettingsCountIgnoredFiles");
  mxml_node_t* settings = Settings(collection);
  // The return value and outCount carry the same number. It is 0 both for an empty list and for
  // settings that never arrived.
  const auto count = int32_t(Items(X::GetElement(settings, kIgnoredFiles), kIgnoredFile).size());
  if (outCount) *outCount = count;
  int32_t value = 0;
  if (outNewChangeCount) {
    X::GetConditionalInt(settings, kNewChangeCount, value);
    *outNewChangeCount = uint32_t(value);
  }
  if (outOldChangeCount) {
    X::GetConditionalInt(settings, kOldChangeCount, value);
    *outOldChangeCount = uint32_t(value);
  }
  return count;
}

bool KSCollectionSettingsGetIgnoredFile(KSCollectionRef collection, int32_t position,
                                        const char** outPath) {
  auto lock = Lock(collection, "KSCollectionSettingsGetIgnoredFile");
  // Shares slot 0 with the other list getters, so a caller walking the list has to copy each path
  // before asking for the next.
  return ItemText(collection, X::GetElement(Settings(collection), kIgnoredFiles), kIgnoredFile,
                  position, outPath);
}

bool KSCollectionSettingsAddIgnoredFile(KSCollectionRef collection, const char* path) {
  auto lock = Lock(collection, "KSCollectionSettingsAddIgnoredFile");
  // Edits the list only; neither change count moves with it, and the index learns of the entry
  // with the next KSSetCollectionSettings.
  return AddItem(Settings(collection), kIgnoredFiles, kIgnoredFile, path);
}

bool KSCollectionSettingsRemoveIgnoredFiles(KSCollectionRef collection, int32_t first,
                                            int32_t count) {
  auto lock = Lock(collection, "KSCollectionSettingsRemoveIgnoredFiles");
  // Several entries go in one call, which spares the caller the shifting positions that single
  // removals would bring.
  return RemoveItems(Settings(collection), kIgnoredFiles, kIgnoredFile, first, count);
}

int32_t KSCollectionSettingsCountManualIgnoredFiles(KSCollectionRef collection) {
  auto lock = Lock(collection, "KSCollectionSettingsCountManualIgnoredFiles");
  // The manual list is a separate element with its own positions. A path in one list is not
  // counted or found in the other.
  return int32_t(
      Items(X::GetElement(Settings(collection), kManualIgnoredFiles), kManualIgnoredFile).size());
}

bool KSCollectionSettingsGetManualIgnoredFile(KSCollectionRef collection, int32_t position,
                                              const char** outPath) {
  auto lock = Lock(collection, "KSCollectionSettingsGetManualIgnoredFile");
  return ItemText(collection, X::GetElement(Settings(collection), kManualIgnoredFiles),
                  kManualIgnoredFile, position, outPath);
}

bool KSCollectionSettingsAddManualIgnoredFile(KSCollectionRef collection, const char* path) {
  auto lock = Lock(collection, "KSCollectionSettingsAddManualIgnoredFile");
  return AddItem(Settings(collection), kManualIgnoredFiles, kManualIgnoredFile, path);
}

bool KSCollectionSettingsRemoveManualIgnoredFiles(KSCollectionRef collection, int32_t first,
                                                  int32_t count) {
  auto lock = Lock(collection, "KSCollectionSettingsRemoveManualIgnoredFiles");
  return RemoveItems(Settings(collection), kManualIgnoredFiles, kManualIgnoredFile, first, count);
}

bool KSCollectionSettingsSetIgnoredFilesOldChangeCount(KSCollectionRef collection, uint32_t count) {
  auto lock = Lock(collection, "KSCollectionSettingsSetIgnoredFilesOldChangeCount");
  mxml_node_t* settings = Settings(collection);
  if (!settings) return false;
  // Stored through a signed cast like the hidden flags, so a count above 2147483647 is written as
  // a negative number and regains its value when the getter casts it back.
  X::SetInt(settings, kOldChangeCount, int32_t(count));
  return true;
}

// ---- The schedule ----

bool KSCollectionSettingsGetUpdateSettings(KSCollectionRef collection, bool* outEvery,
                                           int32_t* outDay, int32_t* outHour, int32_t* outMinute) {
  auto lock = Lock(collection, "KSCollectionSettingsGetUpdateSettings");
  mxml_node_t* settings = Settings(collection);
  mxml_node_t* every = X::GetElement(X::GetElement(settings, kUpdate), kEvery);
  bool enabled = false;
  // The locals start at zero, so the outputs are written with defined values even when there is no
  // schedule.
  int32_t day = 0, hour = 0, minute = 0;
  X::GetConditionalBool(every, "Enabled", enabled);
  X::GetConditionalInt(every, "Day", day);
  X::GetConditionalInt(every, "Hour", hour);
  X::GetConditionalInt(every, "Minute", minute);
  if (outEvery) *outEvery = enabled;
  if (outDay) *outDay = day;
  if (outHour) *outHour = hour;
  if (outMinute) *outMinute = minute;
  // Tells missing settings apart from a missing schedule: settings without an Update element still
  // give true, with the defaults.
  return settings != nullptr;
}

bool KSCollectionSettingsSetUpdateSettings(KSCollectionRef collection, bool every, int32_t day,
                                           int32_t hour, int32_t minute) {
  auto lock = Lock(collection, "KSCollectionSettingsSetUpdateSettings");
  mxml_node_t* settings = Settings(collection);
  if (!settings) return false;
  // Both levels are fetched or made without being emptied, so other children of Update and Every
  // survive. The numbers are stored as given, without a range check here.
  mxml_node_t* schedule = Child(Child(settings, kUpdate), kEvery);
  X::SetBool(schedule, "Enabled", every);
  X::SetInt(schedule, "Day", day);
  X::SetInt(schedule, "Hour", hour);
  X::SetInt(schedule, "Minute", minute);
  return true;
}

// ---- The archive ----

bool KSCollectionSettingsGetArchiveSettings(KSCollectionRef collection, const char** outFolder,
                                            bool* outAfterManualUpdate,
                                            bool* outAfterScheduledUpdate, int32_t* outKind,
                                            const char** outScript, const char** outServer,
                                            const char** outUser, const char** outPassword,
                                            int32_t* outPort, const char** outServerPath) {
  auto lock = Lock(collection, "KSCollectionSettingsGetArchiveSettings");
  mxml_node_t* settings = Settings(collection);
  mxml_node_t* archive = X::GetElement(settings, kArchive);
  std::string text;
  // Each text gets its own slot, 0 to 5, so all six pointers are usable together. They last until
  // a later getter writes the same slot, which the location and list getters do too.
  auto out = [&](int slot, const char* name, const char** target) {
    X::GetConditionalString(archive, name, text);
    Out(collection, slot, text, target);
  };
  out(0, "ArchivePath", outFolder);
  out(1, "ArchiveActionScriptPath", outScript);
  out(2, "ArchiveActionServer", outServer);
  out(3, "ArchiveActionUsername", outUser);
  // Hands out the password as the index sent it, encrypted. A caller that saves the archive
  // settings without changing the password must give exactly this text back to the setter.
  out(4, kArchivePassword, outPassword);
  out(5, "ArchiveActionUploadPath", outServerPath);
  bool flag = false;
  X::GetConditionalBool(archive, "ArchiveAfterManualUpdate", flag);
  if (outAfterManualUpdate) *outAfterManualUpdate = flag;
  X::GetConditionalBool(archive, "ArchiveAfterScheduledUpdate", flag);
  if (outAfterScheduledUpdate) *outAfterScheduledUpdate = flag;
  int32_t value = 0;
  X::GetConditionalInt(archive, "ArchiveAction", value);
  if (outKind) *outKind = value;
  X::GetConditionalInt(archive, "ArchiveActionPort", value);
  if (outPort) *outPort = value;
  return settings != nullptr;
}

bool KSCollectionSettingsSetArchiveSettings(KSCollectionRef collection, const char* folder,
                                            bool afterManualUpdate, bool afterScheduledUpdate,
                                            int32_t kind, const char* script, const char* server,
                                            const char* user, const char* password, int32_t port,
                                            const char* serverPath) {
  auto lock = Lock(collection, "KSCollectionSettingsSetArchiveSettings");
  mxml_node_t* settings = Settings(collection);
  if (!settings) return false;
  mxml_node_t* archive = Child(settings, kArchive);
  // Turns null into an empty string. The setter writes no output slot, so pointers obtained from
  // the getter can be passed straight back in.
  auto text = [](const char* value) { return std::string(value ? value : ""); };
  X::SetString(archive, "ArchivePath", text(folder));
  X::SetBool(archive, "ArchiveAfterManualUpdate", afterManualUpdate);
  X::SetBool(archive, "ArchiveAfterScheduledUpdate", afterScheduledUpdate);
  X::SetInt(archive, "ArchiveAction", kind);
  X::SetString(archive, "ArchiveActionScriptPath", text(script));
  X::SetString(archive, "ArchiveActionServer", text(server));
  X::SetString(archive, "ArchiveActionUsername", text(user));
  X::SetInt(archive, "ArchiveActionPort", port);
  X::SetString(archive, "ArchiveActionUploadPath", text(serverPath));

  // The password crosses only in the encrypted form: the one received goes back as it
  // came, and a new one is encrypted here. When the index sent none (a connection without
  // TLS), an empty text sends none either, so that its stored password stays.
  std::string held;
  // Two facts are needed below: whether a password element is there at all, and its encrypted
  // text. An empty element still counts as received, which an empty string alone could not show.
  const bool received = X::GetString(archive, kArchivePassword, held);
  const std::string given = text(password);
  // The text from the getter came back unchanged, so it is already encrypted. Going on would
  // encrypt it a second time and lose the stored password.
  if (received && given == held) return true;
  if (given.empty()) {
    // An empty or null password clears one that was received. A caller that means to change only
    // the folder or the port therefore has to pass the received text, not null.
    if (received) X::SetString(archive, kArchivePassword, "");
    return true;
  }
  std::string encrypted;
  CCryptoServices::SymetricEncryptAES256AndBase64Encode(true, KsSharedSecrets().symmetricKey, given,
                                                        encrypted);
  // From here on the getter returns this new encrypted text, and passing that back counts as
  // unchanged.
  X::SetString(archive, kArchivePassword, encrypted);
  return true;
}

// ---- Stored data and unexpected stops ----

namespace {

// False stands for a flag that is off as well as for settings not received, so a caller that must
// know the difference needs another call, such as KSCollectionSettingsGetUpdateSettings.
bool GetFlag(KSCollectionRef collection, const char* name, const char* call) {
  auto lock = Lock(collection, call);
  bool value = false;
  X::GetConditionalBool(Settings(collection), name, value);
  return value;
}

// The result tells whether there were settings to edit, not the value the flag had before.
bool SetFlag(KSCollectionRef collection, const char* name, bool value, const char* call) {
  auto lock = Lock(collection, call);
  mxml_node_t* settings = Settings(collection);
  if (!settings) return false;
  X::SetBool(settings, name, value);
  return true;
}

}  // namespace

bool KSCollectionSettingsGetStoreContents(KSCollectionRef collection) {
  return GetFlag(collection, kStoreContents, "KSCollectionSettingsGetStoreContents");
}

bool KSCollectionSettingsSetStoreContents(KSCollectionRef collection, bool store) {
  // Changes the engine's copy alone; the index keeps its old choice until KSSetCollectionSettings
  // sends the copy.
  return SetFlag(collection, kStoreContents, store, "KSCollectionSettingsSetStoreContents");
}

bool KSCollectionSettingsGetStoreRawFiles(KSCollectionRef collection) {
  return GetFlag(collection, kStoreRawFiles, "KSCollectionSettingsGetStoreRawFiles");
}

bool KSCollectionSettingsSetStoreRawFiles(KSCollectionRef collection, bool store) {
  return SetFlag(collection, kStoreRawFiles, store, "KSCollectionSettingsSetStoreRawFiles");
}

bool KSCollectionSettingsGetConsecutiveUnexpectedStops(KSCollectionRef collection,
                                                       int32_t* outCount, int32_t* outNotified) {
  auto lock = Lock(collection, "KSCollectionSettingsGetConsecutiveUnexpectedStops");
  mxml_node_t* settings = Settings(collection);
  int32_t count = 0, notified = 0;
  X::GetConditionalInt(settings, kUnexpectedStops, count);
  X::GetConditionalInt(settings, kUnexpectedStopsNotified, notified);
  if (outCount) *outCount = count;
  if (outNotified) *outNotified = notified;
  // Zero counts with true mean that the index reported no stops; zero counts with false mean that
  // nothing is known yet.
  return settings != nullptr;
}

bool KSCollectionSettingsSetConsecutiveUnexpectedStopsNotified(KSCollectionRef collection,
                                                               int32_t notified) {
  auto lock = Lock(collection, "KSCollectionSettingsSetConsecutiveUnexpectedStopsNotified");
  mxml_node_t* settings = Settings(collection);
  if (!settings) return false;
  // Only the notified number can be set here. The count of stops itself is read and goes back
  // unchanged with the save.
  X::SetInt(settings, kUnexpectedStopsNotified, notified);
  return true;
}
