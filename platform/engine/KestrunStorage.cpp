// Stored forms of the engine: sealed records, the stored texts, raw file copies (and
// StoreRawFile, ReadRawFile) and the sizes of the package. The layouts are described in
// KestrunImpl.h.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/UniqueFd.h"
#include "crypto/CIndexCipher.h"
#include "engine/KestrunImpl.h"
#include "runtime/CDateTime.h"
#include "runtime/FileServices.h"

using kestrun::PendingRawFile;
namespace when = kestrun::when;

namespace {

// One byte of format, one of flags, then the dictionary id at offset 2 and the content length at
// offset 6, four bytes each: 1 + 1 + 4 + 4 = 10. The fields part has no length of its own, it runs
// to the end of the record.
constexpr size_t kStoredHeaderBytes = 10;  // format, flags, dictionary id, content length
// The header stays outside the sealed payload, because the reader needs its flags to know whether
// there is anything to unseal.
constexpr size_t kRawHeaderBytes = 6;      // "KSRW", format, flags
constexpr uint8_t kRawFormat = 1;
// Larger stored parts do not come from this engine (fields are int32 code units).
constexpr unsigned long long kMaxPlainBytes = 1ull << 32;

// Most significant byte first, whatever the machine's own order: 258 becomes the bytes 00 00 01
// 02.
void PutUInt32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

// The caller has to make sure that four bytes are there from at on. The casts to uint8_t keep a
// byte of 0x80 or more from being sign-extended over the higher bytes.
uint32_t GetUInt32(const std::string& in, size_t at) {
  return (uint32_t(uint8_t(in[at])) << 24) | (uint32_t(uint8_t(in[at + 1])) << 16) |
         (uint32_t(uint8_t(in[at + 2])) << 8) | uint32_t(uint8_t(in[at + 3]));
}

// Low byte first on every machine, so U+20AC is stored as AC 20. Surrogates are written as the
// separate units they are.
void PutUTF16LE(std::string& out, const std::u16string& text) {
  for (char16_t unit : text) {
    out.push_back(char(unit & 0xff));
    out.push_back(char(unit >> 8));
  }
}

// Reads 2 * units bytes from at on without a bounds check; ReadStoredFields compares the length
// with what is left before it calls.
std::u16string GetUTF16LE(const std::string& in, size_t at, size_t units) {
  std::u16string text(units, u'\0');
  for (size_t i = 0; i < units; ++i) {
    text[i] = char16_t(uint8_t(in[at + 2 * i]) | (uint16_t(uint8_t(in[at + 2 * i + 1])) << 8));
  }
  return text;
}

// Five bytes that bind a sealed record to its kind and id: kind 'x' and id 5 give 'x' 00 00 00 05.
// Sealing and unsealing both build them here, so a change of this layout makes records sealed
// earlier unreadable.
std::string Context(char kind, int32_t id) {
  std::string context(1, kind);
  PutUInt32(context, uint32_t(id));
  return context;
}

// A used-up quota counts as a full disk, other errors as file errors. The error is passed by
// value, so building the message cannot change it through errno.
[[noreturn]] void ThrowWrite(int error, const std::string& path) {
  const bool full = error == ENOSPC || error == EDQUOT;
  Kestrun::Impl::Throw(full ? Kestrun::kKestDiskFull : Kestrun::kKestFileError, when::kRawFile,
                       error, "cannot write the raw copy " + path + ": " + std::strerror(error));
}

// A write may take fewer bytes than it was given, so the loop goes on from where the last one
// stopped. An interrupted call is repeated from the same place.
void WriteAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      ThrowWrite(errno, path);
    }
    done += size_t(n);
  }
}

// The sum of the file lengths below the folder, 0 if there is no such folder. If the walk itself
// fails, it ends there and the sum so far is returned.
int64_t FolderBytes(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  int64_t total = 0;
  if (!fs::is_directory(folder, error)) {
    return 0;
  }
  // Files may come and go while we count (a commit, an archive): skip what vanished.
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    // Separate from the walk's error, which the loop tests: a file that cannot be examined is left
    // out without ending the count.
    std::error_code e;
    if (it->is_regular_file(e)) {
      const auto size = it->file_size(e);
      if (!e) {
        total += int64_t(size);
      }
    }
  }
  return total;
}

// Only the text is lowered, so the suffix must be given in lower case: "A.PDF" ends with ".pdf",
// but nothing would end with ".PDF".
bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    // The cast is needed because tolower is undefined for negative values, which bytes above 0x7f
    // are where char is signed.
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- sealed records

std::string Kestrun::Impl::SealFor(char context, int32_t id, std::string_view plain) const {
  // Without a cipher the plain bytes are the stored form, so callers take the same path for both
  // kinds of index.
  if (!cipher) {
    return std::string(plain);
  }
  return cipher->Seal(plain, Context(context, id));
}

std::string Kestrun::Impl::UnsealFor(char context, int32_t id, std::string_view sealed) const {
  if (!cipher) {
    return std::string(sealed);
  }
  std::string plain;
  if (!cipher->Unseal(sealed, Context(context, id), plain)) {
    // The flag outlasts the exception: it stays set in the engine even if the caller swallows the
    // error. The cast is there because reading is const.
    const_cast<Impl*>(this)->sanityFlags |= kSanityRecordsUnreadable;
    Throw(kKestCorruptRecord, when::kStoredFields, id,
          std::string("a stored record of document ") + std::to_string(id) + " (kind " + context +
              ") does not authenticate: it was altered or damaged");
  }
  return plain;
}

std::string Kestrun::Impl::ReadDocData(const Xapian::Document& document, int32_t id) const {
  return DocDataOf(document.get_value(kestrun::kSlotDocData), id);
}

std::string Kestrun::Impl::DocDataOf(const std::string& stored, int32_t id) const {
  // An empty value stands for no doc data and is returned before the cipher sees it, as it is not
  // a sealed record.
  if (stored.empty()) {
    return stored;
  }
  std::string record = UnsealFor(kestrun::kContextDocData, id, stored);
  // The swap works in place on the unsealed copy, so it can change bytes but not the length, and
  // the stored record stays as it was.
  if (swapDocData && swapper != nullptr) {
    swapper->SwapDocData(self, record.data(), int64_t(record.size()));
  }
  return record;
}

// ---------------------------------------------------------------- stored texts

namespace {

// With a dictionary the level is ignored, since a ZSTD_CDict carries the level it was made with.
// The buffer has the worst-case size for the input and is cut to the real one afterwards.
std::string Compress(ZSTD_CCtx* cctx, const std::string& plain, int level,
                     const ZSTD_CDict* cdict) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const size_t n = cdict != nullptr ? ZSTD_compress_usingCDict(cctx, out.data(), out.size(),
                                                               plain.data(), plain.size(), cdict)
                                    : ZSTD_compressCCtx(cctx, out.data(), out.size(), plain.data(),
                                                        plain.size(), level);
  if (ZSTD_isError(n)) {
    Kestrun::Impl::Throw(Kestrun::kKestDatabaseError, when::kAdd, 0,
                         std::string("compressing stored texts failed: ") + ZSTD_getErrorName(n));
  }
  out.resize(n);
  return out;
}

}  // namespace

// Content and the other fields are compressed and sealed as two parts, so that ReadStoredFields
// can leave out the content without unsealing it. Compression comes first because sealed bytes
// hardly compress. The context cctx is used only if compress is set.
std::string Kestrun::Impl::EncodeStoredFields(int32_t id, const std::u16string* fields,
                                              bool compress, ZSTD_CCtx* cctx) const {
  uint8_t flags = compress ? kestrun::kStoredCompressed : 0;
  uint32_t dictionaryId = 0;
  std::string contentPart;
  if (storeContents) {
    flags |= kestrun::kStoredHasContent;
    std::string plain;
    PutUTF16LE(plain, fields[kFieldContent]);
    if (compress) {
      const ZSTD_CDict* cdict = contentCDict.get();
      if (cdict != nullptr) {
        // The id goes into the record, so the reader takes the dictionary this content was written
        // with and not whichever is current. Without a dictionary the flag stays off and the id is
        // 0.
        flags |= kestrun::kStoredContentDictionary;
        dictionaryId = contentDictionaryId;
      }
      plain = Compress(cctx, plain, contentLevel, cdict);
    }
    contentPart = SealFor(kestrun::kContextContent, id, plain);
  }
  std::string plain;
  // The part holds no field names: the reader must walk the same range in the same order. Lengths
  // count code units, so "ab" takes eight bytes, 00 00 00 02 61 00 62 00.
  for (int32_t i = 1; i < kFieldCount; ++i) {
    PutUInt32(plain, uint32_t(fields[i].size()));
    PutUTF16LE(plain, fields[i]);
  }
  if (compress) {
    plain = Compress(cctx, plain, documentLevel, nullptr);
  }
  const std::string fieldsPart = SealFor(kestrun::kContextFields, id, plain);

  std::string out;
  out.reserve(kStoredHeaderBytes + contentPart.size() + fieldsPart.size());
  out.push_back(char(kestrun::kStoredFormat));
  out.push_back(char(flags));
  PutUInt32(out, dictionaryId);
  PutUInt32(out, uint32_t(contentPart.size()));
  out += contentPart;
  out += fieldsPart;
  return out;
}

// Loads a dictionary from the index metadata at its first use and keeps it in ddicts, which owns
// what the returned pointer points to. The id of the document serves only for the error messages.
const ZSTD_DDict* Kestrun::Impl::DictionaryFor(uint32_t dictionaryId, int32_t id) const {
  auto found = ddicts.find(dictionaryId);
  if (found != ddicts.end()) {
    return found->second.get();
  }
  char hex[9];
  // Eight digits and the terminating zero fill the array. The padding is part of the metadata key:
  // id 255 is looked up as "000000ff".
  std::snprintf(hex, sizeof hex, "%08x", dictionaryId);
  const std::string sealed = Db().get_metadata(std::string(kestrun::meta::kDictionaryPrefix) + hex);
  if (sealed.empty()) {
    const_cast<Impl*>(this)->sanityFlags |= kSanityRecordsUnreadable;
    Throw(kKestCorruptRecord, when::kStoredFields, id,
          "the stored content of document " + std::to_string(id) + " needs dictionary " + hex +
              ", which the index does not hold");
  }
  // A dictionary belongs to no single document, so its own id takes the document's place in the
  // sealing context.
  const std::string bytes = UnsealFor(kestrun::kContextDictionary, int32_t(dictionaryId), sealed);
  // ZSTD_createDDict makes its own copy, so the unsealed bytes may go at the end of this call.
  std::unique_ptr<ZSTD_DDict, kestrun::ZstdDDictFree> ddict(
      ZSTD_createDDict(bytes.data(), bytes.size()));
  if (!ddict) {
    Throw(kKestCorruptRecord, when::kStoredFields, id,
          std::string("dictionary ") + hex + " cannot be loaded");
  }
  return (ddicts[dictionaryId] = std::move(ddict)).get();
}

// Undoes EncodeStoredFields: split by the header, unseal, decompress, cut into fields. The content
// entry stays empty if it is skipped or was not stored. The lambda corrupt throws, so the code
// after each check may rely on what was checked.
std::vector<std::u16string> Kestrun::Impl::ReadStoredFields(int32_t id, bool skipContent) const {
  Xapian::Document document;
  if (!GetActiveDocument(id, document)) {
    Throw(kKestNoSuchDocument, when::kStoredFields, id, "no document " + std::to_string(id));
  }
  const std::string data = document.get_data();
  auto corrupt = [this, id](const std::string& why) {
    const_cast<Impl*>(this)->sanityFlags |= kSanityRecordsUnreadable;
    Throw(kKestCorruptRecord, when::kStoredFields, id,
          "the stored texts of document " + std::to_string(id) + " cannot be read: " + why);
  };
  if (data.size() < kStoredHeaderBytes || uint8_t(data[0]) != kestrun::kStoredFormat) {
    corrupt("unknown record header");
  }
  const uint8_t flags = uint8_t(data[1]);
  const uint32_t dictionaryId = GetUInt32(data, 2);
  const uint32_t contentLength = GetUInt32(data, 6);
  // The size check above keeps this subtraction from wrapping below zero. A record of 30 bytes can
  // hold at most 20 bytes of content.
  if (contentLength > data.size() - kStoredHeaderBytes) {
    corrupt("the content part runs past the record");
  }
  if (!dctx) {
    dctx.reset(ZSTD_createDCtx());
  }
  auto decompress = [&](const std::string& packed, const ZSTD_DDict* ddict) {
    // Compress works in one pass, for which zstd notes the plain size in the frame, so an unknown
    // size means damage here. The size is also bounded before it is used to allocate the buffer.
    const unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN ||
        size > kMaxPlainBytes) {
      corrupt("a compressed part is not a complete frame");
    }
    std::string plain(size_t(size), '\0');
    const size_t n = ddict != nullptr
                         ? ZSTD_decompress_usingDDict(dctx.get(), plain.data(), plain.size(),
                                                      packed.data(), packed.size(), ddict)
                         : ZSTD_decompressDCtx(dctx.get(), plain.data(), plain.size(),
                                               packed.data(), packed.size());
    // A result shorter than the frame announced is refused too, otherwise zero bytes would be left
    // at the end of the text.
    if (ZSTD_isError(n) || n != plain.size()) {
      corrupt(std::string("a compressed part does not decompress (") +
              (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "short") + ")");
    }
    return plain;
  };

  std::vector<std::u16string> fields(kFieldCount);
  if (!skipContent && (flags & kestrun::kStoredHasContent) != 0) {
    std::string plain =
        UnsealFor(kestrun::kContextContent, id, std::string_view(data).substr(10, contentLength));
    if ((flags & kestrun::kStoredCompressed) != 0) {
      // The flag decides, not the id: content compressed without a dictionary must be decompressed
      // without one.
      const ZSTD_DDict* ddict = (flags & kestrun::kStoredContentDictionary) != 0
                                    ? DictionaryFor(dictionaryId, id)
                                    : nullptr;
      plain = decompress(plain, ddict);
    }
    if (plain.size() % 2 != 0) {
      corrupt("the content has an odd number of bytes");
    }
    fields[kFieldContent] = GetUTF16LE(plain, 0, plain.size() / 2);
  }
  std::string plain = UnsealFor(kestrun::kContextFields, id,
                                std::string_view(data).substr(kStoredHeaderBytes + contentLength));
  if ((flags & kestrun::kStoredCompressed) != 0) {
    plain = decompress(plain, nullptr);
  }
  size_t at = 0;
  for (int32_t i = 1; i < kFieldCount; ++i) {
    // The offset is at most the size at this point, because the check on the previous field
    // covered all the bytes it took, so the difference cannot wrap.
    if (plain.size() - at < 4) {
      corrupt("the fields part ends early");
    }
    const size_t units = GetUInt32(plain, at);
    at += 4;
    // Halving the rest avoids doubling a length read from the record. With 9 bytes left there is
    // room for 4 units, so a length of 5 is refused.
    if ((plain.size() - at) / 2 < units) {
      corrupt("a field runs past the fields part");
    }
    fields[size_t(i)] = GetUTF16LE(plain, at, units);
    at += 2 * units;
  }
  // Leftover bytes mean that writer and reader disagree about the fields, even though each length
  // fitted.
  if (at != plain.size()) {
    corrupt("the fields part has bytes after the last field");
  }
  return fields;
}

// ---------------------------------------------------------------- raw files

std::string Kestrun::Impl::RawFilePath(int32_t id) const {
  // The shift puts 1024 ids into one folder, which keeps folders small: 1023 goes to
  // "0/1023.ksraw", 1024 to "1/1024.ksraw".
  return KsJoinPath(KsJoinPath(rawFolder, std::to_string(id >> 10)), std::to_string(id) + ".ksraw");
}

// Writes the number the coming commit will have. After a crash SettleShards compares it with each
// shard's batch: a shard that has reached it committed the raw changes, the others get their
// ".old" copies back. With batchNumber 7 the note says 8.
void Kestrun::Impl::NoteRawBatch() {
  if (rawBatchNoted) {
    return;
  }
  try {
    KsCreateFolder(rawFolder);
    KsWriteFileAtomic(KsJoinPath(rawFolder, kestrun::kRawBatchFile),
                      std::to_string(batchNumber + 1));
  } catch (const HierarchicalException& e) {
    // An exception may carry no system error; EIO stands in, so that the message and the code do
    // not report success.
    const int32_t error = e.First().error;
    ThrowWrite(error != 0 ? error : EIO, KsJoinPath(rawFolder, kestrun::kRawBatchFile));
  }
  // Set only after the note is on disk, so a failed attempt is repeated by the next call.
  rawBatchNoted = true;
}

// Writes to a ".tmp" file beside the target and renames it at the end, so the target's name only
// ever gets a complete copy. The bytes are compressed first and sealed second. Returns the size of
// the stored file, header included, not that of the source.
int64_t Kestrun::Impl::WriteRawFile(int32_t id, bool compress, const std::string& source,
                                    const std::string& target) const {
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (in == nullptr) {
    Throw(kKestFileError, when::kRawFile, errno,
          "cannot read " + source + ": " + std::strerror(errno));
  }
  // Closes the source on each way out, including the exceptions below.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closeIn{in};

  const std::string folder = KsParentFolder(target);
  try {
    KsCreateFolder(folder);
  } catch (const HierarchicalException& e) {
    const int32_t error = e.First().error;
    ThrowWrite(error != 0 ? error : EIO, folder);
  }
  const std::string temporary = target + ".tmp";
  // Readable and writable by the owner only. O_TRUNC clears what an interrupted attempt may have
  // left under this name.
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const int fd = out.Get();
  if (fd < 0) {
    ThrowWrite(errno, temporary);
  }
  try {
    uint8_t flags = compress ? kestrun::kStoredCompressed : 0;
    if (cipher) {
      flags |= kestrun::kRawEncrypted;
    }
    std::string header = "KSRW";
    header.push_back(char(kRawFormat));
    header.push_back(char(flags));
    WriteAll(fd, header, temporary);

    std::unique_ptr<CIndexCipher::Sealer> sealer;
    if (cipher) {
      sealer =
          std::make_unique<CIndexCipher::Sealer>(*cipher, Context(kestrun::kContextRawFile, id));
      WriteAll(fd, sealer->Begin(), temporary);
    }
    // Both branches below write through this, so sealing is the last step whether or not the bytes
    // were compressed.
    auto emit = [&](const std::string& bytes) {
      WriteAll(fd, sealer ? sealer->Update(bytes) : bytes, temporary);
    };
    std::unique_ptr<ZSTD_CCtx, kestrun::ZstdCCtxFree> stream;
    if (compress) {
      stream.reset(ZSTD_createCCtx());
      ZSTD_CCtx_setParameter(stream.get(), ZSTD_c_compressionLevel, documentLevel);
    }
    std::string chunk(1 << 20, '\0');
    std::string packed(ZSTD_CStreamOutSize(), '\0');
    for (;;) {
      const size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
      if (n < chunk.size() && std::ferror(in)) {
        Throw(kKestFileError, when::kRawFile, errno, "cannot read " + source);
      }
      // A short read marks the end. A source of exactly 1 MiB gives one full chunk and then an
      // empty one, and that empty round is what lets the compressor close its frame.
      const bool last = n < chunk.size();
      if (!compress) {
        if (n > 0) {
          emit(chunk.substr(0, n));
        }
      } else {
        ZSTD_inBuffer input{chunk.data(), n, 0};
        // One chunk may need several output buffers. Before the last chunk it is enough that the
        // input is taken, as zstd may hold data back; for the last one the call must return 0,
        // which says the frame is fully flushed.
        for (;;) {
          ZSTD_outBuffer output{packed.data(), packed.size(), 0};
          const size_t left = ZSTD_compressStream2(stream.get(), &output, &input,
                                                   last ? ZSTD_e_end : ZSTD_e_continue);
          if (ZSTD_isError(left)) {
            Throw(kKestFileError, when::kRawFile, 0,
                  std::string("compressing ") + source + " failed: " + ZSTD_getErrorName(left));
          }
          if (output.pos > 0) {
            emit(packed.substr(0, output.pos));
          }
          if (last ? left == 0 : input.pos == input.size) {
            break;
          }
        }
      }
      if (last) {
        break;
      }
    }
    // Has to follow the last Update, and comes before the sync so that the closing bytes are
    // covered by it.
    if (sealer) {
      WriteAll(fd, sealer->Finish(), temporary);
    }
    // Synced before the rename: otherwise a power loss could leave the final name on a file whose
    // contents did not reach the disk.
    if (::fsync(fd) != 0) {
      ThrowWrite(errno, temporary);
    }
  } catch (const HierarchicalException&) {
    out.Close();
    ::unlink(temporary.c_str());
    throw;
  }
  // Closing can still report a failed write, so its result counts and the temporary file is not
  // moved into place.
  if (const int error = out.Close(); error != 0) {
    ::unlink(temporary.c_str());
    ThrowWrite(error, temporary);
  }
  try {
    KsMoveFile(temporary, target);
  } catch (const HierarchicalException&) {
    ::unlink(temporary.c_str());
    throw;
  }
  return int64_t(KsFileSize(target));
}

// Works on the whole file in memory, in the reverse order of WriteRawFile: header, unsealing,
// decompression. Here, too, corrupt throws, so nothing after a failed check runs.
std::string Kestrun::Impl::ReadRawFileBytes(int32_t id, const std::string& path) const {
  const std::string file = KsReadFile(path);
  auto corrupt = [this, id](const std::string& why) {
    const_cast<Impl*>(this)->sanityFlags |= kSanityRecordsUnreadable;
    Throw(kKestCorruptRecord, when::kRawFile, id,
          "the raw copy of document " + std::to_string(id) + " cannot be read: " + why);
  };
  if (file.size() < kRawHeaderBytes || file.compare(0, 4, "KSRW") != 0 ||
      uint8_t(file[4]) != kRawFormat) {
    corrupt("unknown header");
  }
  const uint8_t flags = uint8_t(file[5]);
  // An encrypted index writes no plain copies: a plain one there was put in by someone else.
  if (((flags & kestrun::kRawEncrypted) != 0) != bool(cipher)) {
    corrupt("its encryption does not match the index");
  }
  std::string payload =
      UnsealFor(kestrun::kContextRawFile, id, std::string_view(file).substr(kRawHeaderBytes));
  if ((flags & kestrun::kStoredCompressed) == 0) {
    return payload;
  }
  std::unique_ptr<ZSTD_DCtx, kestrun::ZstdDCtxFree> stream(ZSTD_createDCtx());
  std::string out;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer input{payload.data(), payload.size(), 0};
  // The last result of the decompressor, 0 when a frame is complete. Starting at 1 makes an empty
  // payload, for which the loop does not run, fail as one that ends early.
  size_t left = 1;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    left = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(left)) {
      corrupt(std::string("it does not decompress (") + ZSTD_getErrorName(left) + ")");
    }
    out.append(buffer.data(), output.pos);
    // A copy is a single frame; without this check the decompressor would start a new frame with
    // the bytes that follow.
    if (left == 0 && input.pos < input.size) {
      corrupt("bytes follow the compressed copy");
    }
  }
  if (left != 0) {
    corrupt("the compressed copy ends early");
  }
  return out;
}

// ---------------------------------------------------------------- raw copies of documents

namespace {

// kKestNoSuchDocument unless id is an active document.
void RequireActiveDocument(const Kestrun::Impl& d, int32_t id) {
  // The handler takes only Xapian's errors, so the exception for a missing document passes through
  // unchanged.
  try {
    if (!d.ActiveRecordValue(id, nullptr)) {
      Kestrun::Impl::Throw(Kestrun::kKestNoSuchDocument, when::kRawFile, id,
                           "no document " + std::to_string(id));
    }
  } catch (const Xapian::Error& e) {
    Kestrun::Impl::ThrowXapian(e, when::kRawFile,
                               "reading document " + std::to_string(id) + " failed");
  }
}

}  // namespace

// Puts the committed copy aside as ".old", writes the new one and books the difference in size. An
// index that keeps no raw copies gives false before the id is looked at, so an unknown id is not
// reported there.
bool Kestrun::StoreRawFile(int32_t id, int32_t compression, const std::string& path) {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireWritable(when::kRawFile);
  if (compression != kCompressionNone && compression != kCompressionZstd) {
    Impl::Throw(kKestInvalidArgument, when::kRawFile, compression,
                "raw files are stored with compression 0 or 4");
  }
  if (!d.storeRawFiles) {
    return false;
  }
  RequireActiveDocument(d, id);
  // The file type is judged by the name of the source alone.
  const bool compress =
      compression == kCompressionZstd && (d.compressPDF || !EndsWithNoCase(path, ".pdf"));
  // Noted before the first copy changes, so that a crash leaves no copy unaccounted for.
  d.BeginChanges();
  d.NoteRawBatch();
  const std::string target = d.RawFilePath(id);
  // For a second store of the same document in one batch, ".old" already holds the committed copy.
  // Moving again would overwrite it with the uncommitted one, so the current file is simply
  // replaced.
  const bool writtenInBatch = std::any_of(d.rawWritten.begin(), d.rawWritten.end(),
                                          [id](const PendingRawFile& p) { return p.id == id; });
  int64_t previousBytes = 0;
  if (KsFileExists(target)) {
    previousBytes = int64_t(KsFileSize(target));
    if (!writtenInBatch) {
      // The committed copy stays until the commit, so a cancelled batch gets it back.
      KsMoveFile(target, target + ".old");
    }
  }
  int64_t bytes = 0;
  try {
    bytes = d.WriteRawFile(id, compress, path, target);
  } catch (const HierarchicalException&) {
    // Undoes the move above, so a failed write leaves the document with the copy it had before the
    // call.
    if (!writtenInBatch && KsFileExists(target + ".old")) {
      KsMoveFile(target + ".old", target);
    }
    throw;
  }
  if (!writtenInBatch) {
    d.rawWritten.push_back({id, bytes});
  }
  // Counts the replaced copy out: 500 bytes in place of 700 change the sum by -200. Without an
  // earlier copy previousBytes is 0.
  d.storedRawSize += bytes - previousBytes;
  return true;
}

bool Kestrun::ReadRawFile(int32_t id, std::string& bytes) const {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireOpen(when::kRawFile);
  // Emptied before the document is looked up, so a missing copy or a failed read does not leave
  // the caller's old bytes. False means an active document without a copy; an unknown id throws.
  bytes.clear();
  RequireActiveDocument(d, id);
  const std::string path = d.RawFilePath(id);
  if (!KsFileExists(path)) {
    return false;
  }
  bytes = d.ReadRawFileBytes(id, path);
  return true;
}

// ---------------------------------------------------------------- sizes

int64_t Kestrun::Impl::DatabaseBytes() const {
  // A monotonic clock, so setting the system time neither freezes the cached size nor expires it
  // early.
  const int64_t now = CDateTime::MonotonicMicroseconds();
  // A negative size means not measured yet. Otherwise the figure may be up to
  // kDatabaseBytesMicroseconds old, which spares a walk through the folder on each call.
  if (cachedDatabaseBytes < 0 || now - databaseBytesTime >= kDatabaseBytesMicroseconds) {
    cachedDatabaseBytes = FolderBytes(databasePath);
    databaseBytesTime = now;
  }
  return cachedDatabaseBytes;
}

// Not cached: each call walks the folder.
int64_t Kestrun::Impl::TemporaryBytes() const { return FolderBytes(temporaryFolder); }
