// libFuzzer target: the XML document reader of messages and settings files on any bytes.
// A document that reads must write as text that reads back to the same tree: the compact
// text and the indented one of the settings files alike.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/HierarchicalException.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz: %s:\n%s\n", what, text.c_str());
  std::abort();
}

XMLTree Load(const std::string& text, const char* what) {
  try {
    return XMLTree(XMLHelper::LoadString(text));
  } catch (const HierarchicalException& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    Fail(what, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XMLTree root;
  try {
    root.reset(XMLHelper::LoadString(std::string(reinterpret_cast<const char*>(data), size)));
  } catch (const HierarchicalException&) {
    return 0;  // not a document: the reader's normal answer
  }
  const std::string compact = XMLHelper::SaveCompactText(root.get());
  const XMLTree fromCompact = Load(compact, "the compact text of a document does not read");
  if (XMLHelper::SaveCompactText(fromCompact.get()) != compact) {
    Fail("the compact text reads as another document", compact);
  }
  const std::string indented = XMLHelper::SaveAllocString(root.get());
  const XMLTree fromIndented = Load(indented, "the indented text of a document does not read");
  if (XMLHelper::SaveCompactText(fromIndented.get()) != compact) {
    Fail("the indented text reads as another document", indented);
  }
  const XMLTree copy(XMLHelper::DuplicateTree(root.get()));
  if (XMLHelper::SaveCompactText(copy.get()) != compact) Fail("a copy differs", compact);
  return 0;
}
