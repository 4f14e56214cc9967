// Opening and closing the index package, and the size and growth of the extractor pool.
//
// The engine object lives from OpenIndex to CloseIndex. OpenIndex either leaves the index
// open and tuned or, when it throws, no engine at all: the start-up then shuts down
// without touching an index, and nothing holds the package's write lock.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "engine/Kestrun.h"
#include "foundation/IndexerErrors.h"
#include "indexer/ExtractorPool.h"
#include "indexer/Indexer.h"
#include "indexer/pipeline/ExtractorThread.h"
#include "runtime/Base64.h"
#include "runtime/CDateTime.h"
#include "runtime/CPreferences.h"
#include "runtime/FileServices.h"
#include "runtime/SystemFigures.h"

namespace {

constexpr char kIndexerPrefsDomain[] = "com.velmordev.KestrunPro";

// The engine's creator and type codes of our indexes, and the format version a new index
// gets.
constexpr uint32_t kIndexCreator = KsClassCode("KsRn");
constexpr uint32_t kIndexType = KsClassCode("Indx");
constexpr int32_t kNewIndexMajor = 3;
constexpr int32_t kNewIndexMinor = 0;
// The first major version this indexer cannot read, and the one below which the engine
// needs its older-format option.
constexpr int32_t kNewerFormatMajor = 4;
constexpr int32_t kCurrentFormatMajor = 3;
constexpr int32_t kOlderFormatOptions = 8;

constexpr char kDictionaryFileName[] = "zstdDictForNextRebuild";
constexpr int32_t kDictionaryMaxBytes = 112640;
// A dictionary trained no earlier than this before the last update still fits the index.
constexpr int64_t kDictionaryMaxAge = 2592000;  // 30 days
// The file-type categories whose contents are worth a dictionary; a location indexing
// only others (bit 0x4000, or the bits above these) gives it nothing to learn from.
constexpr uint32_t kDictionaryFileTypes = 0xFBFFF;
constexpr int32_t kDefaultDictionarySamples = 1000;
constexpr int32_t kDictionarySamplePercent = 100;

constexpr char kContentsFolderName[] = "Contents";
constexpr char kPkgInfoName[] = "PkgInfo";
constexpr char kPkgInfo[] = "KSIxKSPo";

constexpr int32_t kDefaultZstdLevel = 5;

// A new extractor thread is started for a waiting request only after this long with
// none available.
constexpr int64_t kExtractorWaitMicroseconds = 5000000;

int32_t SaturatedInt32(int64_t value) {
  return int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The integer a text begins with: leading white space skipped, an optional sign, then
// digits up to the first other character; 0 without digits. Beyond 32 bits it saturates,
// which no valid count is.
int32_t LeadingInteger(const std::string& text) {
  return SaturatedInt32(std::strtoll(text.c_str(), nullptr, 10));
}

// The indexer's own preferences, falling back on those shared with the other programs.
class IndexerPreferences : public CPreferences {
 public:
  IndexerPreferences() : CPreferences(kIndexerPrefsDomain) { AddKestrunSharedPrefsSuite(); }
};

// Drops an engine whose index was not (or not fully) opened. Closing first lets the engine
// write back what its open committed and give up the package's lock cleanly; a failure of
// that close adds nothing to the failure already on its way.
void DiscardEngine(Kestrun* engine) {
  if (!engine) return;
  try {
    if (engine->IsOpen()) engine->Close();
  } catch (...) {
    // This runs while another failure is on its way: whatever the close throws is dropped.
  }
  delete engine;
}

}  // namespace

// ---- Opening ---------------------------------------------------------------------------

void Indexer::OpenIndex(const std::string& indexPath) {
  if (mEngine) {
    throw HierarchicalException(indexer_error::kClass, indexer_error::kIndexAlreadyOpen,
                                indexer_error::kStart, 0, "an index is already open");
  }
  try {
    mEngine = Kestrun::New();

    // A dictionary that the last close left for contents written from now on. It only
    // helps compression: a file that cannot be read (or is too large to hand over) leaves
    // none.
    std::string dictionary;
    const std::string dictionaryPath = KsJoinPath(indexPath, kDictionaryFileName);
    if (KsFileExists(dictionaryPath)) {
      try {
        if (KsFileSize(dictionaryPath) <= uint64_t(INT32_MAX)) {
          dictionary = KsReadFile(dictionaryPath);
        }
      } catch (...) {
        dictionary.clear();  // optional, whatever the read fails with
      }
    }

    IndexerPreferences preferences;
    int64_t value = 0;
    const int32_t contentLevel =
        preferences.GetInt("ContentZstdLevel", value) ? SaturatedInt32(value) : kDefaultZstdLevel;
    // Our preferences have no data type: a dictionary set by hand comes as a string of
    // Base64 text. Its bytes replace the file's; text that does not decode is ignored and
    // the file's dictionary stays.
    std::string encoded;
    if (preferences.GetString("ContentZstdDictionaryCompressed", encoded)) {
      try {
        dictionary = KsBase64Decode(encoded);
      } catch (...) {
        // Optional as well: a preference that does not decode gives no dictionary.
      }
    }
    const int32_t documentLevel =
        preferences.GetInt("DocumentZstdLevel", value) ? SaturatedInt32(value) : kDefaultZstdLevel;

    mEngine->SetContentCompression(contentLevel, dictionary.empty() ? nullptr : dictionary.data(),
                                   int32_t(dictionary.size()));
    mEngine->SetDocumentCompression(documentLevel);

    int32_t major = kNewIndexMajor;
    int32_t minor = kNewIndexMinor;
    mEngine->SetArchiveNotificationListener(this);
    KestrunOpenOptions options;
    options.creatorCode = kIndexCreator;
    options.typeCode = kIndexType;
    options.name = "Index";
    options.writable = true;
    options.createIfMissing = true;
    options.storeContents = mSettings.StoreContents;
    options.storeRawFiles = mSettings.StoreRawFiles;
    options.password = mEncryptionPassword;
    options.comparator = this;
    options.swapper = this;
    KestrunVersion version{major, minor};
    mEngine->Open(indexPath, options, version);
    major = version.major;
    minor = version.minor;
    if (major >= kNewerFormatMajor) {
      throw HierarchicalException(Kestrun::kKestClass, Kestrun::kKestNewerFormat, 1, 0,
                                  "the index has a newer format (" + std::to_string(major) + "." +
                                      std::to_string(minor) + ")");
    }
    mIndexVersionMajor = uint32_t(major);
    mIndexVersionMinor = uint32_t(minor);
    if (major < kCurrentFormatMajor) mEngine->SetOlderFormatOptions(kOlderFormatOptions);

    ReloadPrefs();

    mEngine->SetCacheSize(16777216);
    mEngine->SetTermCacheTuning(4096, 128, 4096, 32768, 32768);
    mEngine->SetDocumentCacheTuning(262144, 256, 262144, 4, 16384, 64);
    // Last: an open that fails leaves no uploader behind.
    StartArchiveUploader();
  } catch (...) {
    // Whatever the open fails with, the engine must not stay half open; the caller gets
    // the failure in the one type the start-up reports.
    HierarchicalException failure = CurrentHierarchicalException();
    DiscardEngine(mEngine);
    mEngine = nullptr;
    mIndexVersionMajor = 0;
    mIndexVersionMinor = 0;
    throw failure;
  }

  // Marks a package the indexer made with its type and creator codes, as package folders
  // carry them. A package that already has its "Contents" is left as it is; the mark is
  // optional.
  try {
    const std::string contents = KsJoinPath(indexPath, kContentsFolderName);
    if (!KsFileExists(contents)) {
      KsCreateFolder(contents);
      const std::string pkgInfo = KsJoinPath(contents, kPkgInfoName);
      if (!KsFileExists(pkgInfo)) KsWriteFileAtomic(pkgInfo, kPkgInfo);
    }
  } catch (...) {
    // The mark is optional: no failure of it, of whatever type, undoes the open.
  }
}

// ---- Closing ---------------------------------------------------------------------------

void Indexer::CloseIndex() {
  if (!mEngine) {
    throw HierarchicalException(indexer_error::kClass, indexer_error::kNoIndexOpen,
                                indexer_error::kClose, 0, "no index is open");
  }
  // Uploads read the archive folder only, but they belong to the open index: what is still
  // in flight is reported as failed before the index goes.
  StopArchiveUploader();
  try {
    if (mUpdates.lastStop != 0) {
      const uint32_t low = uint32_t(uint64_t(mUpdates.lastStop) & 0xFFFFFFFFu);
      const unsigned char date[4] = {uint8_t(low >> 24), uint8_t(low >> 16), uint8_t(low >> 8),
                                     uint8_t(low)};
      mEngine->SetLastUpdateDate(4, date);
    }

    // A dictionary trained on this index compresses the contents of its next rebuild
    // better. It is worth it only for locations that index contents, and it is optional:
    // no failure here keeps the index from closing.
    try {
      const bool indexesContents =
          std::any_of(mSettings.IndexedLocations.begin(), mSettings.IndexedLocations.end(),
                      [](const IndexedLocation& location) {
                        return location.Enabled && (location.FileTypes & kDictionaryFileTypes);
                      });
      if (indexesContents && mEngine->CanExportContentDictionary()) {
        const std::string package = mEngine->GetIndexFilePaths().front();
        const std::string dictionaryPath = KsJoinPath(package, kDictionaryFileName);
        const bool recentDictionary =
            KsFileExists(dictionaryPath) &&
            KsFileModificationTime(dictionaryPath) >= mUpdates.lastStop - kDictionaryMaxAge;
        IndexerPreferences preferences;
        int64_t value = 0;
        int32_t samples = kDefaultDictionarySamples;
        if (preferences.GetInt("ContentExportOnClose", value) && value != 1) {
          samples = SaturatedInt32(value);
        }
        if (!recentDictionary && samples > 0) {
          std::string buffer(size_t(kDictionaryMaxBytes), '\0');
          int32_t length = kDictionaryMaxBytes;
          if (mEngine->ExportContentDictionary(samples, kDictionarySamplePercent, buffer.data(),
                                               length) &&
              length > 0 && length <= kDictionaryMaxBytes) {
            buffer.resize(size_t(length));
            // Replaced in one step: a crash leaves the old dictionary or the new one.
            KsWriteFileAtomic(dictionaryPath, buffer);
          }
        }
      }
    } catch (...) {
      // The dictionary is optional: no failure of it keeps the index from closing.
    }
  } catch (...) {
    // The last update date could not be handed over; the index is closed all the same.
    HierarchicalException failure = CurrentHierarchicalException();
    DiscardEngine(mEngine);
    mEngine = nullptr;
    throw failure;
  }

  // The engine closes its index even when the final commit fails; it is gone either way.
  const std::unique_ptr<Kestrun> engine(std::exchange(mEngine, nullptr));
  try {
    engine->Close();
  } catch (...) {
    // The caller gets the failure, whatever its type, as the one type the run reports.
    throw CurrentHierarchicalException();
  }
}

// ---- Extractor pool --------------------------------------------------------------------

int32_t KsExtractorPoolSize(int32_t fromParameters, bool prefPresent, int32_t fromPreference,
                            int32_t processors) {
  int32_t maximum = prefPresent ? fromPreference : 0;
  if (fromParameters != 0) maximum = fromParameters;
  if (maximum < 1 || maximum > 128) {
    maximum = std::clamp(processors > INT32_MIN ? processors - 1 : processors, 1, 12);
  }
  return maximum;
}

void Indexer::PrepareExtractors() {
  IndexerPreferences preferences;
  int64_t number = 0;
  std::string text;
  bool prefPresent = false;
  int32_t fromPreference = 0;
  if (preferences.GetInt("ExtractorCount", number)) {
    prefPresent = true;
    fromPreference = SaturatedInt32(number);
  } else if (preferences.GetString("ExtractorCount", text)) {
    prefPresent = true;
    fromPreference = LeadingInteger(text);
  }
  mExtractors.max =
      KsExtractorPoolSize(mExtractors.count, prefPresent, fromPreference, KsOnlineProcessors());
  mExtractors.running = 0;
}

// The first extraction request gets a thread at once. After that the pool grows when
// requests pile up: with no thread free and a command already waiting in the queue, the
// next one gets a thread of its own at once, so a crawl's stream of extractions soon
// keeps as many extractors busy as the machine allows (a thread still launching counts
// as free, so the pool grows one launch at a time). A single request that finds every
// thread busy waits for one, and starts another only once it has waited more than 5
// seconds: one long extraction does not start processes that then sit idle. The caller
// starts the thread (and counts it in ExtractorThread::sAvailableExtractors and
// mExtractors.running) when this answers true.
bool Indexer::ExtractorNeeded() {
  const int32_t available = ExtractorThread::sAvailableExtractors.load();
  if (available >= 2) {
    mExtractors.waitStart = 0;
    return false;
  }
  if (available == 1) {
    // The free thread will take the request; with results still waiting to be handled,
    // the threads are keeping up and nobody waits.
    if (ExtractorThread::sUnprocessedExtractorResults.load() > 0) mExtractors.waitStart = 0;
    return false;
  }
  if (mExtractors.running >= mExtractors.max) return false;

  const int64_t now = CDateTime::CurrentMicroseconds();
  if (mExtractors.running > 0 && mExtractorCommandQueue.Count() == 0) {
    if (mExtractors.waitStart == 0 || now - mExtractors.waitStart <= kExtractorWaitMicroseconds) {
      if (mExtractors.waitStart == 0) mExtractors.waitStart = now;
      return false;
    }
  }
  mExtractors.waitStart = 0;
  return true;
}
