// The readers of the container family, one per format, as FormatsContainers.cpp registers
// them (each a KsFormatReader: bytes are the whole file, name its name).
// Threads: any; each call works on its own document.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "formats/FormatDocument.h"

void KsReadPDF(std::string_view bytes, const std::string& name, KsExtractedDocument& document);
void KsReadODF(std::string_view bytes, const std::string& name, KsExtractedDocument& document);
void KsReadOOXML(std::string_view bytes, const std::string& name, KsExtractedDocument& document);
void KsReadEPUB(std::string_view bytes, const std::string& name, KsExtractedDocument& document);
void KsReadMail(std::string_view bytes, const std::string& name, KsExtractedDocument& document);
void KsReadMbox(std::string_view bytes, const std::string& name, KsExtractedDocument& document);
void KsReadGzip(std::string_view bytes, const std::string& name, KsExtractedDocument& document);

// How a gzip reader picks the inner file's format from its name and first bytes
// (KsFormatOfFile for the registered reader).
using KsInnerFormatChooser = std::function<KsFormat(const std::string&, std::string_view)>;
// KsReadGzip with the inner format chosen by chooser.
void KsReadGzipWith(std::string_view bytes, const std::string& name, KsExtractedDocument& document,
                    const KsInnerFormatChooser& chooser);
