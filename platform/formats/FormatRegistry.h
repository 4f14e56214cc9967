// The readers of each family of formats, as tables the dispatch (FormatDispatch.cpp) joins:
// the text family (FormatsText.cpp: plain text, HTML, XML, RTF, troff, vCard, iCalendar)
// and the container family (FormatsContainers.cpp: PDF, ODF, OOXML, EPUB, mail, mbox, gzip).
// Threads: any; the tables are constant.
#pragma once

#include <vector>

#include "formats/FormatDocument.h"

struct KsFormatEntry {
  KsFormat format;
  KsFormatReader reader;
};

std::vector<KsFormatEntry> KsTextFormatReaders();
std::vector<KsFormatEntry> KsContainerFormatReaders();
