// What the text family's readers share (and what the container family may use too): the
// decoding of bytes in an unknown or a named character set into UTF-16, and the helpers
// that put text and metadata into a document.
//
// Threads: pure functions, any thread; the appending helpers work on the caller's document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "formats/FormatDocument.h"

// Bytes of text in an unknown character set, as UTF-16: a byte order mark (UTF-8, UTF-16 and
// UTF-32 in either order) decides; else strict UTF-8; else the character set uchardet finds
// in the first 64 KiB (ISO-8859-1 read as its superset Windows-1252); Windows-1252 when it
// finds none or names one iconv does not know. Bytes that do not decode become U+FFFD. Line
// ends become "\n". Only the first maxUnits UTF-16 units are sure to be produced: the input
// is read up to where it cannot give more than that.
std::u16string KsDecodeText(std::string_view bytes, size_t maxUnits = size_t(-1));

// Bytes in the named character set (an iconv name, e.g. "ISO-8859-2", "CP1252", "UTF-8"),
// as UTF-16 with line ends kept as they are. False when the name is unknown; out is then
// untouched. ISO-8859-1 and US-ASCII are read as Windows-1252, as in browsers and mailers.
bool KsDecodeTextAs(std::string_view bytes, const std::string& charset, std::u16string& out);

// True when bytes is well-formed UTF-8 (no overlong forms, surrogates or values beyond
// U+10FFFF); a sequence cut by the end of the bytes counts as well-formed when cutEndOk.
bool KsIsStrictUTF8(std::string_view bytes, bool cutEndOk = false);

// Appends text to the document's text in chunks, testing the stop flag between them.
// False once the text is full or stopped.
bool KsAppendChunked(KsExtractedDocument& document, std::u16string_view text);

// Text without its leading and trailing white space (spaces, tabs, line ends, U+00A0).
std::u16string KsTrimmed(std::u16string_view text);

// A title-like field from a document: trimmed and cut (at a character) to 16 Ki units, so
// that a hostile document's megabyte title stays out of the index's records.
std::u16string KsFieldText(std::u16string_view text);

// Appends a trimmed, non-empty item to a list field such as people or keywords, separated
// from the items before by ", ". An item that would take the field beyond 16 Ki units is
// left out.
void KsAddListItem(std::u16string& field, std::u16string_view item);

// Text for a document, gathered with runs of white space made one space and breaks between
// paragraphs, and put into the document's text in chunks (one thread, the reader's).
class KsTextCollector {
 public:
  explicit KsTextCollector(KsExtractedDocument& document) : mDocument(document) {}
  KsTextCollector(const KsTextCollector&) = delete;
  KsTextCollector& operator=(const KsTextCollector&) = delete;

  void Text(std::u16string_view text);
  // Ends the paragraph (a line feed, once, after some text).
  void Break();
  // Puts what was gathered into the document; false once its text is full or stopped.
  bool Flush();
  bool Full() const { return mFull || mDocument.text.Stopped(); }

 private:
  KsExtractedDocument& mDocument;
  std::u16string mBuffer;
  bool mPendingSpace = false;
  bool mHasText = false;
  bool mFull = false;
};

// The readers of the text family (registered in KsTextFormatReaders).
void KsReadPlainText(std::string_view bytes, const std::string& name, KsExtractedDocument& doc);
void KsReadHTML(std::string_view bytes, const std::string& name, KsExtractedDocument& doc);
void KsReadXML(std::string_view bytes, const std::string& name, KsExtractedDocument& doc);
void KsReadRTF(std::string_view bytes, const std::string& name, KsExtractedDocument& doc);
void KsReadTroff(std::string_view bytes, const std::string& name, KsExtractedDocument& doc);
void KsReadVCard(std::string_view bytes, const std::string& name, KsExtractedDocument& doc);
void KsReadICalendar(std::string_view bytes, const std::string& name, KsExtractedDocument& doc);
