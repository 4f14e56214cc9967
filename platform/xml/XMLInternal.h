// Helpers shared by the xml/*.cpp files; not for use outside platform/xml/.
// Threads: any; the same rules as XMLHelper.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

typedef struct _mxml_node_s mxml_node_t;

namespace XMLHelper::Internal {

[[noreturn]] void Throw(int32_t what, int32_t when, int32_t error, std::string name);

// Fails with kOutOfMemory when Mini-XML returned null from an allocating call.
mxml_node_t* Allocated(mxml_node_t* node, int32_t when);

// An element that is a comment, a processing instruction, a declaration or CDATA: Mini-XML
// keeps them as elements whose names start with '!' or '?'.
bool IsMarkupElement(mxml_node_t* node);
// An ordinary element (not one of the above).
bool IsPlainElement(mxml_node_t* node);

// The value text of an element: its own text, CDATA included; for a text node, its text.
std::string NodeText(mxml_node_t* node);
// Replaces all content of element by text (nothing for an empty text), made XML-safe.
void SetNodeText(mxml_node_t* element, const std::string& text);
// The text with ill-formed UTF-8 repaired and characters XML 1.0 cannot carry replaced
// by U+FFFD.
std::string XMLSafeText(const std::string& text);

// The tree's text without added white space, as it travels in messages.
std::string SaveCompactString(mxml_node_t* node);
// LoadString with the source named in error texts ("the XML file /etc/x", ...).
mxml_node_t* LoadText(const std::string& text, const std::string& source, int32_t when);

// A line received from a peer, shortened and with control bytes escaped, for error texts.
std::string Printable(std::string_view text);

}  // namespace XMLHelper::Internal
