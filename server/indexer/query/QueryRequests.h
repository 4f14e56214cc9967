// The query protocol's requests as the indexer thread serves them: their names, the reply
// element of each, the codes of the error replies, and the login decision.
//
// Threads: constants and pure functions, any thread; the back-off clock seam is for tests
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Indexer;
class StarterSettings;

namespace KestrunQueryProtocol {

inline constexpr char query[] = "KestrunQuery";
inline constexpr char queryResult[] = "KestrunQueryResult";
inline constexpr char tag[] = "Tag";
inline constexpr char error[] = "Error";
inline constexpr char errorDescription[] = "ErrorDescription";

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

}  // namespace KestrunQueryProtocol

// What a "Login" asks.
struct QueryLoginRequest {
  std::string user;
  std::string passwordHash;   // the answer to the connection's challenge
  std::string localLoginKey;
  bool admin = false;         // administrator rights asked for
};

// What the connection becomes after a "Login", and the code it is told.
struct QueryLoginOutcome {
  bool verified = false;  // the credentials were accepted (even when not logged in)
  bool logged = false;
  bool admin = false;     // administrator rights granted
  int32_t error = KestrunQueryProtocol::loginErrorNone;
};

// The login decision for one index: checks the request against settings for the source at
// indexPath and maps the answer to the connection's flags and the error code. Nothing is
// verified without a challenge: with an empty one the stored hash itself would be a proof.
// challenge is the connection's (already used up by the caller); indexerLoginKey the
// indexer's local login key; local whether the client is on this machine.
QueryLoginOutcome KsDecideQueryLogin(StarterSettings& settings, const QueryLoginRequest& request,
                                     const std::string& challenge,
                                     const std::string& indexerLoginKey,
                                     const std::string& indexPath, bool local);

