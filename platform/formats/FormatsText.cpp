// The text family of formats: plain text and source code, HTML, XML, RTF, troff (man
// pages), vCard and iCalendar; and the choice of a file's format (KsFormatOfFile).
// Threads: any; each call works on its own document.
#include <string>
#include <string_view>
#include <vector>

#include "formats/FormatDocument.h"
#include "formats/FormatRegistry.h"

std::vector<KsFormatEntry> KsTextFormatReaders() { return {}; }

KsFormat KsFormatOfFile(const std::string&, std::string_view) { return KsFormat::kNone; }
