/*
 * Builds, searches, copies, rearranges and frees Mini-XML node trees, and turns an element's
 * content into one string and back. Bad arguments and failed allocations leave as exceptions
 * through Throw, while a search that finds nothing returns null. No state is kept outside the
 * nodes, so ownership follows the links: a node with a parent is freed along with that parent, and
 * a standalone node belongs to the caller. DetachElement and AdoptElement move a node between
 * these two states.
 */
#include <mxml.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/Text.h"
#include "runtime/TextConversion.h"
#include "xml/XMLHelper.h"
#include "xml/XMLInternal.h"

namespace XMLHelper {

namespace Internal {

void Throw(int32_t what, int32_t when, int32_t error, std::string name) {
  throw HierarchicalException(kErrorClass, what, when, error, std::move(name));
}

// Passes the node through, so that a creating call can be wrapped in place and its result used at
// once.
mxml_node_t* Allocated(mxml_node_t* node, int32_t when) {
  if (!node) Throw(kOutOfMemory, when, 0, "the XML library could not allocate memory");
  return node;
}

// Goes by the first character of the name, so names such as ?xml or !-- count as markup. Null and
// text nodes are neither markup nor plain, which is why this is not the negation of
// IsPlainElement.
bool IsMarkupElement(mxml_node_t* node) {
  if (!node || mxmlGetType(node) != MXML_ELEMENT) return false;
  const char* name = mxmlGetElement(node);
  return name && (name[0] == '!' || name[0] == '?');
}

bool IsPlainElement(mxml_node_t* node) {
  if (!node || mxmlGetType(node) != MXML_ELEMENT) return false;
  const char* name = mxmlGetElement(node);
  return name && name[0] != '!' && name[0] != '?';
}

namespace {

// Adds what this one node contributes and never descends. An ordinary element gives nothing,
// because mxmlGetCDATA returns null for it, and number nodes give nothing either.
void AppendOwnText(mxml_node_t* node, std::string& text) {
  switch (mxmlGetType(node)) {
    case MXML_OPAQUE:
      if (const char* opaque = mxmlGetOpaque(node)) text += opaque;
      break;
    // Such text is held word by word, with the gap before a word kept as a flag. The words a and
    // b, with the flag set on b, come out as "a b".
    case MXML_TEXT: {
      int whitespace = 0;
      if (const char* word = mxmlGetText(node, &whitespace)) {
        if (whitespace) text += ' ';
        text += word;
      }
      break;
    }
    case MXML_ELEMENT:
      if (const char* cdata = mxmlGetCDATA(node)) text += cdata;
      break;
    default:
      break;
  }
}

// Needs a non-null pointer; an empty string counts as blank.
bool IsBlank(const char* text) {
  for (; *text; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
  }
  return true;
}

// Missing text counts as blank, but a node of another kind does not, so CleanupWhiteSpace never
// drops a number.
bool IsBlankText(mxml_node_t* node) {
  switch (mxmlGetType(node)) {
    case MXML_OPAQUE: {
      const char* opaque = mxmlGetOpaque(node);
      return !opaque || IsBlank(opaque);
    }
    case MXML_TEXT: {
      int whitespace = 0;
      const char* word = mxmlGetText(node, &whitespace);
      return !word || IsBlank(word);
    }
    default:
      return false;
  }
}

// An element child other than CDATA (which is text in disguise).
bool HasElementChild(mxml_node_t* node) {
  for (mxml_node_t* child = mxmlGetFirstChild(node); child; child = mxmlGetNextSibling(child)) {
    if (mxmlGetType(child) == MXML_ELEMENT && !mxmlGetCDATA(child)) return true;
  }
  return false;
}

void RequireElement(mxml_node_t* node, const char* what) {
  if (!node) Internal::Throw(kBadArgument, kWhenTree, 0, std::string("no XML node given ") + what);
  if (mxmlGetType(node) != MXML_ELEMENT) {
    Internal::Throw(kBadArgument, kWhenTree, 0,
                    std::string("the XML node given ") + what + " is text, not an element");
  }
}

void RequireName(const char* name) {
  if (!name || !*name) Internal::Throw(kBadArgument, kWhenTree, 0, "an XML element needs a name");
}

// mxmlDelete unlinks a node before freeing it, so the first child is asked for afresh until none
// is left. The element's attributes stay.
void RemoveChildren(mxml_node_t* element) {
  while (mxmlGetFirstChild(element)) mxmlDelete(mxmlGetFirstChild(element));
}

// Lets DuplicateTree release a half-built copy when CopyNode throws.
struct TreeDeleter {
  void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using OwnedTree = std::unique_ptr<mxml_node_t, TreeDeleter>;

// A copy of node alone, without children, appended to parent (standalone for null).
mxml_node_t* CopyNode(mxml_node_t* node, mxml_node_t* parent) {
  switch (mxmlGetType(node)) {
    case MXML_ELEMENT: {
      mxml_node_t* copy = Allocated(mxmlNewElement(parent, mxmlGetElement(node)), kWhenTree);
      const int count = mxmlElementGetAttrCount(node);
      for (int i = 0; i < count; ++i) {
        const char* name = nullptr;
        const char* value = mxmlElementGetAttrByIndex(node, i, &name);
        if (name) mxmlElementSetAttr(copy, name, value);
      }
      return copy;
    }
    case MXML_OPAQUE: {
      const char* opaque = mxmlGetOpaque(node);
      return Allocated(mxmlNewOpaque(parent, opaque ? opaque : ""), kWhenTree);
    }
    case MXML_TEXT: {
      int whitespace = 0;
      const char* word = mxmlGetText(node, &whitespace);
      return Allocated(mxmlNewText(parent, whitespace, word ? word : ""), kWhenTree);
    }
    case MXML_INTEGER:
      return Allocated(mxmlNewInteger(parent, mxmlGetInteger(node)), kWhenTree);
    case MXML_REAL:
      return Allocated(mxmlNewReal(parent, mxmlGetReal(node)), kWhenTree);
    default:
      // Throw does not return, so this path needs no result. The node's kind travels as the error
      // number.
      Throw(kBadArgument, kWhenTree, int32_t(mxmlGetType(node)),
            "an XML tree holds a node of a kind that cannot be copied");
  }
}

}  // namespace

// For an element, joins the text of direct children only: the text a, a child element holding x,
// and the text c give "ac". A text node gives its own text.
std::string NodeText(mxml_node_t* node) {
  std::string text;
  if (!node) return text;
  if (mxmlGetType(node) != MXML_ELEMENT) {
    AppendOwnText(node, text);
    return text;
  }
  for (mxml_node_t* child = mxmlGetFirstChild(node); child; child = mxmlGetNextSibling(child)) {
    AppendOwnText(child, text);
  }
  return text;
}

// Replaces everything below the element, nested elements included, but not its attributes. Empty
// text leaves no child at all, which NodeText reads back as an empty string.
void SetNodeText(mxml_node_t* element, const std::string& text) {
  RequireElement(element, "for a value");
  RemoveChildren(element);
  if (!text.empty()) Allocated(mxmlNewOpaque(element, XMLSafeText(text).c_str()), kWhenTree);
}

std::string XMLSafeText(const std::string& text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  // Repair comes first, so that the loop below meets whole sequences when it looks two bytes past
  // 0xEF.
  const std::string repaired = KsIsValidUTF8(text) ? text : KsRepairUTF8(text);
  std::string safe;
  // Only a starting size: a replaced control byte grows from one byte to three.
  safe.reserve(repaired.size());
  for (size_t i = 0; i < repaired.size(); ++i) {
    const auto byte = static_cast<unsigned char>(repaired[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      safe += kReplacement;
    } else if (byte == 0xEF && i + 2 < repaired.size() && repaired[i + 1] == '\xBF' &&
               (repaired[i + 2] == '\xBE' || repaired[i + 2] == '\xBF')) {
      // U+FFFE and U+FFFF are outside XML's character range.
      safe += kReplacement;
      // Skips the two continuation bytes; the loop's own increment passes the 0xEF.
      i += 2;
    } else {
      safe += char(byte);
    }
  }
  return safe;
}

std::string Printable(std::string_view text) {
  // What a peer sent in place of a frame may be anything, binary included: every byte
  // outside printable ASCII is shown by its number, and a line's worth is enough.
  return KsLogSafe(text, {.escapeNonASCII = true, .maxShown = 60});
}

}  // namespace Internal

using namespace Internal;

// A null parent gives a standalone element that the caller must free or hand on. Existing children
// of the same name are not looked for, so repeated calls add twins.
mxml_node_t* AddElement(mxml_node_t* parent, const char* name) {
  RequireName(name);
  if (parent) RequireElement(parent, "as parent");
  return Allocated(mxmlNewElement(parent ? parent : MXML_NO_PARENT, name), kWhenTree);
}

// Looks at direct children only and gives the first match. A null parent or name is an ordinary
// miss, which SetElement and Delete rely on.
mxml_node_t* GetElement(mxml_node_t* parent, const char* name) {
  if (!parent || !name) return nullptr;
  for (mxml_node_t* child = mxmlGetFirstChild(parent); child; child = mxmlGetNextSibling(child)) {
    if (mxmlGetType(child) == MXML_ELEMENT && std::strcmp(mxmlGetElement(child), name) == 0) {
      return child;
    }
  }
  return nullptr;
}

// An element already there is emptied but keeps its attributes and its place among its siblings.
mxml_node_t* SetElement(mxml_node_t* parent, const char* name) {
  mxml_node_t* element = GetElement(parent, name);
  if (!element) return AddElement(parent, name);
  RemoveChildren(element);
  return element;
}

// Continues where GetElement stopped: calling this until it returns null visits the remaining
// children of that name, whatever stands between them.
mxml_node_t* GetNextTwinElement(mxml_node_t* element) {
  if (!element || mxmlGetType(element) != MXML_ELEMENT) return nullptr;
  const char* name = mxmlGetElement(element);
  for (mxml_node_t* next = mxmlGetNextSibling(element); next; next = mxmlGetNextSibling(next)) {
    if (mxmlGetType(next) == MXML_ELEMENT && std::strcmp(mxmlGetElement(next), name) == 0) {
      return next;
    }
  }
  return nullptr;
}

// Removes the first match only; later twins stay. Pointers into the removed subtree are dead
// afterwards.
bool Delete(mxml_node_t* parent, const char* name) {
  mxml_node_t* element = GetElement(parent, name);
  if (!element) return false;
  mxmlDelete(element);
  return true;
}

mxml_node_t* GetFirstChildElement(mxml_node_t* node) {
  if (!node) return nullptr;
  mxml_node_t* child = mxmlGetFirstChild(node);
  while (child && !IsPlainElement(child)) child = mxmlGetNextSibling(child);
  return child;
}

// May start from a text node too, since only the nodes after it are tested.
mxml_node_t* GetNextSiblingElement(mxml_node_t* node) {
  if (!node) return nullptr;
  mxml_node_t* next = mxmlGetNextSibling(node);
  while (next && !IsPlainElement(next)) next = mxmlGetNextSibling(next);
  return next;
}

// The view points into the node's own name, so it must not outlive the node.
std::string_view GetElementName(mxml_node_t* node) {
  if (!node || mxmlGetType(node) != MXML_ELEMENT) return {};
  const char* name = mxmlGetElement(node);
  return name ? std::string_view(name) : std::string_view();
}

mxml_node_t* DuplicateTree(mxml_node_t* node) {
  if (!node) Throw(kBadArgument, kWhenTree, 0, "no XML tree given to copy");
  // Iterative, so that a deeply nested document from a peer cannot exhaust the stack.
  OwnedTree copy(CopyNode(node, nullptr));
  // An entry is a node that has been copied while its children have not. One entry copies a whole
  // child list in order, so taking entries from the back does not disturb the order of siblings.
  std::vector<std::pair<mxml_node_t*, mxml_node_t*>> pending;  // (original, its copy)
  if (mxmlGetFirstChild(node)) pending.emplace_back(node, copy.get());
  while (!pending.empty()) {
    auto [original, target] = pending.back();
    pending.pop_back();
    for (mxml_node_t* child = mxmlGetFirstChild(original); child;
         child = mxmlGetNextSibling(child)) {
      // The copy hangs on target at once, so a later exception frees it together with the root
      // copy.
      mxml_node_t* childCopy = CopyNode(child, target);
      if (mxmlGetFirstChild(child)) pending.emplace_back(child, childCopy);
    }
  }
  return copy.release();
}

void FreeTree(mxml_node_t* node) {
  if (node) mxmlDelete(node);
}

// Unlinks the node with its subtree and frees nothing, so the caller must then free it or pass it
// to AdoptElement.
mxml_node_t* DetachElement(mxml_node_t* node) {
  if (node) mxmlRemove(node);
  return node;
}

// On success the child belongs to parent's tree and must no longer be freed on its own. The checks
// run before anything is linked, so after one of these exceptions the child is where it was.
void AdoptElement(mxml_node_t* parent, mxml_node_t* child) {
  RequireElement(parent, "as parent");
  if (!child) Throw(kBadArgument, kWhenTree, 0, "no XML node given to add");
  // Starts at parent itself, so adding a node to itself is refused as well as adding it below a
  // descendant; either would close a loop.
  for (mxml_node_t* up = parent; up; up = mxmlGetParent(up)) {
    if (up == child) {
      Throw(kBadArgument, kWhenTree, 0, "an XML element cannot be added under itself");
    }
  }
  mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, child);
}

// Drops blank text only where it stands beside elements. Blank text that is an element's sole
// content is its value and stays.
void CleanupWhiteSpace(mxml_node_t* node) {
  if (!node || mxmlGetType(node) != MXML_ELEMENT) return;
  std::vector<mxml_node_t*> pending{node};
  while (!pending.empty()) {
    mxml_node_t* element = pending.back();
    pending.pop_back();
    // CDATA does not count as an element here, so blanks around it are kept as part of the text.
    const bool holdsElements = HasElementChild(element);
    mxml_node_t* child = mxmlGetFirstChild(element);
    while (child) {
      // Read now, because the child may be freed below.
      mxml_node_t* next = mxmlGetNextSibling(child);
      if (mxmlGetType(child) == MXML_ELEMENT) {
        if (mxmlGetFirstChild(child)) pending.push_back(child);
      } else if (holdsElements && IsBlankText(child)) {
        mxmlDelete(child);
      }
      child = next;
    }
  }
}

}  // namespace XMLHelper
