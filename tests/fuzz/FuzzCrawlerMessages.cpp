// libFuzzer target: the readers of the messages between the indexer and the crawler on any
// bytes, as the document of one message: every child of the root, and the root itself, is
// read as a command and as a result. What reads must go over the wire as the sender writes
// it (commands built as elements, results through the crawler's result document) and read
// back as the same message.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/HierarchicalException.h"
#include "foundation/CrawlerMessages.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace CM = CrawlerMessages;

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz: %s:\n%s\n", what, text.c_str());
  std::abort();
}

XMLTree Load(const std::string& text) {
  try {
    return XMLTree(XMLHelper::LoadString(text));
  } catch (const HierarchicalException& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    Fail("a message as sent does not read", text);
  }
}

// The text a command is sent as.
std::string SentCommand(const CM::CrawlerCommand& command) {
  return XMLHelper::SaveCompactText(CM::Build(command).get());
}

// The text a result is sent as, inside the crawler's result document.
std::string SentResult(const CM::CrawlerResult& result) {
  CM::ResultDocument document;
  document.Add(result);
  return document.Take();
}

// The one result of a result document.
mxml_node_t* OnlyResult(const XMLTree& document, const std::string& text) {
  mxml_node_t* child = XMLHelper::GetFirstChildElement(document.get());
  if (!child || XMLHelper::GetNextSiblingElement(child)) Fail("not one result sent", text);
  return child;
}

// The first sending may repair the text (characters XML cannot carry become U+FFFD);
// from then on a message must travel unchanged.
void TryCommand(mxml_node_t* element) {
  CM::CrawlerCommand command;
  try {
    command = CM::ReadCrawlerCommand(element);
  } catch (const HierarchicalException&) {
    return;
  }
  const std::string first = SentCommand(command);
  try {
    const std::string second = SentCommand(CM::ReadCrawlerCommand(Load(first).get()));
    if (second != first) Fail("a command reads back otherwise", first + "\n---\n" + second);
  } catch (const HierarchicalException& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    Fail("a command as sent is refused", first);
  }
}

void TryResult(mxml_node_t* element) {
  CM::CrawlerResult result;
  try {
    result = CM::ReadCrawlerResult(element);
  } catch (const HierarchicalException&) {
    return;
  }
  const std::string first = SentResult(result);
  try {
    const XMLTree received = Load(first);
    const std::string second = SentResult(CM::ReadCrawlerResult(OnlyResult(received, first)));
    if (second != first) Fail("a result reads back otherwise", first + "\n---\n" + second);
  } catch (const HierarchicalException& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    Fail("a result as sent is refused", first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XMLTree root;
  try {
    root.reset(XMLHelper::LoadString(std::string(reinterpret_cast<const char*>(data), size)));
  } catch (const HierarchicalException&) {
    return 0;
  }
  TryCommand(root.get());
  TryResult(root.get());
  for (mxml_node_t* child = XMLHelper::GetFirstChildElement(root.get()); child;
       child = XMLHelper::GetNextSiblingElement(child)) {
    TryCommand(child);
    TryResult(child);
  }
  return 0;
}
