// StarterProtocol: the vocabulary of the daemon's administration protocol (version 3.2):
// the greeting, the root commands, the sub-commands of a "StarterAdmin" batch and every
// element name of requests and replies. Clients and the daemon use these constants only,
// so that a name is spelt in one place.
//
// Threads: constants, any thread.
#pragma once

#include <cstdint>

#include "xml/SessionProtocol.h"

namespace StarterProtocol {

// ---- Session -------------------------------------------------------------------------
inline constexpr const char greating[] = "Hello Kestrun Starter";
inline constexpr const char greatingAnswer[] = "Welcome to Kestrun Starter";
inline constexpr int16_t currentMajorVersion = 3;
inline constexpr int16_t currentMinorVersion = 2;

// Bonjour (Avahi) service type of the daemon.
inline constexpr const char serviceType[] = "_kestrun-serv._tcp";

// What GetPublicInfos reports about this build.
inline constexpr const char softwareVersion[] = "8.6.2";
inline constexpr const char softwareBuildNumber[] = "build 3247";
inline constexpr int32_t productType = 1;

// ---- Root commands and their replies -------------------------------------------------
// Compression and TLS, as every protocol over the XML framing has them.
using SessionProtocol::compressionMethod;
using SessionProtocol::enableCompression;
using SessionProtocol::methodBzip2;
using SessionProtocol::methodLzma2;
using SessionProtocol::methodZstd;
using SessionProtocol::startingTLS;
using SessionProtocol::startTLS;

inline constexpr const char getPublicInfos[] = "GetPublicInfos";
inline constexpr const char getPublicInfosResult[] = "GetPublicInfosResult";
inline constexpr const char infoID[] = "ID";
inline constexpr const char infoProductType[] = "ProductType";
inline constexpr const char infoSoftwareVersion[] = "SoftwareVersion";
inline constexpr const char infoSoftwareBuildNumber[] = "SoftwareBuildNumber";
inline constexpr const char infoName[] = "Name";
inline constexpr const char infoLoginType[] = "LoginType";
inline constexpr const char infoAllowPasswordChange[] = "AllowPasswordChange";
inline constexpr const char infoSupportsSHA3Passwords[] = "SupportsSHA3Passwords";
inline constexpr const char infoChallengeKey[] = "ChallengeKey";

// LoginType values.
inline constexpr int32_t loginTypeAnonymous = 1;
inline constexpr int32_t loginTypeUsers = 2;
inline constexpr int32_t loginTypeNone = 3;

inline constexpr const char login[] = "Login";
inline constexpr const char loginResult[] = "LoginResult";
inline constexpr const char loginUser[] = "User";
inline constexpr const char loginPasswordHash[] = "PasswordHash";
inline constexpr const char loginNewPasswordHash[] = "NewPasswordHash";
inline constexpr const char loginLocalLoginKey[] = "LocalLoginKey";
// A daemon started with a local login key keeps it, while it runs, in the file of this name
// followed by its pid, in the user's private temporary folder (mode 0600): the engines of
// the same user read it there to log in to this user's daemon without a password.
inline constexpr const char localLoginKeyFilePrefix[] = "LocalLoginKey-";
inline constexpr const char loginAdmin[] = "Admin";
inline constexpr const char loginAdminClientSupportsSHA3Passwords[] =
    "AdminClientSupportsSHA3Passwords";
inline constexpr const char loginForceAdmin[] = "ForceAdmin";
inline constexpr const char loginLogged[] = "Logged";
inline constexpr const char loginError[] = "Error";

// Login errors.
inline constexpr int32_t loginErrorNone = 0;
inline constexpr int32_t loginErrorNoCredentials = 3000;
inline constexpr int32_t loginErrorBadCredentials = 3001;
inline constexpr int32_t loginErrorAdminRefused = 3002;
inline constexpr int32_t loginErrorOtherAdmin = 3003;
inline constexpr int32_t loginErrorDelayed = 3010;

inline constexpr const char changePassword[] = "ChangePassword";
inline constexpr const char changePasswordResult[] = "ChangePasswordResult";

inline constexpr const char getSources[] = "GetSources";
inline constexpr const char getSourcesResult[] = "GetSourcesResult";
inline constexpr const char source[] = "Source";
inline constexpr const char sourceKind[] = "SourceKind";
inline constexpr const char sourceID[] = "SourceID";
inline constexpr const char sourceName[] = "SourceName";
inline constexpr const char sourceHost[] = "SourceHost";
inline constexpr const char sourcePort[] = "SourcePort";
inline constexpr const char sourceRunning[] = "SourceRunning";

inline constexpr const char notLoggedIn[] = "NotLoggedIn";

// ---- The administration batch --------------------------------------------------------
inline constexpr const char starterAdmin[] = "StarterAdmin";
inline constexpr const char starterAdminResult[] = "StarterAdminResult";
inline constexpr const char result[] = "Result";
inline constexpr const char commandTag[] = "Tag";
inline constexpr const char resultTag[] = "Tag";
inline constexpr const char success[] = "Success";
// Beside "Success" false when the settings could not be saved: why, for the administrator.
inline constexpr const char errorDescription[] = "ErrorDescription";

// Sub-commands.
inline constexpr const char quit[] = "Quit";
inline constexpr const char getStarterSettings[] = "GetStarterSettings";
inline constexpr const char setStarterSettings[] = "SetStarterSettings";
inline constexpr const char settings[] = "Settings";
inline constexpr const char checkPath[] = "CheckPath";
inline constexpr const char createFolders[] = "CreateFolders";
inline constexpr const char createFile[] = "CreateFile";
inline constexpr const char deletePath[] = "DeletePath";
inline constexpr const char movePath[] = "MovePath";
inline constexpr const char getFolderContents[] = "GetFolderContents";
inline constexpr const char getIPAddresses[] = "GetIPAddresses";
inline constexpr const char suggestVolumeNameAndURL[] = "SuggestVolumeNameAndURL";
inline constexpr const char suggestFileSharingIntegration[] = "SuggestFileSharingIntegration";
inline constexpr const char getIndexLogs[] = "GetIndexLogs";
inline constexpr const char getIndexLogList[] = "GetIndexLogList";
inline constexpr const char getIndexLog[] = "GetIndexLog";
inline constexpr const char launchSources[] = "LaunchSources";
inline constexpr const char launchSourcesResult[] = "LaunchSourcesResult";

// Request fields.
inline constexpr const char path[] = "Path";
inline constexpr const char data[] = "Data";
inline constexpr const char overwrite[] = "Overwrite";
inline constexpr const char sourcePath[] = "SourcePath";
inline constexpr const char destinationPath[] = "DestinationPath";
inline constexpr const char truncateSize[] = "TruncateSize";
inline constexpr const char logName[] = "LogName";
inline constexpr const char extractorCount[] = "ExtractorCount";
inline constexpr const char rebuildIndex[] = "RebuildIndex";
inline constexpr int32_t defaultTruncateSize = 131072;

// CheckPath items.
inline constexpr const char pathExists[] = "PathExists";
inline constexpr const char pathIsFolder[] = "PathIsFolder";
inline constexpr const char pathIsRealFile[] = "PathIsRealFile";
inline constexpr const char pathIsAlias[] = "PathIsAlias";
inline constexpr const char pathIsDiskImage[] = "PathIsDiskImage";
inline constexpr const char pathIsVisible[] = "PathIsVisible";
inline constexpr const char pathIsInAnyLibrary[] = "PathIsInAnyLibrary";
inline constexpr const char pathExtendedPrivilegesRequired[] = "PathExtendedPrivilegesRequired";
inline constexpr const char pathDisplayName[] = "PathDisplayName";

// GetFolderContents items.
inline constexpr const char folderContents[] = "FolderContents";
inline constexpr const char item[] = "Item";
inline constexpr const char isFolder[] = "IsFolder";
inline constexpr const char isRealFile[] = "IsRealFile";
inline constexpr const char isAlias[] = "IsAlias";
inline constexpr const char isDiskImage[] = "IsDiskImage";
inline constexpr const char isVisible[] = "IsVisible";
inline constexpr const char displayName[] = "DisplayName";

// GetIPAddresses items.
inline constexpr const char ipAddress[] = "IPAddress";

// File-sharing suggestion items.
inline constexpr const char sharedFolder[] = "SharedFolder";
inline constexpr const char volumeName[] = "VolumeName";
inline constexpr const char mountingURL[] = "MountingURL";

// Log items.
inline constexpr const char indexerLogPath[] = "IndexerLogPath";
inline constexpr const char indexerLogSize[] = "IndexerLogSize";
inline constexpr const char indexerLogTail[] = "IndexerLogTail";
inline constexpr const char crawlerLogPath[] = "CrawlerLogPath";
inline constexpr const char crawlerLogSize[] = "CrawlerLogSize";
inline constexpr const char crawlerLogTail[] = "CrawlerLogTail";
inline constexpr const char logSize[] = "LogSize";
inline constexpr const char logTail[] = "LogTail";

// LaunchSourcesResult item.
inline constexpr const char launchError[] = "Error";

}  // namespace StarterProtocol
