// The container family of formats: PDF, OpenDocument, Office Open XML, EPUB, mail and
// mbox, and gzip around a file of another format (FormatContainer*.cpp).
// Threads: any; each call works on its own document.
#include <vector>

#include "formats/FormatContainerReaders.h"
#include "formats/FormatDocument.h"
#include "formats/FormatRegistry.h"

std::vector<KsFormatEntry> KsContainerFormatReaders() {
  return {{KsFormat::kPDF, KsReadPDF},     {KsFormat::kODF, KsReadODF},
          {KsFormat::kOOXML, KsReadOOXML}, {KsFormat::kEPUB, KsReadEPUB},
          {KsFormat::kMail, KsReadMail},   {KsFormat::kMbox, KsReadMbox},
          {KsFormat::kGzip, KsReadGzip}};
}
