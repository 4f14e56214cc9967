// Reading archives back: kestrun::ExtractArchive restores the package that a ".ksarchive"
// file holds. The file layout is in docs/engine.md ("Archive file"); what the writer
// shares is in KestrunArchiveFormat.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/UniqueFd.h"
#include "crypto/CIndexCipher.h"
#include "crypto/Sha256.h"
#include "engine/KestrunArchiveFormat.h"
#include "engine/KestrunMaintenance.h"
#include "runtime/FileServices.h"

namespace when = kestrun::when;
using namespace kestrun::archive;

namespace {

// The body of an archive as a byte stream: read through, or chunk by chunk unsealed.
class ArchiveReader {
 public:
  // The file is borrowed: Extract keeps ownership and must hold it open for as long as this reader
  // is used.
  ArchiveReader(std::FILE* file, std::string path) : mFile(file), mPath(std::move(path)) {}

  // Header fields are read before the body's mode is known.
  std::string ReadRaw(size_t count, bool digest = true) {
    // Exactly count bytes or an exception, so callers can index the result unchecked. A short read
    // is a system error when ferror says so, and otherwise a truncated archive.
    std::string bytes(count, '\0');
    if (count > 0 && std::fread(bytes.data(), 1, count, mFile) != count) {
      if (std::ferror(mFile)) {
        FailErrno(errno, when::kArchiveRead, "cannot read " + mPath);
      }
      Damaged("it ends early");
    }
    // With no cipher set, header bytes count towards the digest as well, just as the writer's Emit
    // adds them. The stored digest itself is read with digest = false.
    if (digest && mCipher == nullptr) {
      mDigest.Add(bytes);
    }
    return bytes;
  }

  // Call this after the raw header fields and before the first Read, because it switches Read from
  // plain bytes to chunks. The cipher is not owned and must outlive those reads.
  void UseCipher(const CIndexCipher* cipher, std::string nonce) {
    mCipher = cipher;
    mNonce = std::move(nonce);
  }

  // Entries ignore chunk borders, so one call may join several chunks: with 4 bytes left and count
  // 10, it takes 4, unseals the next chunk and takes 6 from there. A count of 0 loads no chunk.
  std::string Read(size_t count) {
    if (mCipher == nullptr) {
      return ReadRaw(count);
    }
    std::string out;
    while (out.size() < count) {
      if (mAt == mChunk.size()) {
        NextChunk();
      }
      const size_t take = std::min(count - out.size(), mChunk.size() - mAt);
      out.append(mChunk, mAt, take);
      mAt += take;
    }
    return out;
  }

  // After the end entry: the digest, or the sealed end, and nothing after it.
  void Finish() {
    if (mCipher == nullptr) {
      // The digest is closed before the stored one is read, since it covers only what precedes it.
      const std::string expected = mDigest.Finish();
      const std::string stored = ReadRaw(Sha256::kDigestBytes, false);
      if (stored != expected) {
        Damaged("its check sum does not match");
      }
    } else if (!mLast || mAt != mChunk.size()) {
      Damaged("it goes on after its end");
    }
    if (std::fgetc(mFile) != EOF) {
      Damaged("it goes on after its end");
    }
  }

  [[noreturn]] void Damaged(const std::string& why) const {
    Fail(Kestrun::kKestNotAnIndex, when::kArchiveRead, 0,
         mPath + " is not a readable archive: " + why);
  }

 private:
  void NextChunk() {
    if (mLast) {
      Damaged("an entry runs past its end");
    }
    const std::string length = ReadRaw(4);
    const uint64_t size = GetUInt(length, 0, 4);
    // Checked before the chunk is read, because four bytes can claim almost 4 GiB and ReadRaw
    // allocates whatever it is asked for.
    if (size < CIndexCipher::kOverhead || size > kChunkBytes + CIndexCipher::kOverhead) {
      Damaged("a chunk has an impossible length");
    }
    const std::string sealed = ReadRaw(size_t(size));
    std::string plain;
    // Whether a chunk is the last is not stored in the clear; it is part of the sealing context.
    // So both contexts are tried, the commoner one first. Index and nonce are in the context too,
    // so a chunk that was moved or comes from another archive matches neither.
    if (mCipher->Unseal(sealed, ChunkContext(mNonce, mIndex, false), plain)) {
      mLast = false;
    } else if (mCipher->Unseal(sealed, ChunkContext(mNonce, mIndex, true), plain)) {
      mLast = true;
    } else {
      Damaged("chunk " + std::to_string(mIndex) + " does not authenticate");
    }
    ++mIndex;
    mChunk = std::move(plain);
    mAt = 0;
  }

  std::FILE* mFile;
  std::string mPath;
  const CIndexCipher* mCipher = nullptr;
  std::string mNonce;
  Sha256 mDigest;  // of an archive without encryption
  std::string mChunk;
  // Next unread byte of mChunk. Being equal to its size means a new chunk is needed, which also
  // holds at the start, when both are 0.
  size_t mAt = 0;
  uint64_t mIndex = 0;
  bool mLast = false;
};

// An entry name may only name a place inside the package being restored.
bool SafeName(const std::string& name) {
  // The two length bytes could announce 65535, hence the limit. A NUL would cut the path short at
  // c_str().
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/' ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  size_t start = 0;
  // The <= lets a trailing slash show up as an empty last part: for "a/", start reaches 2, the
  // size, and the empty part is refused.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) {
      end = name.size();
    }
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

void Extract(const std::string& archivePath, const std::string& packagePath,
             const std::string& password) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(archivePath.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    FailErrno(errno, when::kArchiveRead, "cannot open the archive " + archivePath);
  }
  ArchiveReader in(file.get(), archivePath);
  // 36 bytes: magic at 0, format at 8, flags at 12, chunk size at 16, nonce at 20.
  const std::string header = in.ReadRaw(sizeof kMagic + 12 + kNonceBytes);
  if (header.compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) != 0) {
    in.Damaged("it does not begin like an archive");
  }
  if (GetUInt(header, 8, 4) != kArchiveFormat) {
    in.Damaged("its format " + std::to_string(GetUInt(header, 8, 4)) + " is unknown");
  }
  const uint64_t flags = GetUInt(header, 12, 4);
  // Unknown flag bits are refused, not ignored: flags of 3 leave 2 after masking. The chunk size
  // must match because NextChunk bounds lengths by kChunkBytes.
  if (GetUInt(header, 16, 4) != kChunkBytes || (flags & ~uint64_t(kFlagEncrypted)) != 0) {
    in.Damaged("its header is not one this engine writes");
  }
  const std::string nonce = header.substr(20, kNonceBytes);
  std::unique_ptr<CIndexCipher> cipher;
  if ((flags & kFlagEncrypted) != 0) {
    const uint64_t iterations = GetUInt(in.ReadRaw(4), 0, 4);
    const std::string salt = in.ReadRaw(size_t(GetUInt(in.ReadRaw(2), 0, 2)));
    const std::string check = in.ReadRaw(size_t(GetUInt(in.ReadRaw(2), 0, 2)));
    if (iterations < CIndexCipher::kMinimumIterations || salt.empty()) {
      in.Damaged("its key derivation record is unusable");
    }
    if (password.empty()) {
      Fail(Kestrun::kKestWrongPassword, when::kArchiveRead, 0,
           archivePath + " is encrypted and no password was given");
    }
    cipher = std::make_unique<CIndexCipher>(
        CIndexCipher::DeriveKey(password, salt, uint32_t(iterations)));
    std::string text;
    // Trying the key on the small check record tells a wrong password apart from a damaged chunk
    // before anything is created.
    if (!cipher->Unseal(check, KeyCheckContext(nonce), text) || text != kKeyCheckText) {
      Fail(Kestrun::kKestWrongPassword, when::kArchiveRead, 0,
           "the password does not open " + archivePath);
    }
    in.UseCipher(cipher.get(), nonce);
  } else if (!password.empty()) {
    Fail(Kestrun::kKestWrongPassword, when::kArchiveRead, 0,
         archivePath + " is not encrypted; no password is expected");
  }

  // mkdir fails on an existing path, so the remove_all below can only delete a folder that this
  // call made.
  if (::mkdir(packagePath.c_str(), 0755) != 0) {
    FailErrno(errno, when::kArchiveRead, "cannot create " + packagePath);
  }
  try {
    std::string buffer;
    for (;;) {
      const uint8_t type = uint8_t(in.Read(1)[0]);
      if (type == kEntryEnd) {
        break;
      }
      if (type != kEntryFile) {
        in.Damaged("an entry has the unknown type " + std::to_string(type));
      }
      const std::string name = in.Read(size_t(GetUInt(in.Read(2), 0, 2)));
      if (!SafeName(name)) {
        in.Damaged("an entry has the unsafe name \"" + name + "\"");
      }
      uint64_t left = GetUInt(in.Read(8), 0, 8);
      const std::string path = KsJoinPath(packagePath, name);
      KsCreateFolder(KsParentFolder(path));
      // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
      UniqueFd out(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (out.Get() < 0) {
        FailErrno(errno, when::kArchiveRead, "cannot create " + path);
      }
      while (left > 0) {
        // Pieces of at most 1 MiB keep memory bounded whatever size the entry claims. The minimum
        // is taken in 64 bits, before the narrowing cast.
        buffer = in.Read(size_t(std::min<uint64_t>(left, kChunkBytes)));
        size_t done = 0;
        while (done < buffer.size()) {
          const ssize_t n = ::write(out.Get(), buffer.data() + done, buffer.size() - done);
          if (n < 0) {
            if (errno == EINTR) {
              continue;
            }
            FailErrno(errno, when::kArchiveRead, "cannot write " + path);
          }
          done += size_t(n);
        }
        left -= buffer.size();
      }
      // Closed explicitly because some write errors surface only at close, and a destructor could
      // not report them.
      if (const int error = out.Close(); error != 0) {
        FailErrno(error, when::kArchiveRead, "cannot write " + path);
      }
    }
    // Without encryption, the contents are verified only here, after every file is written. It
    // therefore stays inside the try, so a mismatch removes the restored folder.
    in.Finish();
  } catch (...) {
    // Nothing half-restored stays; the failure itself goes on to the caller.
    std::error_code ignored;
    // The error_code overload keeps a failed removal from replacing the exception being passed on.
    std::filesystem::remove_all(packagePath, ignored);
    throw;
  }
}

}  // namespace

// packagePath must not exist yet, but its parent must. An empty password stands for none, and
// giving one for an unencrypted archive is an error.
void kestrun::ExtractArchive(const std::string& archivePath, const std::string& packagePath,
                             const std::string& password) {
  Extract(archivePath, packagePath, password);
}
