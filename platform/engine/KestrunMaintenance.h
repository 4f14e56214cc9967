// Private support of the engine's maintenance files (KestrunMaintenance.cpp,
// KestrunArchiveWrite.cpp, KestrunArchiveRead.cpp): the error "when" numbers of
// maintenance calls, the rules of the automatic compaction, the compaction itself as the
// archive worker also needs it, and the reader of archive files. Includes KestrunImpl.h
// (and so Xapian): only the engine's own sources and tests include it.
//
// Threads: the functions that take a Kestrun::Impl expect its mutex held by the caller,
// unless said otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "engine/KestrunImpl.h"
#include "threads/CSemaphore.h"

namespace kestrun {

namespace when {
inline constexpr int32_t kSort = 20;
inline constexpr int32_t kCompact = 21;
inline constexpr int32_t kArchive = 22;
inline constexpr int32_t kInformation = 23;
inline constexpr int32_t kGarbage = 24;
inline constexpr int32_t kDictionary = 25;
inline constexpr int32_t kArchiveRead = 26;
}  // namespace when

// Package file that keeps the date of the last finished archive across opens: seconds
// since the Unix epoch, big-endian, in 8 bytes (signed); earlier engines wrote 4 bytes
// (unsigned), which are still read.
inline constexpr const char* kArchiveDateFile = "LastArchiveDate";
inline constexpr int kArchiveDateBytes = 8;

// What the maintenance files keep per engine object beyond Kestrun::Impl. Created on first
// use and held by Impl::stopWorkers, so it lives exactly as long as the engine object.
struct MaintenanceState {
  // The archive worker: active from its start until its end was taken from workerEnded.
  CSemaphore workerEnded;
  std::atomic<bool> workerActive{false};
  std::atomic<std::thread::id> workerThread{};
  // Guarded by the engine mutex:
  int64_t autoCompactFailedAt = -1;  // obsolete count of the last failed automatic compaction
  std::string lastArchiveFailure;    // why the last archive failed (empty: it did not)
  // Test hook: called by the archive worker at each point where it looks for an abort.
  // Set it before Archive; it runs on the worker thread without the engine mutex.
  std::function<void()> archiveStepHook;
};
// The caller holds the engine mutex.
MaintenanceState& StateOf(Kestrun::Impl& d);

// When SortIndex compacts on its own (SetAutoCompact true): once at least minObsolete
// documents are obsolete and they are at least minObsoletePercent of all documents.
// Process-wide; tests lower it to reach the rule with small indexes.
struct AutoCompactRule {
  std::atomic<int64_t> minObsolete{1000};
  std::atomic<int32_t> minObsoletePercent{25};
};
AutoCompactRule& AutoCompactRuleForAll();

// Free bytes of the volume that holds path for an unprivileged writer; -1 when unknown.
int64_t FreeBytesAt(const std::string& path);

// Bytes a compaction needs free beside the database: room for a whole copy (the copy is
// never larger than the database) and a margin for the tables' growth while it is written.
int64_t CompactionNeed(const Kestrun::Impl& d);

// Removes a folder and everything in it; false when there was nothing. Throws kKestFileError
// when something could not be removed.
bool RemoveFolderTree(const std::string& path);

// Writes a compacted copy of db (every document id kept) into the new folder target.
// abort, when given, is polled between the tables: once it is set the copy stops, target
// is removed and false is returned. Throws the engine's error on failure (target removed).
bool WriteCompactedCopy(Xapian::Database& db, const std::string& target,
                        const std::atomic<bool>* abort, int32_t whenCode);

// Restores the package that an archive of Kestrun::Archive holds into packagePath, a folder
// that must not exist yet (its parent must). password: the index password for an archive of
// an encrypted index, empty otherwise. On failure nothing is left at packagePath.
// Errors (class "Kest", when kArchiveRead): kKestNotAnIndex not an archive, damaged or cut
// short; kKestWrongPassword the password is missing, wrong or not expected; kKestFileError a
// file could not be read or written (error: errno). Any thread; no engine object is
// involved.
void ExtractArchive(const std::string& archivePath, const std::string& packagePath,
                    const std::string& password);

}  // namespace kestrun
