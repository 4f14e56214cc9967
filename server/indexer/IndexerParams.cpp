// The indexer's side of the launch files: what the daemon asked for (the parameters file,
// read once and deleted) and how the start-up went (the results file, written once).
#include <string>

#include "engine/Kestrun.h"
#include "foundation/IndexerLaunchFiles.h"
#include "indexer/Indexer.h"
#include "runtime/FileServices.h"
#include "runtime/StandardFolders.h"
#include "runtime/TextConversion.h"

namespace {

constexpr char kDefaultIndexName[] = "Main Index.ksindex";
// Fixed: the daemon starts one indexer at a time, and each writes its results before its
// start-up ends.
constexpr char kResultTemporaryName[] = "KestrunIndexerResultTemp";

}  // namespace

void Indexer::ReadParams() {
  mUpdateOnLaunch = false;
  mSkipCrawlQueue = false;

  const std::string paramsPath = mArguments.empty() ? std::string() : mArguments[0];
  if (!paramsPath.empty() && KsFileExists(paramsPath)) {
    IndexerLaunchParameters params;
    bool opened = false;
    try {
      opened = ReadIndexerParametersFile(
          paramsPath, params, [this](const IndexerLaunchParameters& soFar) {
            // The old index goes before anything opens it; only a delete that went through
            // makes this a rebuild (otherwise the index is opened as it is).
            try {
              Kestrun::Delete(soFar.indexPath, "Index", false, false);
              mRebuild = true;
              mSkipCrawlQueue = true;
              mUpdates.skipFirstDate = true;
            } catch (...) {
              // Whatever stops the delete, the index is then opened as it is: the failure
              // is only logged.
              try {
                LogException(CurrentHierarchicalException(), "Indexer::ReadParams rebuild");
              } catch (...) {
                // Logging the failure failed too: the rebuild is optional, reading goes on.
              }
            }
          });
    } catch (...) {
      // A read that failed part-way: the lines read so far are taken, the rest is empty,
      // as for a short file.
      opened = true;
    }
    if (opened) {
      mCrawler.path = KsUTF8ToUTF16(params.crawlerPath);
      mExtractors.path = KsUTF8ToUTF16(params.extractorPath);
      mExtractors.count = params.extractorCount;
      mIndexPath = params.indexPath;
      mUpdateOnLaunch = params.update;
      mSourceID = params.sourceID;
      mIndexName = KsUTF8ToUTF16(params.name);
      mLocalLoginKey = params.localLoginKey;
      mEncryptionPassword = params.encryptionPassword;
      mParametersSecretUnreadable = params.secretUnreadable;
    }
    // The file carries secrets: it goes whether or not it could be read.
    try {
      KsDeleteFile(paramsPath);
    } catch (...) {
      // Best effort, whatever stops it: the start-up goes on without the file's secrets.
    }
  }

  if (mIndexPath.empty()) {
    try {
      mIndexPath = KsJoinPath(KsProductFolder(false), kDefaultIndexName);
    } catch (...) {
      // No Library folder to be found: the index path stays empty and opening it fails
      // with its own error.
    }
  }

  // An index on the startup volume must leave the system room to work.
  mOnStartupVolume = !mIndexPath.empty() && KsSameVolume(mIndexPath, "/");
}

void Indexer::WriteResultFile(const HierarchicalException* error) {
  std::string temporary;
  try {
    if (mArguments.size() < 2 || mArguments[1].empty()) return;
    const std::string& target = mArguments[1];
    temporary = KsJoinPath(KsStandardFolder(kKsTemporaryFolder, true), kResultTemporaryName);
    KsDeleteFile(temporary);
    WriteIndexerResultFile(temporary, mCrawler.port, mQueryPort, error);
    // The daemon reads the results file once it is not empty, so it must appear whole.
    KsMoveFile(temporary, target);
  } catch (...) {
    // Nothing to report to: the daemon, finding the file still empty, waits for the
    // process to end. A temporary file left behind would only confuse the next launch.
    if (!temporary.empty()) {
      try {
        KsDeleteFile(temporary);
      } catch (...) {
        // Best effort: this runs while a failure is being reported, which must not throw.
      }
    }
  }
}
