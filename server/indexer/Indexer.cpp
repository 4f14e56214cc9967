// The Indexer object: construction, tuning preferences, logging of failures, the
// document-data records and the engine callbacks.
#include "indexer/Indexer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/Kestrun.h"
#include "foundation/DocDataRecord.h"
#include "indexer/IndexSettingsXML.h"
#include "runtime/CDateTime.h"
#include "runtime/CLogFile.h"
#include "runtime/CPreferences.h"
#include "runtime/StandardFolders.h"
#include "runtime/SystemFigures.h"
#include "xml/XMLHelper.h"

namespace {

constexpr char kIndexerPrefsDomain[] = "com.velmordev.KestrunPro";

std::string AbsoluteProgramPath(const char* programPath) {
  std::string path = programPath ? programPath : "";
  if (path.empty() || path[0] != '/') {
    std::string cwd;
    if (char* current = getcwd(nullptr, 0)) {
      cwd = current;
      std::free(current);
    }
    path = cwd + "/" + path;
  }
  // A program inside an application bundle names the bundle.
  static constexpr std::string_view kBundleInside = ".app/Contents/MacOS/";
  size_t at = path.rfind(kBundleInside);
  if (at != std::string::npos) path.resize(at + 4);
  return path;
}

}  // namespace

Indexer::Indexer(const char* programPath, const std::vector<std::string>& arguments)
    : mProgramPath(AbsoluteProgramPath(programPath)), mArguments(arguments) {
  mSystemVersion = KsRunningSystemVersion();
  mLastDiskCheck = CDateTime::CurrentSeconds();

  CPreferences preferences(kIndexerPrefsDomain);
  preferences.AddKestrunSharedPrefsSuite();
  bool value = false;
  if (preferences.GetBool("UseRelativePathForParentFolder", value)) {
    mUseRelativePathForParentFolder = value;
  }
  if (preferences.GetBool("UseFullPathForParentFolder", value)) {
    mUseFullPathForParentFolder = value;
  }
  int64_t commitSeconds = 0;
  if (preferences.GetInt("PeriodicCommitSeconds", commitSeconds) && commitSeconds >= 1 &&
      commitSeconds <= kPeriodicCommitSeconds) {
    mPeriodicCommitSeconds = commitSeconds;
  }

  mHomePath = IndexSettingsXML::HomeFolderPath();
}

// The process never destroys its Indexer: threads that may still run hold on to the logs,
// the engine and the thread objects, which therefore stay. What only the Indexer holds
// (the lanes and the action queue, which own their actions, the two snapshots and the
// queued exceptions) goes with it, so that an Indexer built and dropped, as in tests,
// leaks nothing.
// The run stops the extractor threads before it closes the index; an indexer that never
// ran its end (a test's) must still not leave a thread using it.
Indexer::~Indexer() {
  try {
    // Only an index never closed (a test's) still has its uploader here.
    StopArchiveUploader();
    StopExtractorThreads();
  } catch (...) {
    std::fprintf(stderr, "Indexer: the uploader or extractor threads could not be stopped: %s\n",
                 CurrentHierarchicalException().what());
  }
}

void Indexer::ReloadPrefs() {
  if (!mEngine) return;
  CPreferences preferences(kIndexerPrefsDomain);
  preferences.AddKestrunSharedPrefsSuite();

  int64_t maxNewWords = 0;
  int64_t minPercentage = 0;
  if (!preferences.GetInt("GarbageFilterNewWordsPerFileMax", maxNewWords) || maxNewWords < 100 ||
      maxNewWords > INT32_MAX) {
    maxNewWords = 0;
  }
  if (!preferences.GetInt("GarbageFilterNewWordsPerFileMinPercentage", minPercentage)) {
    minPercentage = 0;
  }
  mEngine->SetGarbageFilter(int32_t(maxNewWords), float(double(minPercentage) / 100.0));

  bool compressPDF = false;
  if (preferences.GetBool("CompressPDF", compressPDF)) mEngine->SetCompressPDF(compressPDF);

  bool disableAutoCompact = false;
  if (preferences.GetBool("DisableAutoCompact", disableAutoCompact) && disableAutoCompact) {
    mEngine->SetAutoCompact(false);
  }
}

ArchiveUploader* Indexer::GetArchiveUploader() {
  StMutexLocker locker(&mArchiveUploaderMutex);
  return mArchiveUploader;
}

bool Indexer::AcceptsRemoteConnections() const {
  return mServerSettings.AllowsRemoteConnectionForSource(mSourceID);
}

void Indexer::LogException(const HierarchicalException& failure, const char* context) {
  if (!mLog) return;
  mLog->TimedLog("### HIERARCHICAL EXCEPTION CAUGHT %s ###\n", context ? context : "");
  for (const HierarchicalLevel& level : failure.Levels()) {
    mLog->Log("    class=%s, what=%ld, when=%ld, err=%ld, name=%s\n",
              KsClassCodeText(level.classCode).c_str(), long(level.what), long(level.when),
              long(level.error), level.name.c_str());
  }
}

std::string IndexSettingsXML::HomeFolderPath() { return KsStandardFolder(kKsHomeFolder, false); }

OSVersion KsRunningSystemVersion() {
  OSVersion version;
  std::string text;
  CPreferences preferences(kIndexerPrefsDomain);
  preferences.AddKestrunSharedPrefsSuite();
  if (!preferences.GetString("SystemVersion", text) || text.empty()) {
    text = KsKernelRelease();  // "6.1.0-18-amd64" reads 6.1.0
  }
  if (!text.empty()) IndexSettingsXML::ParseVersion(text, false, version);
  return version;
}

// ---- Document-data records -------------------------------------------------------------

namespace {

const char* OrEmpty(const char* text) { return text ? text : ""; }

DocDataRecord::Version VersionOf(const Indexer& indexer) {
  return {int32_t(indexer.mIndexVersionMajor), int32_t(indexer.mIndexVersionMinor)};
}

}  // namespace

void Indexer::AllocDocData(const char* path, const char* title, const char* author,
                           int64_t modificationDate, int64_t creationDate, int64_t attributeDate,
                           int64_t fourthDate, int64_t size, int32_t itemType, bool contentFlag,
                           bool visible, const char* language, const char* tags, uint32_t label,
                           const char* displayName, DocData& out) const {
  DocDataRecord::Fields fields;
  fields.path = OrEmpty(path);
  fields.title = OrEmpty(title);
  fields.author = OrEmpty(author);
  fields.modificationDate = modificationDate;
  fields.creationDate = creationDate;
  fields.attributeDate = attributeDate;
  fields.fourthDate = fourthDate;
  fields.size = size;
  fields.itemType = itemType;
  fields.contentFlag = contentFlag;
  fields.visible = visible;
  fields.language = OrEmpty(language);
  fields.tags = OrEmpty(tags);
  fields.label = label;
  fields.displayName = OrEmpty(displayName);
  out.bytes = DocDataRecord::Encode(VersionOf(*this), fields);
}

void Indexer::ExtractDocData(const void* bytes, int32_t length, const char*& path,
                             const char*& title, const char*& author, int64_t& modificationDate,
                             int64_t& creationDate, int64_t& attributeDate, int64_t& fourthDate,
                             int64_t& size, int32_t& itemType, bool& contentFlag, bool& visible,
                             const char*& language, const char*& tags, uint32_t& label,
                             const char*& displayName) const {
  // Every text of the view ends with a NUL inside the record (or is the static empty
  // text), so its data is a C string.
  const DocDataRecord::View view = DocDataRecord::Decode(VersionOf(*this), bytes, length);
  path = view.path.data();
  title = view.title.data();
  author = view.author.data();
  modificationDate = view.modificationDate;
  creationDate = view.creationDate;
  attributeDate = view.attributeDate;
  fourthDate = view.fourthDate;
  size = view.size;
  itemType = view.itemType;
  contentFlag = view.contentFlag;
  visible = view.visible;
  language = view.language.data();
  tags = view.tags.data();
  label = view.label;
  displayName = view.displayName.data();
}

void Indexer::ExtractDocData(const DocData& record, const char*& path, const char*& title,
                             const char*& author, int64_t& modificationDate, int64_t& creationDate,
                             int64_t& attributeDate, int64_t& fourthDate, int64_t& size,
                             int32_t& itemType, bool& contentFlag, bool& visible,
                             const char*& language, const char*& tags, uint32_t& label,
                             const char*& displayName) const {
  ExtractDocData(record.Data(), record.Length(), path, title, author, modificationDate,
                 creationDate, attributeDate, fourthDate, size, itemType, contentFlag, visible,
                 language, tags, label, displayName);
}

void Indexer::DeallocDocData(DocData& record) { std::string().swap(record.bytes); }

DocDataRecord::View Indexer::DecodeDocData(const void* bytes, int32_t length) const {
  return DocDataRecord::Decode(VersionOf(*this), bytes, length);
}

// ---- Engine callbacks ------------------------------------------------------------------

int Indexer::CompareDocData(Kestrun*, const void* a, int32_t aLength, const void* b,
                            int32_t bLength) {
  return DocDataRecord::Compare(VersionOf(*this), a, aLength, b, bLength, mComparisonMode);
}

Indexer::KeyMatch Indexer::GetDocDataKey(Kestrun*, const void* data, int32_t length,
                                         std::string& key) {
  key = DocDataRecord::Decode(VersionOf(*this), data, length).path;
  return mComparisonMode ? KeyMatch::kPrefix : KeyMatch::kExact;
}

// The engine converts an index of the other byte order while it opens it, before the
// open index's version is ours; it knows the version by then.
void Indexer::SwapDocData(Kestrun* engine, void* data, int64_t length) {
  DocDataRecord::Version version = VersionOf(*this);
  if (engine != nullptr && engine->IsOpen()) {
    engine->GetIndexVersion(version.major, version.minor);
  }
  DocDataRecord::Swap(version, data, length);
}

// ---- groupDigits -----------------------------------------------------------------------

namespace {

// Writes magnitude (as unsigned, so the most negative value has one) at out.
char* groupDigits_(uint64_t magnitude, char* out) {
  if (magnitude < 1000) return out + std::sprintf(out, "%llu", (unsigned long long)magnitude);
  out = groupDigits_(magnitude / 1000, out);
  return out + std::sprintf(out, ",%03llu", (unsigned long long)(magnitude % 1000));
}

}  // namespace

char* groupDigits(int64_t value, char* buffer) {
  char* out = buffer;
  uint64_t magnitude = uint64_t(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = uint64_t(0) - magnitude;
  }
  groupDigits_(magnitude, out);
  return buffer;
}
