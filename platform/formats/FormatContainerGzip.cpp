// A gzip stream around a file of another format: inflated in memory, counted while it
// inflates and stopped at the limits' maxInflatedBytes whatever the stream claims, then
// read once more by its own format. One level only: a .gz inside a .gz is refused.
#include <zlib.h>

#include <cctype>

#include "formats/FormatContainerReaders.h"

namespace {

bool EndsWith(const std::string& name, const std::string& suffix) {
  if (name.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[name.size() - suffix.size() + i])) !=
        suffix[i]) {
      return false;
    }
  }
  return true;
}

// The inflated bytes; concatenated gzip members (as gzip writes when appending) are one file.
std::string Inflate(std::string_view bytes, uint64_t maxInflated) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  struct Ender {
    z_stream* s;
    ~Ender() { inflateEnd(s); }
  } ender{&stream};
  std::string out;
  char buffer[64 << 10];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  // Inputs beyond 4 GiB are fed in pieces of zlib's 32-bit counts.
  size_t left = bytes.size();
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      stream.avail_in = uInt(std::min<size_t>(left, size_t(1) << 30));
      left -= stream.avail_in;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    const int result = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = sizeof buffer - stream.avail_out;
    if (out.size() + produced > maxInflated) throw KsFormatError{"gzip inflates beyond the bound"};
    out.append(buffer, produced);
    if (result == Z_STREAM_END) {
      if (stream.avail_in == 0 && left == 0) return out;
      if (inflateReset(&stream) != Z_OK) throw KsFormatError{"damaged gzip stream"};
      continue;
    }
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) {
      throw KsFormatError{"truncated gzip stream"};
    }
    if (result != Z_OK && result != Z_BUF_ERROR) throw KsFormatError{"damaged gzip stream"};
  }
}

}  // namespace

void KsReadGzipWith(std::string_view bytes, const std::string& name, KsExtractedDocument& document,
                    const KsInnerFormatChooser& chooser) {
  if (document.containerDepth >= document.limits.maxContainerDepth) {
    throw KsFormatError{"nested container"};
  }
  // A .tgz is a tar archive, whose members we do not read.
  if (EndsWith(name, ".tgz")) return;
  const std::string inner = EndsWith(name, ".gz") ? name.substr(0, name.size() - 3) : name;
  const std::string text = Inflate(bytes, document.limits.maxInflatedBytes);
  const KsFormat format = chooser(inner, std::string_view(text).substr(0, 64 << 10));
  ++document.containerDepth;
  struct Restore {
    KsExtractedDocument& d;
    ~Restore() {
      --d.containerDepth;
      d.format = KsFormat::kGzip;
    }
  } restore{document};
  KsReadDocument(format, text, inner, document);
}

void KsReadGzip(std::string_view bytes, const std::string& name, KsExtractedDocument& document) {
  KsReadGzipWith(bytes, name, document, KsFormatOfFile);
}
