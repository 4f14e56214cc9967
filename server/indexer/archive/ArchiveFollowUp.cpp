// The archive follow-up: the archive asked of the engine, the catalogue of the archive
// folder, and what happens once the engine reports an archive complete (the uploads or the
// administrator's script). The engine reports on its archive worker thread; the report is
// handed to the indexer thread as an action, and everything else runs there, so the
// settings are read by their own thread.
#include "indexer/archive/ArchiveFollowUp.h"

#include <utility>

#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "indexer/archive/ArchiveUploader.h"
#include "indexer/archive/ScriptRunner.h"
#include "runtime/CLogFile.h"
#include "runtime/CPreferences.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"

namespace archive_follow_up {

namespace {

constexpr char kIndexExtension[] = ".ksindex";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string ArchiveFileName(const std::string& indexPath) {
  std::string path = indexPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string extension = kIndexExtension;
  if (name.size() > extension.size() && EndsWith(name, extension)) {
    name.resize(name.size() - extension.size());
  }
  return name + kArchiveExtension;
}

bool IsCatalogued(const std::string& name) {
  const std::string extension = kArchiveExtension;
  return name.size() > extension.size() && EndsWith(name, extension);
}

std::string NormaliseUploadPath(const std::string& uploadPath) {
  std::string path = uploadPath;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() != '/') path.push_back('/');
  return path;
}

void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.find_last_of('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
}

bool IsUpload(int32_t action) {
  return action >= ArchiveUploaderParam::kFtp && action <= ArchiveUploaderParam::kHttps;
}

bool IsScript(int32_t action) { return action >= ArchiveUploaderParam::kFirstScript; }

std::vector<ArchiveUploaderParam> UploadRequests(const IndexSettings& settings,
                                                 const std::string& archivePath) {
  ArchiveUploaderParam archive;
  SplitPath(archivePath, archive.localFolder, archive.fileName);
  archive.action = settings.ArchiveAction;
  archive.server = settings.ArchiveActionServer;
  archive.user = settings.ArchiveActionUsername;
  archive.password = settings.ArchiveActionPassword;
  archive.port = settings.ArchiveActionPort;
  archive.uploadPath = NormaliseUploadPath(settings.ArchiveActionUploadPath);
  ArchiveUploaderParam catalogue = archive;
  catalogue.fileName = kCatalogueName;
  return {std::move(archive), std::move(catalogue)};
}

std::vector<std::string> ScriptArguments(const IndexSettings& settings,
                                         const std::string& archivePath) {
  std::string folder, name;
  SplitPath(archivePath, folder, name);
  return {
      folder,
      name,
      kCatalogueName,
      settings.ArchiveActionServer,
      settings.ArchiveActionUsername,
      std::string(),
      settings.ArchiveActionPort > 0 ? std::to_string(settings.ArchiveActionPort) : std::string(),
      NormaliseUploadPath(settings.ArchiveActionUploadPath)};
}

bool StatusCounts(const std::string& path, int32_t status, int32_t kept) {
  constexpr int32_t kFailed = 3;
  std::string folder, name;
  SplitPath(path, folder, name);
  return name != kCatalogueName || (status == kFailed && kept != kFailed);
}

}  // namespace archive_follow_up

namespace afu = archive_follow_up;

namespace {

constexpr char kIndexerPrefsDomain[] = "com.velmordev.KestrunPro";

int64_t ScriptTimeLimit() {
  CPreferences preferences(kIndexerPrefsDomain);
  preferences.AddKestrunSharedPrefsSuite();
  int64_t seconds = 0;
  if (preferences.GetInt("ArchiveScriptTimeLimit", seconds) && seconds > 0) return seconds;
  return afu::kDefaultScriptTimeLimit;
}

}  // namespace

bool Indexer::HandleArchive() {
  if (mEngine == nullptr) {
    if (mLog) mLog->TimedLog("No archive is made: no index is open\n");
    return false;
  }
  const std::string folder = KsUTF16ToUTF8(mSettings.ArchivePath);
  if (folder.empty()) {
    if (mLog) mLog->TimedLog("No archive is made: the settings name no archive folder\n");
    return false;
  }
  if (!KsIsFolder(folder)) {
    if (mLog) {
      mLog->TimedLog("No archive is made: the archive folder %s does not exist\n", folder.c_str());
    }
    return false;
  }
  const std::string archivePath = KsJoinPath(folder, afu::ArchiveFileName(mIndexPath));
  try {
    mEngine->Archive(archivePath);
  } catch (const HierarchicalException& failure) {
    if (!failure.FirstIs(Kestrun::kKestClass, Kestrun::kKestBusy)) throw;
    if (mLog) mLog->TimedLog("No archive is made: an archive is being written already\n");
    return false;
  }
  if (mLog) mLog->TimedLog("Archiving the index to %s\n", archivePath.c_str());
  return true;
}

void Indexer::ArchiveCreated(Kestrun*, const std::string& archivePath) {
  // The engine's archive worker: the settings and the logs of the follow-up are the indexer
  // thread's, so the report goes there. The worker must not fail for it.
  try {
    IndexerAction::Action action;
    action.kind = IndexerAction::kArchiveCreated;
    action.priority = 0;
    action.path = archivePath;
    mActionQueue.Put(std::move(action));
  } catch (...) {
    if (CLogFile* log = LogForOtherThreads()) {
      log->TimedLog("The archive %s is not followed up: %s\n", archivePath.c_str(),
                    CurrentHierarchicalException().what());
    }
  }
}

void Indexer::HandleArchiveCreated(const std::string& archivePath) {
  if (mLog) mLog->TimedLog("Archive created: %s\n", archivePath.c_str());
  std::string folder, name;
  afu::SplitPath(archivePath, folder, name);
  // The catalogue beside the archive, which is the one the follow-up hands on (the archive
  // folder of the settings may have changed while the archive was being written).
  UpdateCatalog(KsUTF8ToUTF16(folder));

  const int32_t action = mSettings.ArchiveAction;
  if (afu::IsUpload(action)) {
    QueueUploads(afu::UploadRequests(mSettings, archivePath));
    return;
  }
  if (!afu::IsScript(action) || mSettings.ArchiveActionScriptPath.empty()) return;
  if (mScriptRunner == nullptr) {
    if (mLog) {
      mLog->TimedLog("The archive script %s is not run: no script runner serves this process\n",
                     mSettings.ArchiveActionScriptPath.c_str());
    }
    return;
  }
  ScriptRun run;
  run.scriptPath = mSettings.ArchiveActionScriptPath;
  run.arguments = afu::ScriptArguments(mSettings, archivePath);
  run.password = mSettings.ArchiveActionPassword;
  run.workingFolder = folder;
  run.logPath = KsJoinPath(mIndexPath, afu::kScriptLogName);
  run.timeLimitSeconds = ScriptTimeLimit();
  run.indexerLog = mLog;
  mScriptRunner->Run(std::move(run));
}

bool Indexer::UpdateCatalog(const std::u16string& folderPath) {
  const std::string folder = KsUTF16ToUTF8(folderPath);
  if (folder.empty() || !KsIsFolder(folder)) return false;
  try {
    std::string text;
    for (const std::string& name : KsListFolder(folder)) {
      if (!afu::IsCatalogued(name)) continue;
      // Archives only: a folder or a link of that name is none.
      const KsPathFacts facts = KsDescribePath(KsJoinPath(folder, name));
      if (facts.isRegularFile && !facts.isSymbolicLink) text += name + "\n";
    }
    // Renamed into place: an upload or a reader never sees half a catalogue.
    KsWriteFileAtomic(KsJoinPath(folder, afu::kCatalogueName), text, 0644);
  } catch (...) {
    // Without a catalogue the follow-up still hands on the archive.
    LogException(CurrentHierarchicalException(), "Indexer::UpdateCatalog");
    return false;
  }
  return true;
}

void Indexer::QueueUploads(const std::vector<ArchiveUploaderParam>& requests) {
  StMutexLocker locker(&mArchiveUploaderMutex);
  for (const ArchiveUploaderParam& request : requests) {
    std::string why = "no archive uploader runs";
    if (mArchiveUploader != nullptr) {
      try {
        mArchiveUploader->AddRequest(request);
        continue;
      } catch (...) {
        why = CurrentHierarchicalException().First().name;
      }
    }
    // The index is closing (or never got its uploader): the archive stays in its folder.
    if (mLog) {
      mLog->TimedLog("### %s%s is not uploaded: %s ###\n", request.localFolder.c_str(),
                     request.fileName.c_str(), why.c_str());
    }
  }
}

void Indexer::PostArchiveStatus(int32_t status, int32_t errorKind) {
  IndexerAction::Action action;
  action.kind = IndexerAction::kArchiveUploaderMessage;
  action.priority = 0;
  action.status = status;
  action.errorKind = errorKind;
  try {
    mActionQueue.Put(std::move(action));
  } catch (...) {
    // The indexer thread has ended: nobody is left to tell.
  }
}
