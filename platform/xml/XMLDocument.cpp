#include <mxml.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"
#include "xml/XMLInternal.h"

namespace XMLHelper {

using namespace Internal;

namespace {

struct TreeDeleter {
  void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using OwnedTree = std::unique_ptr<mxml_node_t, TreeDeleter>;

struct MallocDeleter {
  void operator()(char* text) const { std::free(text); }
};

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// ---- Mini-XML's error reports ----
//
// Mini-XML keeps its error callback per thread and reports some faults (a bad control
// character, for one) without failing the load, so every load notes the first report.

thread_local bool tErrorReported = false;
thread_local char tErrorText[256];

void RecordError(const char* message) {
  if (tErrorReported) return;
  tErrorReported = true;
  std::snprintf(tErrorText, sizeof tErrorText, "%s", message ? message : "unknown fault");
}

void StartErrorCapture() {
  mxmlSetErrorCallback(RecordError);
  tErrorReported = false;
  tErrorText[0] = '\0';
}

// ---- Layout of saved text ----

constexpr int kMaxIndentDepth = 40;
constexpr char kIndent[] =
    "                                                                                ";
static_assert(sizeof kIndent - 1 == 2 * kMaxIndentDepth);

const char* Indent(int depth) {
  depth = std::clamp(depth, 0, kMaxIndentDepth);
  return kIndent + (2 * kMaxIndentDepth - 2 * depth);
}

struct Layout {
  bool childrenOnOwnLines = false;
  int depth = 0;  // ordinary elements above, within the saved tree
};

// The elements with children of the tree being saved, computed once per save so that the
// callback stays constant-time per node even for elements with very many children.
struct SaveLayout {
  mxml_node_t* root = nullptr;
  std::unordered_map<mxml_node_t*, Layout> inner;
};

thread_local const SaveLayout* tLayout = nullptr;

// Only an element whose children are all elements gets line breaks and indentation:
// white space added next to text would change the text.
bool ChildrenOnOwnLines(mxml_node_t* element) {
  if (!IsPlainElement(element) || !mxmlGetFirstChild(element)) return false;
  for (mxml_node_t* child = mxmlGetFirstChild(element); child; child = mxmlGetNextSibling(child)) {
    if (mxmlGetType(child) != MXML_ELEMENT || mxmlGetCDATA(child)) return false;
  }
  return true;
}

SaveLayout BuildLayout(mxml_node_t* root) {
  struct Pending {
    mxml_node_t* element;
    int depth;
    bool inText;  // under an element that holds text next to elements: no layout at all
  };
  SaveLayout layout;
  layout.root = root;
  std::vector<Pending> pending{{root, 0, false}};
  while (!pending.empty()) {
    const Pending item = pending.back();
    pending.pop_back();
    const bool ownLines = !item.inText && ChildrenOnOwnLines(item.element);
    layout.inner[item.element] = {ownLines, item.depth};
    const int childDepth = IsPlainElement(item.element) ? item.depth + 1 : item.depth;
    const bool childrenInText = item.inText || (IsPlainElement(item.element) && !ownLines);
    for (mxml_node_t* child = mxmlGetFirstChild(item.element); child;
         child = mxmlGetNextSibling(child)) {
      if (mxmlGetType(child) == MXML_ELEMENT && mxmlGetFirstChild(child)) {
        pending.push_back({child, childDepth, childrenInText});
      }
    }
  }
  return layout;
}

// Outside a save there is no layout: the callback then adds no indentation.
Layout LayoutOf(mxml_node_t* element) {
  if (!tLayout) return {};
  const auto found = tLayout->inner.find(element);
  return found == tLayout->inner.end() ? Layout{} : found->second;
}

// The top of the saved text, or directly under a declaration: each such node on its line.
bool AtTopLevel(mxml_node_t* node) {
  mxml_node_t* parent = mxmlGetParent(node);
  return !parent || IsMarkupElement(parent) || (tLayout && node == tLayout->root);
}

const char* AfterClose(mxml_node_t* node) {
  if (AtTopLevel(node)) return "\n";
  return LayoutOf(mxmlGetParent(node)).childrenOnOwnLines ? "\n" : nullptr;
}

struct LayoutScope {
  explicit LayoutScope(const SaveLayout* layout) { tLayout = layout; }
  ~LayoutScope() { tLayout = nullptr; }
  LayoutScope(const LayoutScope&) = delete;
  LayoutScope& operator=(const LayoutScope&) = delete;
};

// Mini-XML's whitespace callback for SaveAllocString, driven by the layout computed for
// the save.
const char* XMLWhiteSpaceCallBack(mxml_node_t* node, int where) {
  if (!node || mxmlGetType(node) != MXML_ELEMENT) return nullptr;
  const bool hasChildren = mxmlGetFirstChild(node) != nullptr;
  switch (where) {
    case MXML_WS_BEFORE_OPEN:
      if (AtTopLevel(node)) return nullptr;
      {
        const Layout parent = LayoutOf(mxmlGetParent(node));
        return parent.childrenOnOwnLines ? Indent(parent.depth + 1) : nullptr;
      }
    case MXML_WS_AFTER_OPEN:
      // Mini-XML ends an element without children (and a comment) here.
      if (!hasChildren) return AfterClose(node);
      if (IsMarkupElement(node)) return "\n";  // a declaration holding the root
      return LayoutOf(node).childrenOnOwnLines ? "\n" : nullptr;
    case MXML_WS_BEFORE_CLOSE: {
      const Layout layout = LayoutOf(node);
      return layout.childrenOnOwnLines ? Indent(layout.depth) : nullptr;
    }
    case MXML_WS_AFTER_CLOSE:
      return AfterClose(node);
    default:
      return nullptr;
  }
}

std::string SaveWith(mxml_node_t* node, mxml_save_cb_t callback) {
  if (!node) Throw(kBadArgument, kWhenSave, 0, "no XML tree given to save");
  StartErrorCapture();
  // Wrapping would insert line breaks into long attribute lists; keep lines as built.
  mxmlSetWrapMargin(0);
  std::unique_ptr<char, MallocDeleter> text(mxmlSaveAllocString(node, callback));
  if (!text) Throw(kOutOfMemory, kWhenSave, 0, "the XML library could not save a tree");
  return std::string(text.get());
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsBlankNode(mxml_node_t* node) {
  const std::string text = NodeText(node);
  return std::all_of(text.begin(), text.end(), IsBlank);
}

[[noreturn]] void Malformed(const std::string& source, int32_t when, const std::string& why) {
  Throw(kMalformedDocument, when, 0, source + " " + why);
}

bool ReferencesAreValid(mxml_node_t* top) {
  for (mxml_node_t* node = top; node; node = mxmlWalkNext(node, top, MXML_DESCEND)) {
    if (mxmlGetType(node) == MXML_OPAQUE) {
      const char* opaque = mxmlGetOpaque(node);
      if (opaque && !KsIsValidUTF8(opaque)) return false;
    } else if (mxmlGetType(node) == MXML_ELEMENT) {
      const int count = mxmlElementGetAttrCount(node);
      for (int i = 0; i < count; ++i) {
        const char* name = nullptr;
        const char* value = mxmlElementGetAttrByIndex(node, i, &name);
        if (value && !KsIsValidUTF8(value)) return false;
      }
    }
  }
  return true;
}

// Mini-XML reads "<!name ...>" inside an element as a declaration node, decoding the
// references in it, and writes it back verbatim: "<a><!x &amp;></a>" would be saved as
// "<a><!x &></a>", which no reader takes. XML allows declarations only before the root;
// comments and CDATA sections, the other "<!" forms, are written as they were read.
bool HoldsDeclaration(mxml_node_t* root) {
  for (mxml_node_t* node = root; node; node = mxmlWalkNext(node, root, MXML_DESCEND)) {
    if (mxmlGetType(node) != MXML_ELEMENT) continue;
    const std::string_view name = mxmlGetElement(node) ? mxmlGetElement(node) : "";
    if (name.starts_with('!') && !name.starts_with("!--") && !name.starts_with("![CDATA[")) {
      return true;
    }
  }
  return false;
}

// Whether a name read as an element's or an attribute's can be written back as one: Mini-XML
// takes any run of characters up to a blank, "/" or ">" as a name and decodes the references
// in it, so "<a&gt;b/>" would be read as the element "a>b" and saved as text that reads as
// something else. XML names hold letters, digits and ".-_:" (and characters beyond ASCII),
// and do not start with a digit, "." or "-".
bool IsWritableName(std::string_view name) {
  // A reference decoded inside a name can also leave bytes that are no UTF-8.
  if (name.empty() || !KsIsValidUTF8(std::string(name))) return false;
  const auto first = static_cast<unsigned char>(name.front());
  if (std::isdigit(first) || first == '.' || first == '-') return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) || u == '.' || u == '-' || u == '_' || u == ':') continue;
    return false;
  }
  return true;
}

bool NamesAreWritable(mxml_node_t* root) {
  for (mxml_node_t* node = root; node; node = mxmlWalkNext(node, root, MXML_DESCEND)) {
    if (mxmlGetType(node) != MXML_ELEMENT) continue;
    const std::string_view name = mxmlGetElement(node) ? mxmlGetElement(node) : "";
    if (name.starts_with('!') || name.starts_with('?')) continue;  // comments, CDATA
    if (!IsWritableName(name)) return false;
    for (int i = 0; i < mxmlElementGetAttrCount(node); ++i) {
      const char* attribute = nullptr;
      mxmlElementGetAttrByIndex(node, i, &attribute);
      if (!attribute || !IsWritableName(attribute)) return false;
    }
  }
  return true;
}

}  // namespace

namespace Internal {

std::string SaveCompactString(mxml_node_t* node) { return SaveWith(node, MXML_NO_CALLBACK); }

mxml_node_t* LoadText(const std::string& text, const std::string& source, int32_t when) {
  const auto fail = [&](const std::string& why) { Malformed(source, when, why); };
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const size_t start = std::string_view(text).starts_with(kByteOrderMark) ? 3 : 0;
  const size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string::npos || last < start) fail("is empty");
  if (text.find('\0') != std::string::npos) fail("holds a NUL byte, which XML does not allow");
  if (!KsIsValidUTF8(text)) fail("is not valid UTF-8 text");
  // Mini-XML accepts a text cut off inside the last tag; a whole document ends with '>'.
  if (text[last] != '>') fail("ends in the middle of the XML document (is it cut off?)");

  StartErrorCapture();
  // Loading under a container of our own lets comments and the declaration sit beside
  // the root, and makes Mini-XML report elements left open at the end.
  OwnedTree container(Allocated(mxmlNewElement(MXML_NO_PARENT, "document"), when));
  mxml_node_t* loaded = mxmlLoadString(container.get(), text.c_str() + start, MXML_OPAQUE_CALLBACK);
  if (!loaded || tErrorReported) {
    fail(std::string("is not well-formed XML: ") + (tErrorReported ? tErrorText : "unknown fault"));
  }
  // The bytes were valid UTF-8, but a character reference such as "&#xD800;" can still
  // name a code point that UTF-8 cannot hold; such a document is not well-formed.
  if (text.find("&#") != std::string::npos && !ReferencesAreValid(container.get())) {
    fail("holds a character reference to a code point that XML does not allow");
  }
  mxml_node_t* root = nullptr;
  for (mxml_node_t* child = mxmlGetFirstChild(container.get()); child;
       child = mxmlGetNextSibling(child)) {
    if (IsPlainElement(child)) {
      if (root) fail("holds more than one root element");
      root = child;
    } else if (mxmlGetType(child) != MXML_ELEMENT && !IsBlankNode(child)) {
      fail("holds text outside its root element");
    }
  }
  if (!root) fail("holds no root element");
  if (HoldsDeclaration(root)) fail("holds a declaration inside its root element");
  if (!NamesAreWritable(root)) fail("holds an element or attribute name that XML does not allow");
  mxmlRemove(root);
  OwnedTree result(root);
  container.reset();
  CleanupWhiteSpace(root);
  return result.release();
}

}  // namespace Internal

mxml_node_t* NewXML(mxml_node_t* root) {
  if (!root) Throw(kBadArgument, kWhenTree, 0, "no root element given for an XML document");
  mxml_node_t* document = Allocated(
      mxmlNewElement(MXML_NO_PARENT, "?xml version=\"1.0\" encoding=\"UTF-8\"?"), kWhenTree);
  mxmlAdd(document, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, root);
  return document;
}

std::string SaveAllocString(mxml_node_t* node) {
  if (!node) Throw(kBadArgument, kWhenSave, 0, "no XML tree given to save");
  const SaveLayout layout = BuildLayout(node);
  LayoutScope scope(&layout);
  return SaveWith(node, XMLWhiteSpaceCallBack);
}

std::string SaveCompactText(mxml_node_t* node) { return SaveCompactString(node); }

mxml_node_t* LoadString(const std::string& text) {
  return LoadText(text, "the XML text", kWhenLoad);
}

mxml_node_t* LoadFile(const std::string& path) {
  const auto tooLarge = [&] {
    Throw(kTooLarge, kWhenFile, 0,
          "the XML file " + path + " is larger than the limit of " +
              std::to_string(kMaxDocumentLength >> 20) + " MiB");
  };
  if (KsFileSize(path) > kMaxDocumentLength) tooLarge();
  const std::string text = KsReadFile(path);
  if (text.size() > kMaxDocumentLength) tooLarge();  // it grew meanwhile
  return LoadText(text, "the XML file " + path, kWhenFile);
}

void SaveFile(const std::string& path, mxml_node_t* node, uint32_t mode) {
  KsWriteFileAtomic(path, SaveAllocString(node), mode);
}

mxml_node_t* RepairAndExtractRoot(mxml_node_t* tree, const char* name) {
  if (!tree) return nullptr;
  OwnedTree owned(tree);
  if (!name) Throw(kBadArgument, kWhenTree, 0, "no root element name given");
  mxml_node_t* root = IsPlainElement(tree) ? tree : GetFirstChildElement(tree);
  if (!root || std::strcmp(mxmlGetElement(root), name) != 0) return nullptr;
  if (root == tree) {
    owned.release();
  } else {
    mxmlRemove(root);
  }
  CleanupWhiteSpace(root);
  return root;
}

bool FReadLine(FILE* file, std::string& line) {
  line.clear();
  if (!file) Throw(kBadArgument, kWhenFile, 0, "no file given to read a line from");
  char* buffer = nullptr;
  size_t capacity = 0;
  errno = 0;
  const ssize_t count = ::getline(&buffer, &capacity, file);
  std::unique_ptr<char, MallocDeleter> owned(buffer);
  if (count < 0) {
    if (std::ferror(file)) {
      const int error = errno;
      Throw(kFileFailure, kWhenFile, error,
            "cannot read a line of a text file: " + ErrnoText(error));
    }
    return false;
  }
  size_t length = size_t(count);
  if (length > 0 && buffer[length - 1] == '\n') {
    --length;
    if (length > 0 && buffer[length - 1] == '\r') --length;
  }
  line.assign(buffer, length);
  return true;
}

bool FReadLine(FILE* file, std::u16string& line) {
  std::string utf8;
  const bool read = FReadLine(file, utf8);
  line = KsUTF8ToUTF16(utf8);
  return read;
}

}  // namespace XMLHelper
