// The vocabulary of the extractor protocol (version 1.0) between an indexer and one of its
// extractor processes: the greeting, the command and result elements with their children.
// Both ends use these constants only; the records and their XML forms are in
// ExtractorMessages.h, the wire form in docs/wire-format.md, "Extractor protocol".
//
// Threads: constants, any thread.
#pragma once

#include <cstdint>

namespace ExtractorProtocol {

// ---- Session -------------------------------------------------------------------------
// The indexer sends the greeting line; the extractor answers with its line and the version.
inline constexpr char greating[] = "Hello Kestrun FileExtractor";
inline constexpr char greatingAnswer[] = "Welcome to Kestrun FileExtractor";
inline constexpr int16_t currentMajorVersion = 1;
inline constexpr int16_t currentMinorVersion = 0;
inline constexpr char currentVersion[] = "1.0";

// ---- Command (indexer -> extractor) --------------------------------------------------
// An "ExtractorCommand" document carries one "Extract" with the file's "Path".
inline constexpr char extractorCommand[] = "ExtractorCommand";
inline constexpr char extract[] = "Extract";
inline constexpr char extractPath[] = "Path";

// ---- Result (extractor -> indexer) ---------------------------------------------------
// An "ExtractorResult" document answers each command: one "FileContent", and
// "ExtractorWillExit" when the extractor ends after it.
inline constexpr char extractorResult[] = "ExtractorResult";
inline constexpr char fileContent[] = "FileContent";
inline constexpr char fileContentPath[] = "Path";
inline constexpr char fileContentContentSharedMem[] = "ContentSharedMem";
inline constexpr char fileContentContentSharedMemSize[] = "ContentSharedMemSize";
inline constexpr char fileContentTitle[] = "Title";
inline constexpr char fileContentPeople[] = "People";
inline constexpr char fileContentKeywords[] = "Keywords";
inline constexpr char fileContentOtherMetadata[] = "OtherMetadata";
inline constexpr char fileContentSpotlightAttributes[] = "SpotlightAttributes";
inline constexpr char fileContentTags[] = "Tags";
inline constexpr char fileContentDate[] = "Date";
inline constexpr char fileContentLanguage[] = "Language";
inline constexpr char fileContentDisplayName[] = "DisplayName";
inline constexpr char fileContentExtractDurationMillisecs[] = "ExtractDuration";
inline constexpr char extractorWillExit[] = "ExtractorWillExit";
// Made up by the indexer's extractor thread for its own queue; never on the wire.
inline constexpr char blacklistFile[] = "BlacklistFile";
// Made up by the extractor thread when a command ends without a result for its file (the
// extractor cannot be started, or no answer came): the text is the path. The file is then
// indexed by its name only, and extracted again at the next update. Never on the wire.
inline constexpr char noExtraction[] = "NoExtraction";

}  // namespace ExtractorProtocol
