// The vocabulary of the indexer's query protocol (version 4.2): the greeting, the
// connection-level requests, the queries with their replies and error codes, and the
// administration commands. The indexer and its clients use these constants only, so that
// a name is spelt in one place; the words it shares with the daemon's protocol come from
// xml/SessionProtocol.h.
//
// Threads: constants, any thread.
#pragma once

#include <cstdint>

#include "xml/SessionProtocol.h"

// The opening of a session: the client's greeting line, the answer and the protocol version
// the listener gives.
namespace KestrunProtocol {
inline constexpr char greeting[] = "Hello Kestrun";
inline constexpr char greetingAnswer[] = "Welcome to Kestrun";
inline constexpr int16_t currentMajorVersion = 4;
inline constexpr int16_t currentMinorVersion = 2;
// The release, as the logs and the index information give it.
inline constexpr char softwareVersion[] = "8.6.2";
inline constexpr char softwareBuildNumber[] = "build 3247";
}  // namespace KestrunProtocol

namespace KestrunQueryProtocol {

// ---- Connection-level requests (answered by the connection's own thread) ---------------
// Compression and TLS, as every protocol over the XML framing has them.
using SessionProtocol::compressionMethod;
using SessionProtocol::enableCompression;
using SessionProtocol::methodBzip2;
using SessionProtocol::methodLzma2;
using SessionProtocol::methodZstd;
using SessionProtocol::startingTLS;
using SessionProtocol::startTLS;
// Search replies carry their dates in binary from then on.
inline constexpr char enableBinaryDates[] = "EnableBinaryDates";

// ---- Queries -------------------------------------------------------------------------
// A "KestrunQuery" document holds requests; each reply is a "KestrunQueryResult" document
// with one reply element, which carries the request's "Tag".
inline constexpr char query[] = "KestrunQuery";
inline constexpr char queryResult[] = "KestrunQueryResult";
inline constexpr char tag[] = "Tag";
inline constexpr char error[] = "Error";
inline constexpr char errorDescription[] = "ErrorDescription";

// Requests the connection's thread answers at once, ahead of replies still being made.
inline constexpr char abortSearch[] = "AbortSearch";
inline constexpr char abortSearchTag[] = "AbortSearchTag";
inline constexpr char getSearchProgress[] = "GetSearchProgress";
inline constexpr char searchProgress[] = "SearchProgress";
inline constexpr char searchProgressAction[] = "SearchProgressAction";
inline constexpr char searchProgressValue[] = "SearchProgressValue";

// Requests served by the indexer thread, and their replies.
inline constexpr char getIndexInfo[] = "GetIndexInfo";
inline constexpr char indexInfo[] = "IndexInfo";
inline constexpr char login[] = "Login";
inline constexpr char loginResult[] = "LoginResult";
inline constexpr char search[] = "Search";
inline constexpr char foundDocuments[] = "FoundDocuments";
inline constexpr char getDocData[] = "GetDocData";
inline constexpr char documentsData[] = "DocumentsData";
inline constexpr char getDocExcerpt[] = "GetDocExcerpt";
inline constexpr char documentsExcerpt[] = "DocumentsExcerpt";
inline constexpr char getDocMultipleExcerpts[] = "GetDocMultipleExcerpts";
inline constexpr char documentsMultipleExcerpts[] = "DocumentsMultipleExcerpts";
inline constexpr char getDocSpotlightAttributes[] = "GetDocSpotlightAttributes";
inline constexpr char documentsSpotlightAttributes[] = "DocumentsSpotlightAttributes";
inline constexpr char getDocContent[] = "GetDocContent";
inline constexpr char documentContent[] = "DocumentContent";
inline constexpr char getMultipleDocsContent[] = "GetMultipleDocsContent";
inline constexpr char multipleDocumentsContent[] = "MultipleDocumentsContent";
inline constexpr char getPartialWordSuggestions[] = "GetPartialWordSuggestions";
inline constexpr char partialWordSuggestions[] = "PartialWordSuggestions";
inline constexpr char getQuerySuggestion[] = "GetQuerySuggestion";
inline constexpr char querySuggestion[] = "QuerySuggestion";

// Request fields.
inline constexpr char searchQuery[] = "Query";
inline constexpr char searchFilter[] = "Filter";
inline constexpr char searchFilterByPath[] = "FilterByPath";
inline constexpr char searchMaxResults[] = "MaxResults";
inline constexpr char searchOrOperator[] = "OrOperator";
inline constexpr char searchTimeout[] = "Timeout";
// Fields of the document requests, and the children of their "Document"s.
inline constexpr char docsID[] = "ID";
inline constexpr char docsPath[] = "Path";
inline constexpr char docsOrOperator[] = "OrOperator";
inline constexpr char docsExcerptsLengthInWords[] = "ExcerptsLengthInWords";
inline constexpr char docsMaxExcerptsPerDoc[] = "MaxNumberOfExcertpsPerDoc";  // sic, on the wire
inline constexpr char docsSortExcerptsByRank[] = "SortExcerptsByRank";
inline constexpr char docsExcerptsOptions[] = "ExcerptsOptions";
inline constexpr char docsExcerpt[] = "Excerpt";
inline constexpr char docsExcerptList[] = "ExcerptList";
inline constexpr char docsSpotlightAttributes[] = "SpotlightAttributes";
inline constexpr char docsContent[] = "Content";
// "GetDocContent" fields, and the children of its reply "DocumentContent" in order.
inline constexpr char contentExtractIfOutdated[] = "ExtractIfOutdated";
inline constexpr char contentSkipMainContent[] = "SkipMainContent";
inline constexpr char contentPath[] = "Path";
inline constexpr char contentContent[] = "Content";
inline constexpr char contentTitle[] = "Title";
inline constexpr char contentPeople[] = "People";
inline constexpr char contentKeywords[] = "Keywords";
inline constexpr char contentOtherMetadata[] = "OtherMetadata";
inline constexpr char contentSpotlightAttributes[] = "SpotlightAttributes";
inline constexpr char contentLanguage[] = "Language";
inline constexpr char contentTags[] = "Tags";
inline constexpr char contentDisplayName[] = "DisplayName";
// Last, only when the texts were cut to keep the reply within the message limit.
inline constexpr char contentTruncated[] = "ContentTruncated";

// "FoundDocuments" children, in the order a successful reply carries them.
inline constexpr char defaultData[] = "DefaultData";
inline constexpr char locationType[] = "LocationType";
inline constexpr char locationTypeFiles[] = "!KSCategoryKind!Location!Files!";
inline constexpr char document[] = "Document";
inline constexpr char resultsAreRanked[] = "ResultsAreRanked";
inline constexpr char excerptsCanBeRequested[] = "ExcerptsCanBeRequested";
inline constexpr char lowRelevanceDocumentsCount[] = "LowRelevanceDocumentsCount";
inline constexpr char mayContainNonMatchingItems[] =
    "LowRelevanceAndFilteredOutByPathMayContainNonMatchingItems";
inline constexpr char filteredOutByPathDocsCount[] = "FilteredOutByPathDocsCount";
inline constexpr char resultsTruncated[] = "ResultsTruncated";

// "Document" children, in order.
inline constexpr char documentID[] = "ID";
inline constexpr char documentRank[] = "Rank";
inline constexpr char documentPath[] = "Path";
inline constexpr char documentTitle[] = "Title";
inline constexpr char documentAuthor[] = "Author";
inline constexpr char documentDateModified[] = "DateModified";
inline constexpr char documentDateCreated[] = "DateCreated";
inline constexpr char documentVisible[] = "Visible";
inline constexpr char documentLanguage[] = "Language";
inline constexpr char documentTags[] = "Tags";
inline constexpr char documentSize[] = "Size";
inline constexpr char documentItemType[] = "ItemType";
inline constexpr char documentLabel[] = "Label";
inline constexpr char documentDisplayName[] = "DisplayName";
inline constexpr char documentAccount[] = "Account";
inline constexpr char accountHome[] = "~";

// "Error" codes of "FoundDocuments" (a successful reply has no "Error").
inline constexpr int32_t searchErrorUnparsable = 1;  // a search string does not read
inline constexpr int32_t searchErrorNoLocation = 2;  // the index has no indexed location
inline constexpr int32_t searchErrorStopped = 3;     // stopped (time-out, abort) or unusable
inline constexpr int32_t searchErrorEngine = 4;      // the engine's failure 22
inline constexpr int32_t searchErrorOther = 5;       // any other failure (logged)

// "IndexInfo" children.
inline constexpr char infoID[] = "ID";
inline constexpr char infoStoreContents[] = "StoreContents";
inline constexpr char infoStoreRawFiles[] = "StoreRawFiles";
inline constexpr char infoNumberOfIndexedFiles[] = "NumberOfIndexedFiles";
inline constexpr char infoIndexMajorVersion[] = "IndexMajorVersion";
inline constexpr char infoIndexMinorVersion[] = "IndexMinorVersion";
inline constexpr char infoPathType[] = "PathType";
inline constexpr char pathTypePosix[] = "posix";
inline constexpr char infoSharedRoot[] = "SharedRoot";
inline constexpr char infoSharedVolumeName[] = "SharedVolumeName";
inline constexpr char infoSharedVolumeURL[] = "SharedVolumeURL";
inline constexpr char infoLoginType[] = "LoginType";
inline constexpr char infoChallengeKey[] = "ChallengeKey";

// "Login" fields and "LoginResult" children.
inline constexpr char loginUser[] = "User";
inline constexpr char loginPasswordHash[] = "PasswordHash";
inline constexpr char loginLocalLoginKey[] = "LocalLoginKey";
inline constexpr char loginAdmin[] = "Admin";
inline constexpr char loginLogged[] = "Logged";
inline constexpr char loginAdminMajorVersion[] = "AdminMajorVersion";
inline constexpr char loginAdminMinorVersion[] = "AdminMinorVersion";
// The version of the administration part of the protocol an administrator login opens.
inline constexpr int32_t adminMajorVersion = 1;
inline constexpr int32_t adminMinorVersion = 0;

// Login types of "IndexInfo".
inline constexpr int32_t loginTypeAnonymous = 1;
inline constexpr int32_t loginTypeUsers = 2;
inline constexpr int32_t loginTypeNone = 3;

// "Error" codes of "LoginResult" and of the error replies.
inline constexpr int32_t loginErrorNone = 0;
inline constexpr int32_t loginErrorNoCredentials = 3000;
inline constexpr int32_t loginErrorBadCredentials = 3001;
inline constexpr int32_t loginErrorAdminRefused = 3002;
inline constexpr int32_t loginErrorNotAllowed = 3004;
inline constexpr int32_t loginErrorDelayed = 3010;  // the same code as the daemon's
inline constexpr int32_t errorLoginRequired = 3005;
inline constexpr char errorLoginRequiredText[] = "login required";
inline constexpr int32_t errorNotAvailable = 4001;
inline constexpr char errorNotAvailableText[] = "not available";

// "GetPartialWordSuggestions" and "GetQuerySuggestion" fields, and their replies' children.
inline constexpr char suggestPartialWord[] = "PartialWord";
inline constexpr char suggestWordsStartingWith[] = "WordsStartingWith";
inline constexpr char suggestMaxEditDistance[] = "WordsWithMaxEditDistance";
inline constexpr char suggestDistanceRankFactor[] = "DistanceRankFactor";
inline constexpr char suggestCount[] = "NbSuggestions";
inline constexpr char suggestion[] = "Suggestion";
inline constexpr char suggestBadWord[] = "BadWord";
inline constexpr char suggestBetterWord[] = "BetterWord";

// ---- Administration ------------------------------------------------------------------
// A "KestrunAdmin" document holds commands; each is answered by a "KestrunAdminResult"
// document holding one "Result" {"Tag" when the command had one, "Success", and for the
// snapshot requests the snapshot}.
inline constexpr char admin[] = "KestrunAdmin";
inline constexpr char adminResult[] = "KestrunAdminResult";
inline constexpr char result[] = "Result";
inline constexpr char success[] = "Success";

// Commands (the tag is "Tag", as for queries).
inline constexpr char getIndexStatus[] = "GetIndexStatus";
inline constexpr char getSettings[] = "GetSettings";
inline constexpr char setSettings[] = "SetSettings";
inline constexpr char quit[] = "Quit";
inline constexpr char updateIndex[] = "UpdateIndex";
inline constexpr char abortUpdate[] = "AbortUpdate";
inline constexpr char compactIndex[] = "CompactIndex";
inline constexpr char archiveIndex[] = "ArchiveIndex";
inline constexpr char abortArchive[] = "AbortArchive";
inline constexpr char resetPathsHavingPrivilegeError[] = "ResetPathsHavingPrivilegeError";
inline constexpr char updatePath[] = "UpdatePath";
// The snapshots the two snapshot commands answer with, and the settings "SetSettings"
// carries (docs/wire-format.md, "Index settings" and "Index status").
inline constexpr char indexStatus[] = "IndexStatus";
inline constexpr char indexSettings[] = "IndexSettings";

// "UpdatePath" fields.
inline constexpr char updatePathPath[] = "Path";
inline constexpr char updatePathFileKinds[] = "IndexedFileKinds";
inline constexpr char updatePathInvisibleFlags[] = "IndexInvisibleFlags";
inline constexpr char updatePathInvisible[] = "IndexInvisible";  // the older boolean form
inline constexpr char updatePathNameOnly[] = "OnlyIndexFilenameWhenIndexingContent";
inline constexpr char updatePathIgnoredFolders[] = "IgnoredFolders";
inline constexpr char updatePathIgnoredFolder[] = "Path";

// "FindGarbageDocuments": its field, and the element its "Result" carries.
inline constexpr char findGarbageDocuments[] = "FindGarbageDocuments";
inline constexpr char garbageUniqueWordsCount[] = "UniqueWordsCount";
inline constexpr char garbageDocuments[] = "GarbageDocuments";
inline constexpr char garbagePath[] = "Path";
inline constexpr char garbageFactor[] = "GarbageFactor";
inline constexpr char garbageTruncated[] = "GarbageDocumentsTruncated";

}  // namespace KestrunQueryProtocol
