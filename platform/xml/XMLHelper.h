// XMLHelper: XML trees (Mini-XML nodes behind an opaque type), typed values, document
// texts and files, and the framing of XML messages over a CSSLConnection.
//
// Threads: every function may run on any thread; a tree is used by one thread at a time.
// Ownership: a function that returns a standalone node (AddX with a null parent,
// DuplicateTree, LoadString, LoadFile, RepairAndExtractRoot, ReceiveXMLFromConnection,
// DetachElement) hands it to the caller, who frees it with FreeTree or gives it to a
// parent with AdoptElement; a node returned from inside a tree belongs to that tree.
// Failures throw HierarchicalException of class "XMLh" (numbers below) or pass the
// connection's "NetC" exception through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/HierarchicalException.h"
#include "xml/CDataCompressor.h"

// Mini-XML's node type; only xml/*.cpp sees its definition.
typedef struct _mxml_node_s mxml_node_t;

class CSSLConnection;

namespace XMLHelper {

// ---- Failures --------------------------------------------------------------------------

inline constexpr uint32_t kErrorClass = KsClassCode("XMLh");

// "what" of an XMLh level.
inline constexpr int32_t kMalformedDocument = 1;    // not well-formed XML, no root, bad UTF-8
inline constexpr int32_t kPeerLeft = 2;             // see ReceiveXMLFromConnection
inline constexpr int32_t kTooLarge = 3;             // over kMaxDocumentLength
inline constexpr int32_t kBadHeaderLine = 4;        // not a header, unknown method, bad lengths
inline constexpr int32_t kDecompressionFailed = 5;  // corrupt stream, wrong decoded length
inline constexpr int32_t kCompressionFailed = 6;    // the compression library failed
inline constexpr int32_t kFileFailure = 7;          // a line of a text file could not be read
inline constexpr int32_t kBadArgument = 8;          // null node, name or connection
inline constexpr int32_t kOutOfMemory = 9;          // Mini-XML could not allocate

// "when" of an XMLh level: the operation that failed.
inline constexpr int32_t kWhenLoad = 1;
inline constexpr int32_t kWhenReceive = 2;
inline constexpr int32_t kWhenSend = 3;
inline constexpr int32_t kWhenCompress = 4;
inline constexpr int32_t kWhenDecompress = 5;
inline constexpr int32_t kWhenFile = 6;
inline constexpr int32_t kWhenTree = 7;
inline constexpr int32_t kWhenSave = 8;

// ---- Limits ----------------------------------------------------------------------------

// The largest document a receiver accepts and a sender sends, both as transmitted and
// as decoded; it also bounds LoadFile.
inline constexpr size_t kMaxDocumentLength = size_t(64) << 20;
// The longest header line; pass it to ReadLine as maxLength.
inline constexpr int kMaxHeaderLineLength = 80;

// ---- Elements --------------------------------------------------------------------------

// A new element appended to parent; standalone (the caller's) for a null parent.
mxml_node_t* AddElement(mxml_node_t* parent, const char* name);
// The first child element of that name, or null (also for a null parent).
mxml_node_t* GetElement(mxml_node_t* parent, const char* name);
// The child of that name with all its content removed, appended when missing.
mxml_node_t* SetElement(mxml_node_t* parent, const char* name);
// The next sibling element with the same name, or null.
mxml_node_t* GetNextTwinElement(mxml_node_t* element);
// Frees the first child element of that name; false when there is none.
bool Delete(mxml_node_t* parent, const char* name);

// Walking: element children only (text, comments, CDATA and directives are skipped).
mxml_node_t* GetFirstChildElement(mxml_node_t* node);
mxml_node_t* GetNextSiblingElement(mxml_node_t* node);
// The element's name; empty for null or a node that is not an element. Valid while the
// node lives.
std::string_view GetElementName(mxml_node_t* node);

// A deep copy, standalone and the caller's.
mxml_node_t* DuplicateTree(mxml_node_t* node);
// Frees a node and everything under it, after taking it out of its parent; null is fine.
void FreeTree(mxml_node_t* node);
// Takes node out of its parent; it becomes standalone and the caller's.
mxml_node_t* DetachElement(mxml_node_t* node);
// Appends child (standalone, or taken from its old parent) as parent's last child; the
// parent owns it from then on.
void AdoptElement(mxml_node_t* parent, mxml_node_t* child);
// Drops whitespace-only text between elements, in the whole subtree. The only text of
// an element without element children is a value and is kept, blank or not.
void CleanupWhiteSpace(mxml_node_t* node);

// ---- Typed values ----------------------------------------------------------------------
//
// A value is the text of an element <name>text</name>; an empty value is an element
// without content. Text forms: Int, UInt, Int64 decimal; Float the shortest decimal that
// reads back to the same double ("nan", "inf", "-inf" included); Bool "true"/"false";
// Data Base64; DateTime ISO 8601 UTC "YYYY-MM-DDTHH:MM:SSZ"; String16 as UTF-8.
// Reading trims surrounding white space for every family but String and String16, and
// also accepts: Bool "1"/"0"/"yes"/"no" (any case), DateTime a decimal count of seconds.
//
// AddX(parent, name, v)            appends <name>v</name>; standalone for a null parent.
// SetX(parent, name, v)            replaces the content of the first such child, or
//                                  appends it; a null name sets the node itself.
// GetX(parent, name, v)            true with v filled when the child exists and its text
//                                  reads as the type; false with v unchanged otherwise.
//                                  A null name reads the node itself.
// GetConditionalX(parent, name, v) as GetX, but an absent or unreadable value gives 0,
//                                  false or empty; returns what GetX returns.
// AddConditionalX(parent, name, v) AddX for a value other than 0, false or empty; null
//                                  otherwise (nothing is added).
// SetConditionalX(parent, name, v) SetX for such a value; otherwise removes the child
//                                  and returns null.
// AddX, AddConditionalX and SetConditionalX need a name (null throws kBadArgument).
//
// Text that is not valid UTF-8 is repaired, and characters that XML 1.0 cannot carry
// (control characters other than tab, LF and CR; U+FFFE, U+FFFF) become U+FFFD, so
// every document written here parses.

// Data values are bytes; DateTime values are seconds since 1970-01-01T00:00:00Z.
mxml_node_t* AddInt(mxml_node_t* parent, const char* name, int32_t value);
mxml_node_t* SetInt(mxml_node_t* parent, const char* name, int32_t value);
bool GetInt(mxml_node_t* parent, const char* name, int32_t& value);
bool GetConditionalInt(mxml_node_t* parent, const char* name, int32_t& value);
mxml_node_t* AddConditionalInt(mxml_node_t* parent, const char* name, int32_t value);
mxml_node_t* SetConditionalInt(mxml_node_t* parent, const char* name, int32_t value);

mxml_node_t* AddUInt(mxml_node_t* parent, const char* name, uint32_t value);
mxml_node_t* SetUInt(mxml_node_t* parent, const char* name, uint32_t value);
bool GetUInt(mxml_node_t* parent, const char* name, uint32_t& value);
bool GetConditionalUInt(mxml_node_t* parent, const char* name, uint32_t& value);
mxml_node_t* AddConditionalUInt(mxml_node_t* parent, const char* name, uint32_t value);
mxml_node_t* SetConditionalUInt(mxml_node_t* parent, const char* name, uint32_t value);

mxml_node_t* AddInt64(mxml_node_t* parent, const char* name, int64_t value);
mxml_node_t* SetInt64(mxml_node_t* parent, const char* name, int64_t value);
bool GetInt64(mxml_node_t* parent, const char* name, int64_t& value);
bool GetConditionalInt64(mxml_node_t* parent, const char* name, int64_t& value);
mxml_node_t* AddConditionalInt64(mxml_node_t* parent, const char* name, int64_t value);
mxml_node_t* SetConditionalInt64(mxml_node_t* parent, const char* name, int64_t value);

mxml_node_t* AddFloat(mxml_node_t* parent, const char* name, double value);
mxml_node_t* SetFloat(mxml_node_t* parent, const char* name, double value);
bool GetFloat(mxml_node_t* parent, const char* name, double& value);
bool GetConditionalFloat(mxml_node_t* parent, const char* name, double& value);
mxml_node_t* AddConditionalFloat(mxml_node_t* parent, const char* name, double value);
mxml_node_t* SetConditionalFloat(mxml_node_t* parent, const char* name, double value);

mxml_node_t* AddBool(mxml_node_t* parent, const char* name, bool value);
mxml_node_t* SetBool(mxml_node_t* parent, const char* name, bool value);
bool GetBool(mxml_node_t* parent, const char* name, bool& value);
bool GetConditionalBool(mxml_node_t* parent, const char* name, bool& value);
mxml_node_t* AddConditionalBool(mxml_node_t* parent, const char* name, bool value);
mxml_node_t* SetConditionalBool(mxml_node_t* parent, const char* name, bool value);

mxml_node_t* AddString(mxml_node_t* parent, const char* name, const std::string& value);
mxml_node_t* SetString(mxml_node_t* parent, const char* name, const std::string& value);
bool GetString(mxml_node_t* parent, const char* name, std::string& value);
bool GetConditionalString(mxml_node_t* parent, const char* name, std::string& value);
mxml_node_t* AddConditionalString(mxml_node_t* parent, const char* name, const std::string& value);
mxml_node_t* SetConditionalString(mxml_node_t* parent, const char* name, const std::string& value);

mxml_node_t* AddString16(mxml_node_t* parent, const char* name, const std::u16string& value);
mxml_node_t* SetString16(mxml_node_t* parent, const char* name, const std::u16string& value);
bool GetString16(mxml_node_t* parent, const char* name, std::u16string& value);
bool GetConditionalString16(mxml_node_t* parent, const char* name, std::u16string& value);
mxml_node_t* AddConditionalString16(mxml_node_t* parent, const char* name,
                                    const std::u16string& value);
mxml_node_t* SetConditionalString16(mxml_node_t* parent, const char* name,
                                    const std::u16string& value);

mxml_node_t* AddData(mxml_node_t* parent, const char* name, const std::string& value);
mxml_node_t* SetData(mxml_node_t* parent, const char* name, const std::string& value);
bool GetData(mxml_node_t* parent, const char* name, std::string& value);
bool GetConditionalData(mxml_node_t* parent, const char* name, std::string& value);
mxml_node_t* AddConditionalData(mxml_node_t* parent, const char* name, const std::string& value);
mxml_node_t* SetConditionalData(mxml_node_t* parent, const char* name, const std::string& value);

mxml_node_t* AddDateTime(mxml_node_t* parent, const char* name, int64_t value);
mxml_node_t* SetDateTime(mxml_node_t* parent, const char* name, int64_t value);
bool GetDateTime(mxml_node_t* parent, const char* name, int64_t& value);
bool GetConditionalDateTime(mxml_node_t* parent, const char* name, int64_t& value);
mxml_node_t* AddConditionalDateTime(mxml_node_t* parent, const char* name, int64_t value);
mxml_node_t* SetConditionalDateTime(mxml_node_t* parent, const char* name, int64_t value);

// ---- Message text written directly -----------------------------------------------------
//
// XMLTextWriter appends to a string the compact text (SaveCompactText) of the tree that
// AddElement and the AddX setters would build, byte for byte, without building it: for
// messages sent in large numbers, where the tree costs several times the text. The same
// text forms, the same repairs of unsafe text (ill-formed UTF-8, characters XML 1.0 cannot
// carry) and the same escapes ("&", "<", ">" and '"') as the tree, and the line feed that
// ends a top-level element. The writer only appends: the caller opens and closes elements
// in a well-formed order. A null name throws kBadArgument, as for the setters. Threads: one
// writer and its string on one thread.
class XMLTextWriter {
 public:
  explicit XMLTextWriter(std::string& text) : mText(text) {}

  void Open(const char* name);   // <name>
  void Close(const char* name);  // </name>
  void Empty(const char* name);  // an element without content, as AddElement leaves it

  // As AddX and AddConditionalX of the typed values above.
  void AddInt(const char* name, int32_t value);
  void AddConditionalInt(const char* name, int32_t value);
  void AddUInt(const char* name, uint32_t value);
  void AddConditionalUInt(const char* name, uint32_t value);
  void AddInt64(const char* name, int64_t value);
  void AddConditionalInt64(const char* name, int64_t value);
  void AddFloat(const char* name, double value);
  void AddConditionalFloat(const char* name, double value);
  void AddBool(const char* name, bool value);
  void AddConditionalBool(const char* name, bool value);
  void AddString(const char* name, const std::string& value);
  void AddConditionalString(const char* name, const std::string& value);
  void AddString16(const char* name, const std::u16string& value);
  void AddConditionalString16(const char* name, const std::u16string& value);
  void AddData(const char* name, const std::string& value);
  void AddConditionalData(const char* name, const std::string& value);
  void AddDateTime(const char* name, int64_t value);
  void AddConditionalDateTime(const char* name, int64_t value);

  // <name>text</name>, text made safe and escaped; an empty text gives Empty(name).
  void AddText(const char* name, std::string_view text);

 private:
  void AppendEscaped(std::string_view text);
  void AddPlain(const char* name, std::string_view text);  // text needs no escape
  void EndedElement();

  std::string& mText;
  int mDepth = 0;  // elements open
};

// ---- Documents, texts and files --------------------------------------------------------

// A document node holding the declaration <?xml version="1.0" encoding="UTF-8"?> with
// root (taken from its parent if it has one) under it; the caller owns the document.
mxml_node_t* NewXML(mxml_node_t* root);

// The text of node and its subtree (a document includes the declaration), laid out for
// people: one element per line, children indented by two spaces, an element holding text
// on one line, and no white space added inside an element that holds text next to
// elements. Ends with a line feed.
std::string SaveAllocString(mxml_node_t* node);
// The text of node and its subtree without added white space: the form a message carries
// (SendXMLToConnection sends this text of a tree).
std::string SaveCompactText(mxml_node_t* node);

// The root element of the document in text, standalone and the caller's; the
// declaration, comments and processing instructions around it are dropped, and
// whitespace between elements is removed (CleanupWhiteSpace). A text that is not one
// well-formed UTF-8 XML document throws kMalformedDocument.
mxml_node_t* LoadString(const std::string& text);

// LoadString on a file's content. A file larger than kMaxDocumentLength throws kTooLarge;
// a missing or unreadable file passes the file services' "file" exception through.
mxml_node_t* LoadFile(const std::string& path);
// Writes SaveAllocString(node) to path atomically (KsWriteFileAtomic: readers see the old
// or the new file whole) with exactly mode; failures throw the file services' "file"
// exception. Settings may hold secrets, hence owner-only by default.
void SaveFile(const std::string& path, mxml_node_t* node, uint32_t mode = 0600);

// Takes tree (a document from NewXML, a root under a declaration, or the root element
// itself) and returns its root element if it is named name, standalone, with whitespace
// between elements removed; everything else of the tree is freed. Null when the tree is
// null or has no root element of that name (the tree is freed then too).
mxml_node_t* RepairAndExtractRoot(mxml_node_t* tree, const char* name);

// The next line of a text file without its end ("\n" or "\r\n"); false at the end of
// the file (line is then empty). A last line without end is returned as a line. The
// 16-bit form reads UTF-8 and converts (ill-formed bytes become U+FFFD). A read error
// throws kFileFailure.
bool FReadLine(FILE* file, std::string& line);
bool FReadLine(FILE* file, std::u16string& line);

// ---- Messages over a connection --------------------------------------------------------
//
// A message is the header line "KSXML 1 <method> <length> <decodedLength>\n" followed by
// exactly <length> bytes: the document's UTF-8 text, compressed with <method> unless it
// is 0. docs/wire-format.md gives the details.

// True when line (without its end) has the form of a header line; the method and the
// lengths are checked by ReceiveXMLFromConnection.
bool IsXMLStreamHeaderLine(const std::string& line);

// Reads the document that headerLine (already read with ReadLine) announces, decodes and
// parses it, and returns its root element (the caller's, standalone, with whitespace
// between elements removed). The document is read in chunks of up to 1 MiB, each within
// seconds (0: no limit), so the time allowed is for progress, not for the whole message.
// compressor may be null for a one-off message. Throws kBadHeaderLine, kTooLarge (before
// reading or allocating anything), kDecompressionFailed or kMalformedDocument; a broken
// connection, including a peer that closed before the whole document arrived ("NetC" 4),
// passes the connection's "NetC" exception through unchanged. kPeerLeft is not raised
// here: callers treat "NetC" and kPeerLeft alike as the end of the connection.
// maxLength lowers the limit of both lengths for this message (a server does so for
// peers that have not proved who they are); it never raises it above kMaxDocumentLength.
// Whether failure ends a connection without a fault to report: the peer left, or the
// connection broke or timed out (a "NetC" level, or kPeerLeft).
bool IsEndOfConnection(const HierarchicalException& failure);

mxml_node_t* ReceiveXMLFromConnection(CSSLConnection* connection, int seconds,
                                      const std::string& headerLine, CDataCompressor* compressor,
                                      size_t maxLength = kMaxDocumentLength);

// Writes one message holding document, a compact text as XMLTextWriter or SaveCompactText
// give it, uncompressed (method 0), in one write waiting at most seconds. An empty document
// throws kBadArgument, one over kMaxDocumentLength kTooLarge, and nothing is sent; the text
// is not checked, so it must come from one of those two. Connection failures pass "NetC"
// through.
void SendXMLTextToConnection(CSSLConnection* connection, int seconds, std::string_view document);

// Writes one message holding root's compact text (or text, when it is not null), each
// write waiting at most seconds. A compressed form that is not smaller than the text is
// sent uncompressed (method 0). With release true the tree is freed and root nulled, also
// when sending fails. A document over kMaxDocumentLength throws kTooLarge and sends
// nothing; connection failures pass "NetC" through.
void SendXMLToConnection(CSSLConnection* connection, int seconds, CompressionMethod method,
                         CDataCompressor* compressor, bool release, mxml_node_t*& root,
                         const char* text);

}  // namespace XMLHelper
