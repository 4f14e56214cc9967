// libFuzzer target: the reader of index settings on any bytes, as the document (a Config
// or an administrator's settings request) whose "IndexSettings" child it reads. Settings
// that were read, written and read again must write the same.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzFiles.h"
#include "base/HierarchicalException.h"
#include "indexer/IndexSettingsXML.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

// The settings as the Config file holds them, under a root of their own.
std::string Written(const IndexSettings& settings) {
  XMLTree root(XMLHelper::AddElement(nullptr, "Config"));
  XMLHelper::AdoptElement(root.get(), IndexSettingsXML::ExportSettings(settings, true).release());
  return XMLHelper::SaveCompactText(root.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KsFuzzFolder();  // the home folder that "~" paths stand for
  XMLTree root;
  try {
    root.reset(XMLHelper::LoadString(std::string(reinterpret_cast<const char*>(data), size)));
  } catch (const HierarchicalException&) {
    return 0;
  }
  IndexSettings settings;
  IndexSettingsXML::ImportSettings(root.get(), settings);
  const std::string first = Written(settings);

  const XMLTree again(XMLHelper::LoadString(first));
  IndexSettings reread;
  IndexSettingsXML::ImportSettings(again.get(), reread);
  const std::string second = Written(reread);
  if (second != first) {
    std::fprintf(stderr, "fuzz: settings read back otherwise:\n%s\n---\n%s\n", first.c_str(),
                 second.c_str());
    std::abort();
  }
  return 0;
}
