// The text family of formats: plain text and source code, HTML, XML, RTF, troff (man
// pages), vCard and iCalendar; and the choice of a file's format (KsFormatOfFile, in
// FormatTextDetect.cpp). Each format's reader is in a FormatText*.cpp of its own.
// Threads: any; each call works on its own document.
#include <string>
#include <string_view>
#include <vector>

#include "formats/FormatDocument.h"
#include "formats/FormatRegistry.h"
#include "formats/FormatText.h"

void KsReadPlainText(std::string_view bytes, const std::string&, KsExtractedDocument& document) {
  KsAppendChunked(document, KsDecodeText(bytes, document.limits.maxTextUnits));
}

std::vector<KsFormatEntry> KsTextFormatReaders() {
  return {
      {KsFormat::kText, KsReadPlainText},
      {KsFormat::kHTML, KsReadHTML},
      {KsFormat::kXML, KsReadXML},
      {KsFormat::kRTF, KsReadRTF},
      {KsFormat::kTroff, KsReadTroff},
      {KsFormat::kVCard, KsReadVCard},
      {KsFormat::kICalendar, KsReadICalendar},
  };
}
