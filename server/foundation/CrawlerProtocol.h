// The vocabulary of the crawler protocol (version 1.0) between an indexer and its crawler
// process: the greeting, the command and result elements with their children, and the
// flag words a crawl carries. Both ends use these constants only, so that a name is spelt
// in one place; the records and their XML forms are in CrawlerMessages.h.
//
// Threads: constants, any thread.
#pragma once

#include <cstdint>

namespace CrawlerProtocol {

// ---- Session -------------------------------------------------------------------------
// The indexer sends the greeting line; the crawler answers with its line and the version.
inline constexpr char greating[] = "Hello Kestrun FileCrawler";
inline constexpr char greatingAnswer[] = "Welcome to Kestrun FileCrawler";
inline constexpr int16_t currentMajorVersion = 1;
inline constexpr int16_t currentMinorVersion = 0;
inline constexpr char currentVersion[] = "1.0";

// ---- Flags of a crawl ----------------------------------------------------------------
// Flags of one crawl step, sent to the crawler unchanged: a whole location, or the one
// path of an update. The crawler refuses bits beyond kPathFlagsAll.
using PathFlags = int32_t;
inline constexpr PathFlags kPathFlagsFullLocation = 15;
inline constexpr PathFlags kPathFlagsSinglePath = 0;
inline constexpr PathFlags kPathFlagsAll = 15;
// Which invisible items a crawl reports (a location's IndexInvisibleFlags): 2 the usual
// choice, 31 every kind. The word comes from the index settings as stored, so bits the
// crawler does not know are ignored rather than refused: refusing them would leave the
// location uncrawled.
inline constexpr int32_t kIndexInvisibleFlagsUsual = 2;
inline constexpr int32_t kIndexInvisibleFlagsAll = 31;

// ---- Commands (indexer -> crawler) ---------------------------------------------------
// A "CrawlerCommand" document carries exactly one command element.
inline constexpr char crawlerCommand[] = "CrawlerCommand";
inline constexpr char startCrawling[] = "StartCrawling";
inline constexpr char startCrawlingPath[] = "Path";
inline constexpr char startCrawlingPathFlags[] = "PathFlags";
inline constexpr char startCrawlingFileTypeMask[] = "FileTypeMask";
inline constexpr char startCrawlingOnlyExtractable[] = "OnlyExtractable";
inline constexpr char startCrawlingIgnoreFolder[] = "IgnoreFolder";
inline constexpr char startCrawlingOnlyIndexInsideFolderPattern[] = "OnlyIndexInsideFolderPattern";
inline constexpr char startCrawlingOnlyIndexFilePattern[] = "OnlyIndexFilePattern";
inline constexpr char startCrawlingIndexInvisibleFlags[] = "IndexInvisibleFlags";
inline constexpr char startCrawlingPauseAfterNbItems[] = "PauseAfterNbItems";
inline constexpr char startCrawlingResumeAt[] = "ResumeAtPath";
inline constexpr char abortCrawling[] = "AbortCrawling";
inline constexpr char resumeCrawling[] = "ResumeCrawling";

// ---- Results (crawler -> indexer) ----------------------------------------------------
// A "CrawlerResult" document carries any number of result elements, in order.
inline constexpr char crawlerResult[] = "CrawlerResult";
inline constexpr char fileRef[] = "FileReference";
inline constexpr char fileRefPath[] = "Path";
inline constexpr char fileRefModifDate[] = "ModifDate";
inline constexpr char fileRefAttribDate[] = "AttribDate";
inline constexpr char fileRefCreationDate[] = "CreationDate";
inline constexpr char fileRefSize[] = "Size";
inline constexpr char fileRefItemType[] = "ItemType";
inline constexpr char fileRefExtractable[] = "Extractable";
inline constexpr char fileRefVisible[] = "Visible";
inline constexpr char fileRefLabel[] = "Label";
inline constexpr char fileRefKeywords[] = "Keywords";
inline constexpr char fileRefTags[] = "Tags";
inline constexpr char fileRefOtherMetadata[] = "OtherMetadata";
inline constexpr char fileRefSpotlightAttributes[] = "SpotlightAttributes";
inline constexpr char filePrivilegeError[] = "PrivilegeError";
inline constexpr char filePrivilegeErrorPath[] = "Path";
inline constexpr char crawlingPaused[] = "CrawlingPaused";
inline constexpr char crawlingDone[] = "CrawlingDone";

}  // namespace CrawlerProtocol
