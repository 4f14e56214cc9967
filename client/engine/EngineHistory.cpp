// The history and the bookmarks that the engine settings file keeps for the apps, and the
// pins it keeps read one by one.
#include <iterator>
#include <mutex>
#include <string>

#include "client/engine/EngineInternals.h"
#include "xml/XMLHelper.h"

namespace X = XMLHelper;
using namespace client_engine;

namespace {

// The settings file's words.
constexpr char kHistory[] = "History";
constexpr char kDays[] = "Days";
// The order is a contract: the position here is the index into PersonalState::historyFlags, and
// the array of outputs in KSSearchCenterGetHistorySettings follows it too. KeepMoveFolders, for
// one, is index 3 in all three places.
constexpr const char* kHistoryFlags[] = {"KeepSearches", "KeepDocuments", "KeepFolders",
                                         "KeepMoveFolders", "KeepServers"};
constexpr char kItem[] = "Item";
constexpr char kBookmark[] = "Bookmark";
constexpr char kKind[] = "Kind";
constexpr char kName[] = "Name";
constexpr char kHost[] = "Host";
constexpr char kPort[] = "Port";
constexpr char kDefault[] = "Default";
constexpr char kSearchFolder[] = "SearchFolder";
constexpr char kQuery[] = "Query";
constexpr char kText[] = "Text";
constexpr char kFields[] = "Fields";
constexpr char kOperator[] = "Operator";

// Reads what WriteBookmark wrote. Elements that WriteBookmark leaves out, an empty host or a port
// of 0, come back as the same empty values.
EngineBookmark ReadBookmark(mxml_node_t* element) {
  EngineBookmark bookmark;
  int32_t port = 0;
  X::GetConditionalInt(element, kKind, bookmark.kind);
  X::GetConditionalString(element, kName, bookmark.name);
  X::GetConditionalString(element, kHost, bookmark.host);
  X::GetConditionalInt(element, kPort, port);
  // Checked as a 32-bit number before narrowing, because a plain cast would wrap: 65537 would
  // become port 1. Anything outside 1 to 65535 becomes 0, which means no port was given.
  bookmark.port = port > 0 && port <= 65535 ? uint16_t(port) : 0;
  X::GetConditionalBool(element, kDefault, bookmark.isDefault);
  X::GetConditionalString(element, kSearchFolder, bookmark.searchFolder);
  // The queries are repeated children among the bookmark's other elements, so they are picked out
  // by name and keep their order in the file.
  for (mxml_node_t* child = X::GetFirstChildElement(element); child;
       child = X::GetNextSiblingElement(child)) {
    if (X::GetElementName(child) != kQuery) continue;
    EngineBookmark::Query query;
    X::GetConditionalString(child, kText, query.text);
    X::GetInt(child, kFields, query.fields);
    X::GetConditionalInt(child, kOperator, query.searchOperator);
    bookmark.queries.push_back(query);
  }
  return bookmark;
}

// Adds one Bookmark element directly under the root, beside History and not inside it, which is
// where ReadPersonalSettings looks for it. A new field needs a line both here and in ReadBookmark,
// or it is lost at the next save.
void WriteBookmark(mxml_node_t* root, const EngineBookmark& bookmark) {
  mxml_node_t* element = X::AddElement(root, kBookmark);
  X::AddInt(element, kKind, bookmark.kind);
  X::AddString(element, kName, bookmark.name);
  if (!bookmark.host.empty()) X::AddString(element, kHost, bookmark.host);
  if (bookmark.port != 0) X::AddInt(element, kPort, bookmark.port);
  X::AddBool(element, kDefault, bookmark.isDefault);
  X::AddString(element, kSearchFolder, bookmark.searchFolder);
  for (const EngineBookmark::Query& query : bookmark.queries) {
    mxml_node_t* child = X::AddElement(element, kQuery);
    X::AddString(child, kText, query.text);
    X::AddInt(child, kFields, query.fields);
    X::AddInt(child, kOperator, query.searchOperator);
  }
}

}  // namespace

namespace client_engine {

// Replaces the history and the bookmarks in memory with those of the file. The lists are cleared
// first because reading appends; the days and flags are not reset, so they keep their present
// values where the file is silent. Elements with other names are passed over.
void ReadPersonalSettings(KSSearchCenter* center, mxml_node_t* root) {
  PersonalState& personal = *center->personal;
  personal.history.clear();
  personal.bookmarks.clear();
  for (mxml_node_t* child = X::GetFirstChildElement(root); child;
       child = X::GetNextSiblingElement(child)) {
    if (X::GetElementName(child) == kBookmark) {
      personal.bookmarks.push_back(ReadBookmark(child));
    } else if (X::GetElementName(child) == kHistory) {
      // What the file does not say keeps its default.
      X::GetInt(child, kDays, personal.historyDays);
      for (size_t i = 0; i < std::size(kHistoryFlags); ++i) {
        X::GetBool(child, kHistoryFlags[i], personal.historyFlags[i]);
      }
      // The days and the flags are children of the same History element, so everything that isn't
      // an Item is skipped here.
      for (mxml_node_t* item = X::GetFirstChildElement(child); item;
           item = X::GetNextSiblingElement(item)) {
        if (X::GetElementName(item) != kItem) continue;
        std::string text;
        X::GetString(item, nullptr, text);
        personal.history.push_back(text);
      }
    }
  }
}

// The counterpart of ReadPersonalSettings. Both lists are written in their order in memory, so a
// save followed by a load gives the same sequence.
void WritePersonalSettings(KSSearchCenter* center, mxml_node_t* root) {
  const PersonalState& personal = *center->personal;
  mxml_node_t* history = X::AddElement(root, kHistory);
  X::AddInt(history, kDays, personal.historyDays);
  for (size_t i = 0; i < std::size(kHistoryFlags); ++i) {
    X::AddBool(history, kHistoryFlags[i], personal.historyFlags[i]);
  }
  for (const std::string& text : personal.history) X::AddString(history, kItem, text);
  for (const EngineBookmark& bookmark : personal.bookmarks) WriteBookmark(root, bookmark);
}

}  // namespace client_engine

void KSSearchCenterGetHistorySettings(KSSearchCenterRef center, int32_t* outDays, bool* outSearches,
                                      bool* outDocuments, bool* outFolders, bool* outMoveFolders,
                                      bool* outServers) {
  Require(center, "KSSearchCenterGetHistorySettings");
  std::lock_guard<std::mutex> lock(center->mutex);
  const PersonalState& personal = *center->personal;
  if (outDays) *outDays = personal.historyDays;
  // Must stay in the order of kHistoryFlags, since the loop pairs outputs and flags by index
  // alone. Each output may be null.
  bool* outs[] = {outSearches, outDocuments, outFolders, outMoveFolders, outServers};
  for (size_t i = 0; i < std::size(outs); ++i) {
    if (outs[i]) *outs[i] = personal.historyFlags[i];
  }
}

// Empties only the list of entries; the days and the keep flags stay as they are.
void KSClearHistory(KSSearchCenterRef center) {
  Require(center, "KSClearHistory");
  std::lock_guard<std::mutex> lock(center->mutex);
  // An empty history left as it is keeps the file as it is.
  if (center->personal->history.empty()) return;
  center->personal->history.clear();
  // Marks the settings as differing from the file; nothing is written here.
  center->settingsChanged = true;
}

// Returns the number of bookmarks of this kind and lends an array of them. The array and the
// criteria last until the next call, which clears both. The texts point straight into
// personal.bookmarks, so they also end when ReadPersonalSettings clears that list.
int32_t KSGetBookmarks(KSSearchCenterRef center, int32_t kind, const KSBookmark** outBookmarks) {
  Require(center, "KSGetBookmarks");
  std::lock_guard<std::mutex> lock(center->mutex);
  PersonalState& personal = *center->personal;
  personal.bookmarksOut.clear();
  personal.queriesOut.clear();
  // The criteria first: the records point into them, so they must not move afterwards.
  for (const EngineBookmark& bookmark : personal.bookmarks) {
    if (bookmark.kind != kind) continue;
    std::vector<KSQuery> queries;
    for (const EngineBookmark::Query& query : bookmark.queries) {
      KSQuery out;
      out.text = query.text.c_str();
      out.fields = query.fields;
      out.searchOperator = query.searchOperator;
      queries.push_back(out);
    }
    // One entry is added for each matching bookmark, even without queries, so that the second loop
    // can pair them by counting.
    personal.queriesOut.push_back(std::move(queries));
  }
  size_t position = 0;
  for (const EngineBookmark& bookmark : personal.bookmarks) {
    if (bookmark.kind != kind) continue;
    // The position counts matches, not bookmarks. With kinds 1, 2, 1 and kind 1 asked for, the
    // third bookmark takes entry 1. This holds only while both loops filter in the same way.
    const std::vector<KSQuery>& queries = personal.queriesOut[position++];
    KSBookmark out;
    out.name = bookmark.name.c_str();
    out.host = bookmark.host.c_str();
    out.port = bookmark.port;
    out.kind = bookmark.kind;
    out.isDefault = bookmark.isDefault;
    out.searchFolder = bookmark.searchFolder.c_str();
    // A bookmark without criteria gets a null pointer and a count of 0.
    out.queries = queries.empty() ? nullptr : queries.data();
    out.queryCount = int32_t(queries.size());
    personal.bookmarksOut.push_back(out);
  }
  // The address is taken only after the last push_back, since growing the vector may move the
  // records.
  if (outBookmarks)
    *outBookmarks = personal.bookmarksOut.empty() ? nullptr : &personal.bookmarksOut[0];
  return int32_t(personal.bookmarksOut.size());
}

// Looks up the pin kept for a host and port. The result is never null: a server without a pin
// gives an empty string.
const char* KSGetTrustedCertificate(KSSearchCenterRef center, const char* host, uint16_t port) {
  Require(center, "KSGetTrustedCertificate");
  Require(host, "KSGetTrustedCertificate");
  std::lock_guard<std::mutex> lock(center->mutex);
  // Port 0 stands for the default port, so asking with 0 or with kKSDefaultServerPort finds the
  // same pin.
  const auto pin = center->pins.find(PinKey(host, port == 0 ? kKSDefaultServerPort : port));
  // The pin is copied, so the returned text doesn't depend on the entry in center->pins. There is
  // one such copy per center: the next call overwrites it, whatever host it asks for.
  center->personal->pinOut = pin == center->pins.end() ? std::string() : pin->second;
  return center->personal->pinOut.c_str();
}
