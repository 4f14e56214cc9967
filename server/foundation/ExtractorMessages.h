// The messages of the extractor protocol as plain records, each with its builder (record to
// a standalone XML element, the document root) and its reader (root to record). The
// indexer builds commands and reads results; the extractor process does the reverse.
// Names are in ExtractorProtocol.h; the wire form is in docs/wire-format.md.
//
// Threads: plain values and free functions, any thread. Builders return a tree the caller
// owns; readers only read the element they are given and throw HierarchicalException of
// class "Extr" for one that is not their message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/HierarchicalException.h"
#include "xml/XMLTreeHolder.h"

namespace extractor_error {

inline constexpr uint32_t kClass = KsClassCode("Extr");

enum What : int32_t {
  kWrongElement = 1,  // null, or not the document the reader reads
  kMissingChild = 2,  // "Extract", its "Path" or "FileContent"'s "Path" is absent
  kWrongType = 3,     // a child's text does not read as its type
};

}  // namespace extractor_error

namespace ExtractorMessages {

// "ExtractorCommand" / "Extract" / "Path": the file to extract, UTF-8.
struct Extract {
  std::string path;
  bool operator==(const Extract&) const = default;
};

// "FileContent": what one file gave. Empty texts and zeros are left out on the wire.
struct FileContent {
  std::string path;  // the command's, byte for byte
  // The segment holding the text as UTF-16 in machine order; empty: no text.
  std::string contentSharedMem;
  int64_t contentSharedMemSize = -1;  // bytes; -1: absent (the whole segment)
  std::u16string title;
  std::u16string people;
  std::u16string keywords;
  std::u16string otherMetadata;
  int64_t date = 0;  // seconds since 1970; 0 none
  std::string language;
  int64_t extractDuration = -1;  // milliseconds; -1: absent
  bool operator==(const FileContent&) const = default;
};

// "ExtractorResult": the answer to one command.
struct Result {
  std::optional<FileContent> fileContent;
  std::optional<std::string> willExit;  // the reason, when the extractor ends after this
  bool operator==(const Result&) const = default;
};

XMLTree BuildCommand(const Extract& extract);
// Throws kWrongElement for another root, kMissingChild without "Extract" or its "Path".
Extract ReadCommand(mxml_node_t* root);

XMLTree BuildResult(const Result& result);
// Reads the first "FileContent" and the first "ExtractorWillExit"; a "FileContent" without
// "Path" is left out (the indexer ignores it). Throws kWrongElement for another root and
// kWrongType for a number or date that does not read.
Result ReadResult(mxml_node_t* root);

}  // namespace ExtractorMessages
