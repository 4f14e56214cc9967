// libFuzzer target: the readers of the messages between the indexer and an extractor on
// any bytes, as the document of one message, read as a command and as a result. What
// reads must be built, sent as text and read back as the same message.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/HierarchicalException.h"
#include "foundation/ExtractorMessages.h"
#include "xml/XMLHelper.h"
#include "xml/XMLTreeHolder.h"

namespace {

namespace EM = ExtractorMessages;

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz: %s:\n%s\n", what, text.c_str());
  std::abort();
}

// The message as the other side receives it.
XMLTree Sent(const XMLTree& built, std::string& text) {
  text = XMLHelper::SaveCompactText(built.get());
  try {
    return XMLTree(XMLHelper::LoadString(text));
  } catch (const HierarchicalException& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    Fail("a message as sent does not read", text);
  }
}

// The first sending may repair the text (characters XML cannot carry become U+FFFD);
// from then on a message must travel unchanged.
template <typename Record, typename Read, typename Build>
void RoundTrip(mxml_node_t* root, Read read, Build build) {
  Record record;
  try {
    record = read(root);
  } catch (const HierarchicalException&) {
    return;
  }
  std::string first;
  const XMLTree received = Sent(build(record), first);
  try {
    std::string second;
    (void)Sent(build(read(received.get())), second);
    if (second != first) {
      Fail("a message reads back otherwise", first + "\n--- sent again:\n" + second);
    }
  } catch (const HierarchicalException& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    Fail("a message as sent is refused", first);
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
  RoundTrip<EM::Extract>(root.get(), EM::ReadCommand, EM::BuildCommand);
  RoundTrip<EM::Result>(root.get(), EM::ReadResult, EM::BuildResult);
  return 0;
}
