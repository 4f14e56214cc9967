// What the document formats give of one file, and the bounds every reader keeps to. The
// extractor program (server/extractor) reads a file's bytes, picks its format
// (KsFormatOfFile) and lets KsReadDocument fill a KsExtractedDocument.
//
// Threads: a reader runs on the extractor's worker thread. The text sink is the one part
// another thread touches: the protocol thread takes what was extracted so far when the
// time limit comes (KsTextSink::Snapshot) and raises the stop flag, which readers test
// between chunks of their work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formattypes/FormatTypes.h"
#include "threads/CMutex.h"

// The format's name, as the extractor's file log writes it ("text", "html", ...).
const char* KsFormatName(KsFormat format);

// The bounds of one extraction.
struct KsExtractionLimits {
  size_t maxTextUnits = size_t(32) << 20;           // UTF-16 code units (64 MiB)
  uint64_t maxInflatedBytes = uint64_t(256) << 20;  // per zip member or gzip stream
  int32_t maxNesting = 256;                         // element depth of XML and HTML
  int32_t maxContainerDepth = 1;                    // a .gz inside a .gz is not opened
};

// The extracted text, bounded: appends beyond the bound are cut at a character boundary
// and flagged. Append and the readers' calls run on the worker thread; Snapshot and Stop
// may come from another thread.
class KsTextSink {
 public:
  explicit KsTextSink(size_t maxUnits) : mMaxUnits(maxUnits) {}
  KsTextSink(const KsTextSink&) = delete;
  KsTextSink& operator=(const KsTextSink&) = delete;

  // Appends text (ill-formed UTF-8 becomes U+FFFD). False once the sink is full or stopped:
  // the reader may end its work then.
  bool Append(std::u16string_view text);
  bool AppendUTF8(std::string_view text);
  // Ends the current paragraph: a line feed, unless the text is empty or already ends with
  // white space.
  bool Break();

  // A copy of the text so far.
  std::u16string Snapshot() const;
  // The text, moved out; the sink is empty afterwards (worker thread, once it is done).
  std::u16string Take();
  size_t Size() const;
  bool Cut() const { return mCut.load(); }

  // Asks the reader to end (the time limit); Append answers false from then on.
  void Stop() { mStopped.store(true); }
  bool Stopped() const { return mStopped.load(); }

 private:
  mutable CMutex mMutex;
  std::u16string mText;
  const size_t mMaxUnits;
  std::atomic<bool> mCut{false};
  std::atomic<bool> mStopped{false};
};

// One file's extraction. The texts but language are UTF-16; language is a tag such as "fr"
// or "en-GB". date: seconds since 1970 found in the document, 0 none.
struct KsExtractedDocument {
  explicit KsExtractedDocument(const KsExtractionLimits& extractionLimits)
      : limits(extractionLimits), text(extractionLimits.maxTextUnits) {}
  const KsExtractionLimits limits;
  KsTextSink text;
  std::u16string title;
  std::u16string people;
  std::u16string keywords;
  std::u16string otherMetadata;
  std::string language;
  int64_t date = 0;
  KsFormat format = KsFormat::kNone;  // the format that was read (for the log)
  int32_t containerDepth = 0;         // how many containers (.gz) were opened to get here
};

// What a reader says of a file it could not read: damaged, or beyond a bound. The text
// read until then stays in the document.
struct KsFormatError {
  std::string reason;
};

// A reader fills document from bytes (the whole file) or throws KsFormatError. name is the
// file's name (for readers whose contents depend on it, as a .gz's inner name).
using KsFormatReader = void (*)(std::string_view bytes, const std::string& name,
                                KsExtractedDocument& document);

// The format of a file by its name's extension, then by its first bytes when the
// extension is unknown or does not fit them (a .pdf that is no PDF). head: the first bytes
// of the file (at least 4 KiB when the file has them).
KsFormat KsFormatOfFile(const std::string& name, std::string_view head);

// Reads bytes as format into document (document.format is set). kNone reads nothing.
// Throws KsFormatError for a file the reader could not read; std::bad_alloc goes through.
void KsReadDocument(KsFormat format, std::string_view bytes, const std::string& name,
                    KsExtractedDocument& document);
