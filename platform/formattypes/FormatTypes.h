// The formats the extractor reads and the file name extensions that name them: the one
// table the extractor's format choice (formats/FormatDocument.h) and the crawler's
// "extractable" mark share. Kept apart from the formats' libraries, so that the crawler
// knows the table without loading them.
// Threads: any; pure functions over a constant table.
#pragma once

#include <cstdint>
#include <string>

// Formats the extractor knows. kNone: the file is indexed by its name alone.
enum class KsFormat : int32_t {
  kNone = 0,
  kText,  // plain text and source code
  kHTML,
  kXML,
  kPDF,
  kODF,    // OpenDocument texts, sheets, slides and their templates
  kOOXML,  // Office Open XML documents, workbooks, presentations and templates
  kEPUB,
  kRTF,
  kMail,  // one RFC 5322 message
  kMbox,
  kVCard,
  kICalendar,
  kTroff,  // man pages
  kGzip,   // one gzip stream around a file of another format
};

// The format an extension names ("txt" or ".txt", any case; "1" to "9": a man page's
// section); kNone for one the extractor does not read.
KsFormat KsFormatOfExtension(std::string extension);
// Whether files with this extension are read for their text.
bool KsIsExtractableExtension(const std::string& extension);
