// The Indexer object: construction, tuning preferences, logging of failures, and the
// engine callbacks until the query service gives them their document-data codec.
#include "indexer/Indexer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/Kestrun.h"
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

  mHomePath = IndexSettingsXML::HomeFolderPath();
}

// The process never destroys its Indexer: threads that may still run hold on to the logs,
// the engine and the thread objects, which therefore stay. What only the Indexer holds
// (the lanes and the action queue, which own their actions, the two snapshots and the
// queued exceptions) goes with it, so that an Indexer built and dropped, as in tests,
// leaks nothing.
Indexer::~Indexer() = default;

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

// ---- Engine callbacks ------------------------------------------------------------------
// Until the document-data codec exists a record is compared and filed as its bytes.

int Indexer::CompareDocData(Kestrun*, const void* a, int32_t aLength, const void* b,
                            int32_t bLength) {
  const size_t common = size_t(std::min(aLength, bLength));
  int order = common ? std::memcmp(a, b, common) : 0;
  if (order != 0) return order;
  return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

Indexer::KeyMatch Indexer::GetDocDataKey(Kestrun*, const void* data, int32_t length,
                                         std::string& key) {
  key.assign(static_cast<const char*>(data), length > 0 ? size_t(length) : 0);
  return KeyMatch::kExact;
}

void Indexer::StartFilteringDocData(Kestrun*) {}
bool Indexer::FilterDocData(Kestrun*, int32_t, float, const void*, int32_t) { return true; }
void Indexer::StopFilteringDocData(Kestrun*) {}
// Records carry no multi-byte fields before the codec defines them.
void Indexer::SwapDocData(Kestrun*, void*, int64_t) {}
void Indexer::ArchiveCreated(Kestrun*, const std::string&) {}
bool Indexer::SearchProgress(ProgressAction, float) { return !mSearch.abort; }
void Indexer::EvaluateFilterListResultForFilterResult(bool result, bool& out) { out = result; }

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
