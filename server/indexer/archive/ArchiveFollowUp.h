// The rules of the archive follow-up, apart from the Indexer that applies them
// (ArchiveFollowUp.cpp): the archive's name, which entries the catalogue lists, and what the
// uploader and the script are handed once an archive is complete. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indexer/IndexSettings.h"
#include "indexer/archive/ArchiveUploadRequest.h"

namespace archive_follow_up {

// The catalogue of the archive folder: one archive's file name per line.
inline constexpr char kCatalogueName[] = "KSCatalog.txt";
inline constexpr char kArchiveExtension[] = ".ksarchive";
// The script's log, inside the index package.
inline constexpr char kScriptLogName[] = "UploadScript.log";
// The script's time limit in seconds without the preference ArchiveScriptTimeLimit.
inline constexpr int64_t kDefaultScriptTimeLimit = 3600;

// The archive's file name for the index package at indexPath: its name with a trailing
// ".ksindex" taken off (only when something comes before it), then ".ksarchive".
std::string ArchiveFileName(const std::string& indexPath);
// Whether the catalogue lists an entry of that name: something before ".ksarchive", which
// ends it exactly (case counts).
bool IsCatalogued(const std::string& name);
// The server folder, with "/" at both ends ("" gives "/").
std::string NormaliseUploadPath(const std::string& uploadPath);
// The folder that holds the file at path, ending with "/", and the file's name.
void SplitPath(const std::string& path, std::string& folder, std::string& name);

// ArchiveAction: an upload (1000 to 1005), the script (1100 and above), or nothing else
// than the catalogue.
bool IsUpload(int32_t action);
bool IsScript(int32_t action);

// What the uploader is handed for the archive at archivePath: the archive, then the
// catalogue beside it, both to the same server folder.
std::vector<ArchiveUploaderParam> UploadRequests(const IndexSettings& settings,
                                                 const std::string& archivePath);
// The script's eight arguments: the archive's folder (with "/"), its name, the catalogue's
// name, the server, the user, an empty one (the password comes on standard input), the port
// when above 0 (else empty) and the server folder.
std::vector<std::string> ScriptArguments(const IndexSettings& settings,
                                         const std::string& archivePath);

// Whether an archive status about the file at path (the uploader's; empty for the script)
// replaces the status the indexer keeps, kept: the catalogue follows its archive, whose own
// reports came first, so the catalogue's progress and success must not hide how the archive
// went, nor its failure an archive's failure; only the failure of a catalogue whose archive
// was sent is news.
bool StatusCounts(const std::string& path, int32_t status, int32_t kept);

}  // namespace archive_follow_up
