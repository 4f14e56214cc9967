// What the programs an indexer launches (the crawler, the extractors) share on their side of
// the link: the port in the result file, the bounded wait for the indexer's connection, the
// answer to its greeting, and the lines of the parameters file.
//
// Threads: free functions; each uses the connection and the log it is given from the
// calling thread (KsAcceptIndexer also from a short-lived watch thread of its own).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xml/XMLTreeHolder.h"

class CLogFile;
class CSSLConnection;

// Writes port into the result file as two bytes in this machine's order, in one write at
// offset 0, so that an indexer that sees two bytes can connect. Throws the file services'
// "file" exception.
void KsWritePortFile(const std::string& path, uint16_t port);

// Waits at most seconds for one peer on listener and returns it (the caller's); null when
// none came in time or the wait failed, which is logged. The listener is left open.
CSSLConnection* KsAcceptIndexer(CSSLConnection& listener, int seconds, CLogFile& log);

// The start of the link: listens on the loopback (on port, or any port when 0), writes the
// port into the result file, waits at most seconds for the indexer, then closes listener so
// that later peers are refused: one indexer a program. The indexer's connection, or null
// when none came (logged). A listener that cannot start, or a result file that cannot be
// written, is logged and thrown.
std::unique_ptr<CSSLConnection> KsConnectIndexer(CSSLConnection& listener,
                                                 const std::string& resultPath, uint16_t port,
                                                 int seconds, CLogFile& log);

// Reads the greeting line (trailing spaces ignored) within timeoutSeconds and, when it is
// greeting, answers with the answer line and the version line in one write. False,
// logged, when the peer sent anything else, nothing in time, or left; the connection is
// then closed.
bool KsAnswerIndexerGreeting(CSSLConnection& connection, int timeoutSeconds, const char* greeting,
                             const char* answer, const char* version, CLogFile& log);

// One message from the indexer after the greeting: its root, or (root null) why the
// message that came does not read.
struct KsIndexerMessage {
  XMLTree root;
  std::string refusal;
};

// Waits without limit for the next message, giving its document documentSeconds once the
// header line is in. Lines that are not a message header are skipped (logged). Nothing once
// the connection has ended, which is logged unless the peer closed it or it was closed here.
std::optional<KsIndexerMessage> KsReadIndexerMessage(CSSLConnection& connection,
                                                     int documentSeconds, CLogFile& log);

// The lines of a parameters file, each ended by a line feed but the last, which may lack
// it; nothing after the last line feed adds no line.
std::vector<std::string> KsSplitParameterLines(const std::string& text);
