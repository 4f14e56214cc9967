// The container family of formats: PDF, OpenDocument, Office Open XML, EPUB, mail and
// mbox, and gzip around a file of another format.
// Threads: any; each call works on its own document.
#include <vector>

#include "formats/FormatDocument.h"
#include "formats/FormatRegistry.h"

std::vector<KsFormatEntry> KsContainerFormatReaders() { return {}; }
