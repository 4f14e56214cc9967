// The one entry of the document formats: the reader of a format, found in the families'
// tables, and the bounded text sink every reader writes into.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "formats/FormatDocument.h"
#include "formats/FormatRegistry.h"
#include "runtime/TextConversion.h"

namespace {

// Picks the reader for a format and runs it on the caller's document, whose text sink the readers
// fill. In the sink the mutex guards the text, while the stop and cut flags are atomics read
// without it. AppendUTF8, and Break when it adds a line feed, go through Append, so the bound is
// enforced there alone.
bool IsWhiteSpace(char16_t c) { return c == u' ' || c == u'\n' || c == u'\t' || c == u'\r'; }

bool IsLeadSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

const char* KsFormatName(KsFormat format) {
  switch (format) {
    case KsFormat::kNone:
      return "none";
    case KsFormat::kText:
      return "text";
    case KsFormat::kHTML:
      return "html";
    case KsFormat::kXML:
      return "xml";
    case KsFormat::kPDF:
      return "pdf";
    case KsFormat::kODF:
      return "odf";
    case KsFormat::kOOXML:
      return "ooxml";
    case KsFormat::kEPUB:
      return "epub";
    case KsFormat::kRTF:
      return "rtf";
    case KsFormat::kMail:
      return "mail";
    case KsFormat::kMbox:
      return "mbox";
    case KsFormat::kVCard:
      return "vcard";
    case KsFormat::kICalendar:
      return "icalendar";
    case KsFormat::kTroff:
      return "troff";
    case KsFormat::kGzip:
      return "gzip";
  }
  return "unknown";
}

bool KsTextSink::Append(std::u16string_view text) {
  // Tested before the lock: a Stop that arrives just after this lets the current append finish,
  // and the next one answers false.
  if (mStopped.load()) return false;
  StMutexLocker locker(&mMutex);
  if (mText.size() >= mMaxUnits) {
    // An empty text loses nothing on a full sink, so it does not count as a cut.
    if (!text.empty()) mCut.store(true);
    return false;
  }
  size_t room = mMaxUnits - mText.size();
  if (text.size() > room) {
    // Cut at a character: a lead surrogate without its trail would be ill-formed text.
    if (room > 0 && IsLeadSurrogate(text[room - 1])) --room;
    // With a bound of 10 and 8 units held, room is 2; if text[1] is a lead surrogate, room drops
    // to 1 and 9 units are stored.
    mText.append(text.substr(0, room));
    mCut.store(true);
    return false;
  }
  mText.append(text);
  return true;
}

bool KsTextSink::AppendUTF8(std::string_view text) {
  return Append(KsUTF8ToUTF16(std::string(text)));
}

bool KsTextSink::Break() {
  if (mStopped.load()) return false;
  {
    // The lock ends with this scope because Append takes the same mutex.
    StMutexLocker locker(&mMutex);
    if (mText.empty() || IsWhiteSpace(mText.back())) return true;
  }
  return Append(u"\n");
}

std::u16string KsTextSink::Snapshot() const {
  StMutexLocker locker(&mMutex);
  return mText;
}

std::u16string KsTextSink::Take() {
  StMutexLocker locker(&mMutex);
  std::u16string text;
  text.swap(mText);
  return text;
}

size_t KsTextSink::Size() const {
  StMutexLocker locker(&mMutex);
  return mText.size();
}

void KsReadDocument(KsFormat format, std::string_view bytes, const std::string& name,
                    KsExtractedDocument& document) {
  // Set before the lookup, so the format is on record even when reading throws.
  document.format = format;
  if (format == KsFormat::kNone) return;
  // Built once, on the first call that gets here; the text family's entries come first and would
  // win over a container entry for the same format.
  static const std::vector<KsFormatEntry> readers = [] {
    std::vector<KsFormatEntry> all = KsTextFormatReaders();
    const std::vector<KsFormatEntry> containers = KsContainerFormatReaders();
    all.insert(all.end(), containers.begin(), containers.end());
    return all;
  }();
  const auto entry = std::find_if(readers.begin(), readers.end(),
                                  [&](const KsFormatEntry& e) { return e.format == format; });
  if (entry == readers.end()) {
    throw KsFormatError{std::string("no reader for the format ") + KsFormatName(format)};
  }
  entry->reader(bytes, name, document);
}
