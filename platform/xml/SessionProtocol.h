// SessionProtocol: the connection-level requests that every protocol over the XML message
// framing (XMLHelper's "Messages over a connection") shares: compression of the messages
// and the switch to TLS. The daemon's and the indexer's protocol headers take these words
// from here, so that a client speaks them alike to both.
//
// Threads: constants, any thread.
#pragma once

namespace SessionProtocol {

// <EnableCompression><Method>zstd</Method></EnableCompression>: the messages the server
// sends from then on are compressed with that method; an unknown method changes nothing.
inline constexpr char enableCompression[] = "EnableCompression";
inline constexpr char compressionMethod[] = "Method";
inline constexpr char methodBzip2[] = "bzip2";
inline constexpr char methodZstd[] = "zstd";
inline constexpr char methodLzma2[] = "lzma2";

// <StartTLS/>, answered by the root <StartingTLS> (false when the server has no TLS
// material); the TLS handshake follows a true answer at once.
inline constexpr char startTLS[] = "StartTLS";
inline constexpr char startingTLS[] = "StartingTLS";

}  // namespace SessionProtocol
