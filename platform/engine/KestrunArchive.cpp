// Archives of an index: one ".ksarchive" file holding the package as of its last commit,
// written on a worker thread while the index goes on being used, and read back by
// kestrun::ExtractArchive. The file layout is in docs/engine.md ("Archive file").
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "crypto/CIndexCipher.h"
#include "engine/KestrunMaintenance.h"
#include "runtime/CDateTime.h"
#include "runtime/CRandom.h"
#include "runtime/FileServices.h"
#include "threads/CThread.h"

namespace when = kestrun::when;
namespace meta = kestrun::meta;
using Impl = Kestrun::Impl;

namespace {

// The first eight bytes of an archive. There is no terminating zero, so each use passes sizeof
// kMagic along with the pointer.
constexpr char kMagic[8] = {'K', 'S', 'A', 'R', 'C', 'H', 'I', 'V'};
constexpr uint32_t kArchiveFormat = 1;
// A bit in the header's flags word. Extract refuses a header in which any other bit is set.
constexpr uint32_t kFlagEncrypted = 1;
// The value is also written into the header, and Extract accepts only this same number, so
// changing it makes existing archives unreadable unless the reader learns to take the size from
// the header.
constexpr uint32_t kChunkBytes = 1u << 20;  // plain bytes per sealed chunk
constexpr size_t kNonceBytes = 16;
constexpr size_t kDigestBytes = 32;
constexpr uint8_t kEntryEnd = 0;
constexpr uint8_t kEntryFile = 1;
constexpr size_t kMaxNameBytes = 4096;
// Sealed into the header of an encrypted archive. Extract unseals it first, which tells a wrong
// password apart from a damaged body.
constexpr std::string_view kKeyCheckText = "Kestrun archive key check";
// A snapshot that a commit overtakes twice while it is copied is taken again this often.
constexpr int kSnapshotAttempts = 5;

[[noreturn]] void Fail(int32_t what, int32_t whenCode, int32_t error, const std::string& name) {
  Impl::Throw(what, whenCode, error, name);
}

[[noreturn]] void FailErrno(int error, int32_t whenCode, const std::string& doing) {
  // A full disk or an exhausted quota gets its own error code, so that callers can tell it from
  // other file errors; the errno value is passed on in both cases.
  const bool full = error == ENOSPC || error == EDQUOT;
  Fail(full ? Kestrun::kKestDiskFull : Kestrun::kKestFileError, whenCode, error,
       doing + ": " + std::strerror(error));
}

// Appends the lowest `bytes` bytes of the value, most significant first: 300 in 2 bytes becomes
// 0x01 0x2c. Higher bits are dropped without an error, so the width must fit the value.
void PutUInt(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(char((value >> (8 * i)) & 0xff));
  }
}

// The inverse of PutUInt. The caller must make sure that at + bytes lies within the input, since
// nothing is checked here.
uint64_t GetUInt(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // The cast to uint8_t matters where char is signed: a byte such as 0xff would otherwise be
    // sign-extended and spoil the higher bits.
    value = (value << 8) | uint8_t(in[at + size_t(i)]);
  }
  return value;
}

// Ties a sealed chunk to its archive (nonce), its place (index) and whether it ends the body.
// Writer and reader must build identical bytes, here 1 + 16 + 8 + 1 = 26 of them, or Unseal fails.
// Chunks that were swapped, repeated or taken from another archive therefore do not open.
std::string ChunkContext(const std::string& nonce, uint64_t index, bool last) {
  std::string context = "A" + nonce;
  PutUInt(context, index, 8);
  context.push_back(last ? '\1' : '\0');
  return context;
}

// The leading "K" keeps this context apart from every ChunkContext, which begins with "A", so the
// key check can never pass for a body chunk or the other way round.
std::string KeyCheckContext(const std::string& nonce) { return "K" + nonce; }

// SHA-256 over everything written, for archives without encryption (a sealed archive is
// authenticated chunk by chunk instead).
class Digest {
 public:
  Digest() : mContext(EVP_MD_CTX_new()) {
    if (mContext == nullptr || EVP_DigestInit_ex(mContext, EVP_sha256(), nullptr) != 1) {
      Fail(Kestrun::kKestDatabaseError, when::kArchive, 0, "the digest cannot be set up");
    }
  }
  ~Digest() { EVP_MD_CTX_free(mContext); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Add(std::string_view bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(mContext, bytes.data(), bytes.size()) != 1) {
      Fail(Kestrun::kKestDatabaseError, when::kArchive, 0, "the digest failed");
    }
  }
  // Ends the digest: call it once, after the last Add, because the context is not set up again
  // afterwards.
  std::string Finish() {
    std::string out(kDigestBytes, '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(mContext, reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != kDigestBytes) {
      Fail(Kestrun::kKestDatabaseError, when::kArchive, 0, "the digest failed");
    }
    return out;
  }

 private:
  EVP_MD_CTX* mContext;
};

// Sole owner of a descriptor, with -1 meaning none. It can be moved but not copied, so each
// descriptor is closed once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : mFd(fd) {}
  ~FileDescriptor() {
    if (mFd >= 0) {
      ::close(mFd);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // Needed so that AddRawFiles can hand an opened descriptor out of its locked section; the source
  // is left at -1 and its destructor then closes nothing.
  FileDescriptor(FileDescriptor&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }
  int Get() const { return mFd; }
  // Closes and reports the error a delayed write may only show now.
  int Close() {
    const int result = ::close(mFd);
    // Cleared even when close fails, so that the destructor does not close the same number again,
    // which by then could belong to a file opened by another thread.
    mFd = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int mFd;
};

// ---------------------------------------------------------------- writing

// The byte stream of the archive body: passed through, or cut into sealed chunks.
class ArchiveWriter {
 public:
  // The descriptor, the cipher and the counter are borrowed and must outlive the writer. A null
  // cipher selects the plain form: the body is passed through and a SHA-256 digest follows it.
  ArchiveWriter(int fd, std::string path, const CIndexCipher* cipher, std::string nonce,
                std::atomic<int64_t>& written)
      : mFd(fd),
        mPath(std::move(path)),
        mCipher(cipher),
        mNonce(std::move(nonce)),
        mWritten(written) {}

  // The header bypasses the chunks and stays readable in an encrypted archive too, since the
  // reader needs it to derive the key. In a plain archive it is covered by the digest.
  void WriteHeader(const std::string& header) { Emit(header); }

  void Write(std::string_view bytes) {
    if (mCipher == nullptr) {
      Emit(bytes);
      return;
    }
    while (!bytes.empty()) {
      // A full chunk is sealed at once, so mChunk always has room here and take is at least 1.
      // With 1,048,570 bytes collected and 10 more to write, 6 complete the chunk and 4 start the
      // next one.
      const size_t take = std::min(bytes.size(), size_t(kChunkBytes) - mChunk.size());
      mChunk.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (mChunk.size() == kChunkBytes) {
        SealChunk(false);
      }
    }
  }

  void Finish() {
    if (mCipher != nullptr) {
      SealChunk(true);
    } else {
      // The digest itself is not hashed. The reader likewise leaves these 32 bytes out when it
      // compares.
      Emit(mDigest.Finish(), false);
    }
    // The data must be on the disk before the caller renames the partial file; otherwise a crash
    // could leave the final name on an incomplete archive.
    if (::fsync(mFd) != 0) {
      FailErrno(errno, when::kArchive, "cannot write the archive " + mPath);
    }
  }

 private:
  void SealChunk(bool last) {
    // The index goes up with every chunk, so no two chunks of an archive share a context.
    std::string sealed = mCipher->Seal(mChunk, ChunkContext(mNonce, mChunkIndex++, last));
    std::string framed;
    // Each sealed chunk is preceded by its length in 4 bytes, sealing overhead included, which is
    // how NextChunk knows how much to read.
    PutUInt(framed, sealed.size(), 4);
    framed += sealed;
    Emit(framed);
    mChunk.clear();
  }

  void Emit(std::string_view bytes, bool digest = true) {
    if (digest && mCipher == nullptr) {
      mDigest.Add(bytes);
    }
    size_t done = 0;
    // write may take fewer bytes than it was given, so the loop carries on from where it stopped;
    // a call interrupted by a signal is simply repeated.
    while (done < bytes.size()) {
      const ssize_t n = ::write(mFd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        FailErrno(errno, when::kArchive, "cannot write the archive " + mPath);
      }
      done += size_t(n);
      // Counts bytes as they reach the file, with header, chunk lengths and sealing overhead, so
      // the total is the size of the archive file and not of its contents.
      mWritten += n;
    }
  }

  int mFd;
  std::string mPath;
  const CIndexCipher* mCipher;
  std::string mNonce;
  std::atomic<int64_t>& mWritten;
  Digest mDigest;
  std::string mChunk;
  uint64_t mChunkIndex = 0;
};

// Thrown to unwind an aborted run. It is not a std::exception, so Run can report it as aborted
// without recording a failure text.
struct Aborted {};

// One archive run, on its own thread. It uses the engine's state only through what the
// engine guarantees outlives it: Close and the destructor stop it first.
class ArchiveWorker : public CThread {
 public:
  ArchiveWorker(Impl& d, kestrun::MaintenanceState& state,
                std::unique_ptr<Xapian::Database> snapshot, std::string archivePath)
      : CThread(nullptr, nullptr, &state.workerEnded),
        mD(d),
        mState(state),
        mSnapshot(std::move(snapshot)),
        mArchivePath(std::move(archivePath)) {}

 protected:
  int Run() override {
    // Set before anything else, so that StopArchiveWorker can recognise a call made on this very
    // thread.
    mState.workerThread = std::this_thread::get_id();
    int32_t status = Kestrun::kArchiveFailed;
    std::string failure;
    try {
      Write();
      status = Kestrun::kArchiveDone;
    } catch (const Aborted&) {
      status = Kestrun::kArchiveAborted;
    } catch (const HierarchicalException& e) {
      failure = e.what();
    } catch (const Xapian::Error& e) {
      failure = e.get_description();
    } catch (const std::exception&) {
      failure = CurrentHierarchicalException().what();
    }
    // Cleaning up and releasing the snapshot come before the status is published, so whoever sees
    // the run as ended finds the work files already dealt with.
    CleanUp(failure);
    mSnapshot.reset();

    KestrunArchiveNotificationListener* listener = nullptr;
    {
      StMutexLocker lock(&mD.mutex);
      mState.lastArchiveFailure = failure;
      if (!failure.empty()) {
        mD.lastProblem = "the archive " + mArchivePath + " failed: " + failure;
      }
      if (status == Kestrun::kArchiveDone) {
        mD.lastArchiveDate = mFinishedAt;
        // The listener is only picked up under the mutex and called after it is released, so it
        // may call engine methods that take the mutex. It hears of finished archives only, not of
        // failed or aborted ones.
        listener = mD.archiveListener;
      }
      mD.archiveStatus = status;
    }
    if (listener != nullptr) {
      listener->ArchiveCreated(mD.self, mArchivePath);
    }
    return 0;
  }

 private:
  template <class F>
  auto Locked(F f) {
    // Holds the engine's mutex just for the length of f. The long copying and writing steps stay
    // outside, so the engine remains usable meanwhile.
    StMutexLocker lock(&mD.mutex);
    return f();
  }

  void CheckAbort() const {
    // The hook runs before the flag is read, so an abort requested inside the hook takes effect at
    // this same step.
    if (mState.archiveStepHook) {
      mState.archiveStepHook();
    }
    if (mD.archiveAbort.load()) {
      throw Aborted{};
    }
  }

  void Write() {
    const std::string work = Locked([this] {
      KsCreateFolder(mD.temporaryFolder);
      return KsUniqueFileName(mD.temporaryFolder, "archive", "");
    });
    // Remembered before the folder is created, so that CleanUp also covers a failure in the steps
    // that follow.
    mWorkFolder = work;
    KsCreateFolder(work);
    const std::string copy = KsJoinPath(work, kestrun::kDatabaseFolder);
    TakeCopy(copy);
    CheckAbort();
    Xapian::Database database(copy, Xapian::DB_BACKEND_GLASS);

    const std::string folder = KsParentFolder(mArchivePath);
    const std::string name = std::filesystem::path(mArchivePath).filename().string();
    // The partial file lies in the folder of the final archive, so the move at the end is a rename
    // within one file system. Until then a file already at the archive path is left alone.
    mPartPath = KsCreateUniqueFile(folder, "." + name, "partial", 0644);
    FileDescriptor out(::open(mPartPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (out.Get() < 0) {
      FailErrno(errno, when::kArchive, "cannot open " + mPartPath);
    }

    const CIndexCipher* cipher = mD.cipher.get();
    // A fresh nonce for every archive; it enters each seal context, so chunks of two archives made
    // with the same key cannot be exchanged.
    const std::string nonce = CRandom::Bytes(kNonceBytes);
    // The fixed part is 36 bytes: magic at 0, format at 8, flags at 12, chunk size at 16, nonce at
    // 20. Extract reads these offsets directly.
    std::string header(kMagic, sizeof kMagic);
    PutUInt(header, kArchiveFormat, 4);
    PutUInt(header, cipher != nullptr ? kFlagEncrypted : 0, 4);
    PutUInt(header, kChunkBytes, 4);
    header += nonce;
    if (cipher != nullptr) {
      // Salt and iteration count are what the reader needs to derive the key from the password, so
      // they stand unsealed in the header. The count is stored as decimal text in the metadata and
      // goes in as 4 bytes.
      const std::string salt = database.get_metadata(meta::kKdfSalt);
      const std::string iterations = database.get_metadata(meta::kKdfIterations);
      const std::string check = cipher->Seal(kKeyCheckText, KeyCheckContext(nonce));
      PutUInt(header, std::strtoull(iterations.c_str(), nullptr, 10), 4);
      PutUInt(header, salt.size(), 2);
      header += salt;
      PutUInt(header, check.size(), 2);
      header += check;
    }
    ArchiveWriter writer(out.Get(), mPartPath, cipher, nonce, mD.currentArchiveSize);
    writer.WriteHeader(header);

    // The database entries and the raw files both come from the compacted copy's revision; the
    // package's other files are taken as they stand at this moment.
    AddPackageFiles(writer);
    for (const auto& entry : std::filesystem::directory_iterator(copy)) {
      if (entry.is_regular_file()) {
        AddFile(writer,
                std::string(kestrun::kDatabaseFolder) + "/" + entry.path().filename().string(),
                entry.path().string());
      }
    }
    AddRawFiles(writer, database);

    std::string end;
    end.push_back(char(kEntryEnd));
    writer.Write(end);
    writer.Finish();
    // Closed explicitly and checked before the rename, since the destructor would swallow an
    // error.
    if (const int error = out.Close(); error != 0) {
      FailErrno(error, when::kArchive, "cannot write the archive " + mPartPath);
    }
    // The last point at which an abort counts. Once the file is moved the archive exists and the
    // run ends as done.
    CheckAbort();
    KsMoveFile(mPartPath, mArchivePath);
    // An empty path tells CleanUp that there is no partial file left to delete.
    mPartPath.clear();
    if (FileDescriptor parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        parent.Get() >= 0) {
      // The rename is visible already; this only hurries it to the disk.
      (void)::fsync(parent.Get());
    }
    mFinishedAt = CDateTime::CurrentSeconds();
    std::string date;
    PutUInt(date, uint64_t(mFinishedAt), kestrun::kArchiveDateBytes);
    // Under the mutex because lastProblem is shared with the engine's other threads.
    Locked([&] {
      try {
        KsWriteFileAtomic(KsJoinPath(mD.packagePath, kestrun::kArchiveDateFile), date);
      } catch (const HierarchicalException& e) {
        // The archive is there all the same; only the date is forgotten at the next open.
        mD.lastProblem = "the date of the archive could not be kept: " + std::string(e.what());
      }
      return 0;
    });
  }

  // A compacted copy of the committed revision that the snapshot was opened at. A reader
  // of an older revision fails once the writer has committed twice more; the copy is then
  // taken again from the newest commit, which is just as consistent.
  void TakeCopy(const std::string& copy) {
    for (int attempt = 1;; ++attempt) {
      try {
        // A false result means that the copy noticed the abort flag and stopped.
        if (!kestrun::WriteCompactedCopy(*mSnapshot, copy, &mD.archiveAbort, when::kArchive)) {
          throw Aborted{};
        }
        return;
      } catch (const HierarchicalException& e) {
        // Only an overtaken snapshot is worth another try. Attempts 1 to 4 reopen and go round
        // again, the fifth failure goes to the caller, and any other error does so at once.
        if (attempt >= kSnapshotAttempts ||
            e.First().name.find("DatabaseModifiedError") == std::string::npos) {
          throw;
        }
      }
      // Reopened under the mutex for the same reason the snapshot was opened under it in Archive:
      // no commit can be half-way.
      Locked([this] {
        mSnapshot->reopen();
        return 0;
      });
    }
  }

  // The package's own files (everything but the database, the raw copies and the work
  // files), as they are now.
  void AddPackageFiles(ArchiveWriter& writer) {
    namespace fs = std::filesystem;
    const fs::path root(mD.packagePath);
    std::error_code error;
    fs::recursive_directory_iterator it(root, error), end;
    if (error) {
      FailErrno(error.value(), when::kArchive, "cannot list " + mD.packagePath);
    }
    for (; it != end; it.increment(error)) {
      if (error) {
        FailErrno(error.value(), when::kArchive, "cannot list " + mD.packagePath);
      }
      CheckAbort();
      const fs::path relative = it->path().lexically_relative(root);
      const std::string top = relative.begin()->string();
      // Only folders at the top level are left out; one of the same name deeper in the package is
      // archived. Without disable_recursion_pending the iterator would still descend into the
      // skipped folder.
      if (it.depth() == 0 && (top == kestrun::kDatabaseFolder || top == kestrun::kRawFilesFolder ||
                              top == kestrun::kTemporaryFolder)) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code kind;
      // is_regular_file follows links, so symbolic links have to be ruled out separately. If the
      // type cannot be determined, the entry is skipped as well.
      if (it->is_symlink(kind) || !it->is_regular_file(kind)) {
        continue;
      }
      const std::string path = it->path().string();
      // The archive may be written into the package folder itself; it must then contain neither
      // its own partial file nor an earlier archive at the same path.
      if (path == mPartPath || path == mArchivePath) {
        continue;
      }
      std::string bytes;
      try {
        // Read whole before the entry header is written, so the size in the header is certain to
        // match the bytes after it, and a file that vanished leaves no trace in the stream.
        bytes = KsReadFile(path);
      } catch (const HierarchicalException& e) {
        if (e.First().error == ENOENT) {
          continue;  // removed while we listed: not part of the package any more
        }
        throw;
      }
      AddBytes(writer, relative.generic_string(), bytes);
    }
  }

  // Raw copies of the documents in the copy, each as committed when it is taken: the
  // engine keeps a replaced copy beside the new one until the commit.
  void AddRawFiles(ArchiveWriter& writer, Xapian::Database& database) {
    Xapian::PostingIterator obsolete = database.postlist_begin(kestrun::kObsoleteTerm);
    const Xapian::PostingIterator obsoleteEnd = database.postlist_end(kestrun::kObsoleteTerm);
    // The empty term lists every document in ascending order. The obsolete list is ascending too,
    // so both are walked once in step: with obsolete documents 4 and 9, document 3 moves that list
    // to 4 and is kept, while document 4 matches and is skipped.
    for (auto it = database.postlist_begin(""); it != database.postlist_end(""); ++it) {
      CheckAbort();
      const int32_t id = int32_t(*it);
      if (obsolete != obsoleteEnd) {
        obsolete.skip_to(*it);
        if (obsolete != obsoleteEnd && *obsolete == *it) {
          continue;
        }
      }
      int error = 0;
      // Choosing the path and opening it must happen under one lock, since a commit in between
      // could change which file is the committed one. Once open, the descriptor keeps its file
      // even if the name is replaced or removed.
      FileDescriptor fd = Locked([&] {
        const std::string path = mD.RawFilePath(id);
        const bool pending =
            std::any_of(mD.rawWritten.begin(), mD.rawWritten.end(),
                        [id](const kestrun::PendingRawFile& p) { return p.id == id; });
        // While a replacement is waiting for its commit, the plain path holds the new content and
        // the committed copy lies beside it as ".old".
        const std::string committed = pending ? path + ".old" : path;
        FileDescriptor opened(::open(committed.c_str(), O_RDONLY | O_CLOEXEC));
        // Saved at once, because releasing the mutex could change errno. The value means something
        // only if the open failed.
        error = errno;
        return opened;
      });
      if (fd.Get() < 0) {
        if (error == ENOENT) {
          continue;  // no copy, or one removed by a commit since the snapshot
        }
        FailErrno(error, when::kArchive,
                  "cannot read the raw copy of document " + std::to_string(id));
      }
      // Grouped in folders of 1024 ids: document 5000 goes to folder 4, as 5000 >> 10 is 4, under
      // the name 5000.ksraw.
      const std::string name = std::string(kestrun::kRawFilesFolder) + "/" +
                               std::to_string(id >> 10) + "/" + std::to_string(id) + ".ksraw";
      AddDescriptor(writer, name, fd.Get(), "the raw copy of document " + std::to_string(id));
    }
  }

  void AddFile(ArchiveWriter& writer, const std::string& name, const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
      FailErrno(errno, when::kArchive, "cannot read " + path);
    }
    AddDescriptor(writer, name, fd.Get(), path);
  }

  // An entry is a type byte, a 2-byte name length, the name, an 8-byte size and then exactly that
  // many bytes. For the name "a.txt" the header takes 1 + 2 + 5 + 8 = 16 bytes.
  void AddEntryHeader(ArchiveWriter& writer, const std::string& name, uint64_t size) {
    std::string entry;
    entry.push_back(char(kEntryFile));
    PutUInt(entry, name.size(), 2);
    entry += name;
    PutUInt(entry, size, 8);
    writer.Write(entry);
  }

  void AddBytes(ArchiveWriter& writer, const std::string& name, const std::string& bytes) {
    AddEntryHeader(writer, name, bytes.size());
    writer.Write(bytes);
  }

  // The file's size when opened is what goes in: a file only ever replaced, never
  // rewritten in place, reads the same through its descriptor to the end.
  void AddDescriptor(ArchiveWriter& writer, const std::string& name, int fd,
                     const std::string& what) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      FailErrno(errno, when::kArchive, "cannot read " + what);
    }
    const uint64_t size = uint64_t(info.st_size);
    // The size is now fixed in the stream, so exactly that many bytes must follow. Anything
    // appended to the file later is ignored.
    AddEntryHeader(writer, name, size);
    std::string buffer(kChunkBytes, '\0');
    uint64_t left = size;
    while (left > 0) {
      CheckAbort();
      const ssize_t n = ::read(fd, buffer.data(), size_t(std::min<uint64_t>(left, buffer.size())));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        FailErrno(errno, when::kArchive, "cannot read " + what);
      }
      if (n == 0) {
        // Going on with fewer bytes than announced would make the reader take the next entry's
        // header for file content.
        Fail(Kestrun::kKestFileError, when::kArchive, 0, what + " became shorter while read");
      }
      writer.Write(std::string_view(buffer.data(), size_t(n)));
      left -= uint64_t(n);
    }
  }

  // Whatever happened, no work files and no partial archive stay behind.
  void CleanUp(std::string& failure) {
    // Problems while cleaning up are added to the failure text instead of thrown, so the second
    // step runs even if the first one fails and the original cause stays in front.
    auto note = [&failure](const HierarchicalException& e) {
      failure += std::string(failure.empty() ? "" : "; ") + "clean-up: " + e.what();
    };
    if (!mPartPath.empty()) {
      try {
        KsDeleteFile(mPartPath);
      } catch (const HierarchicalException& e) {
        note(e);
      }
    }
    if (!mWorkFolder.empty()) {
      try {
        kestrun::RemoveFolderTree(mWorkFolder);
      } catch (const HierarchicalException& e) {
        note(e);
      }
    }
  }

  Impl& mD;
  kestrun::MaintenanceState& mState;
  std::unique_ptr<Xapian::Database> mSnapshot;
  std::string mArchivePath;
  // Empty until there is something for CleanUp to remove; the same goes for mPartPath.
  std::string mWorkFolder;
  std::string mPartPath;
  int64_t mFinishedAt = 0;
};

// Waits for the end of a running archive worker (abort first when asked), unless called on
// the worker itself (a listener that closes the engine), which must not wait for itself.
void StopArchiveWorker(Impl& d, kestrun::MaintenanceState& state, bool abort) {
  if (!state.workerActive.load()) {
    return;
  }
  if (abort) {
    d.archiveAbort = true;
  }
  // The abort flag is set before this test, so a call from the worker's own thread still leaves
  // the request behind, though it returns without waiting.
  if (state.workerThread.load() == std::this_thread::get_id()) {
    return;
  }
  // The caller must not hold the engine's mutex here: the worker needs it to publish its status,
  // and both would wait for ever.
  state.workerEnded.Wait();
  state.workerActive = false;
}

struct WorkerStopper {
  // Shared, so that copies of this function object all refer to the same state.
  std::shared_ptr<kestrun::MaintenanceState> state;
  Impl* d;
  void operator()() const { StopArchiveWorker(*d, *state, true); }
};

}  // namespace

kestrun::MaintenanceState& kestrun::StateOf(Kestrun::Impl& d) {
  // The maintenance state lives inside the stopper that stopWorkers holds, and is found again
  // through its type. The first call creates it; the returned reference is valid as long as that
  // stopper stays in place.
  if (auto* stopper = d.stopWorkers.target<WorkerStopper>()) {
    return *stopper->state;
  }
  auto state = std::make_shared<MaintenanceState>();
  MaintenanceState& result = *state;
  d.stopWorkers = WorkerStopper{std::move(state), &d};
  return result;
}

// ---------------------------------------------------------------- Kestrun

void Kestrun::Archive(const std::string& archivePath) {
  StMutexLocker lock(&mImpl->mutex);
  Impl& d = *mImpl;
  d.RequireOpen(when::kArchive);
  kestrun::MaintenanceState& state = kestrun::StateOf(d);
  // The worker does not clear workerActive when it ends by itself. If its end has been signalled,
  // the flag is only left over and a new run may start.
  if (state.workerActive.load()) {
    if (!state.workerEnded.Immediate()) {
      Impl::Throw(kKestBusy, when::kArchive, 0, "an archive is already being written");
    }
    state.workerActive = false;
  }
  // A path ending in a slash, such as "backup/", has an empty file name and is refused, as are "."
  // and "..".
  const std::string name = std::filesystem::path(archivePath).filename().string();
  if (archivePath.empty() || name.empty() || name == "." || name == "..") {
    Impl::Throw(kKestInvalidArgument, when::kArchive, 0,
                "an archive wants the path of a file: \"" + archivePath + "\"");
  }
  // Checked here so that a wrong folder is reported to the caller directly and not later through
  // the status of the worker.
  if (!KsIsFolder(KsParentFolder(archivePath))) {
    Impl::Throw(kKestFileError, when::kArchive, ENOENT,
                "the folder of the archive " + archivePath + " does not exist");
  }
  std::unique_ptr<Xapian::Database> snapshot;
  try {
    // Opened under the mutex: no commit is half-way, so this is the last committed
    // revision; what the writer holds uncommitted stays out of the archive.
    snapshot = std::make_unique<Xapian::Database>(d.databasePath, Xapian::DB_BACKEND_GLASS);
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kArchive, "the committed index cannot be read for an archive");
  }
  // These are reset before the launch, since the worker reads the flag and adds to the size from
  // its first steps on.
  d.archiveAbort = false;
  d.currentArchiveSize = 0;
  d.archiveStatus = kArchiveRunning;
  // Must be cleared before the launch; afterwards it could wipe out the id that the new worker has
  // just stored.
  state.workerThread = std::thread::id();
  try {
    CThread::Launch(std::make_unique<ArchiveWorker>(d, state, std::move(snapshot), archivePath));
  } catch (const HierarchicalException&) {
    d.archiveStatus = kArchiveFailed;
    throw;
  }
  // Still in time, as the mutex is held: the worker needs it for its first step in Write and so
  // cannot have ended yet.
  state.workerActive = true;
}

void Kestrun::AbortArchive() {
  // Without the mutex: the worker takes it to finish, and this waits for the worker.
  Impl& d = *mImpl;
  // Looks the stopper up directly instead of through StateOf, which would create a state that is
  // not needed.
  if (d.stopWorkers.target<WorkerStopper>() == nullptr) {
    return;  // no archive was ever started
  }
  // Returns once the worker has ended, except on the worker's own thread, where it returns at
  // once.
  StopArchiveWorker(d, *d.stopWorkers.target<WorkerStopper>()->state, true);
}

// ---------------------------------------------------------------- reading an archive

namespace {

// The body of an archive as a byte stream: read through, or chunk by chunk unsealed.
class ArchiveReader {
 public:
  ArchiveReader(std::FILE* file, std::string path) : mFile(file), mPath(std::move(path)) {}

  // Header fields are read before the body's mode is known.
  std::string ReadRaw(size_t count, bool digest = true) {
    std::string bytes(count, '\0');
    // Either all bytes asked for arrive or the call throws. A read error is told apart from an
    // archive that is simply too short.
    if (count > 0 && std::fread(bytes.data(), 1, count, mFile) != count) {
      if (std::ferror(mFile)) {
        FailErrno(errno, when::kArchiveRead, "cannot read " + mPath);
      }
      Damaged("it ends early");
    }
    if (digest && mCipher == nullptr) {
      mDigest.Add(bytes);
    }
    return bytes;
  }

  // Call this after the header has been read raw and before the first Read. From then on Read
  // delivers unsealed bytes and the digest is no longer fed. The cipher is borrowed.
  void UseCipher(const CIndexCipher* cipher, std::string nonce) {
    mCipher = cipher;
    mNonce = std::move(nonce);
  }

  std::string Read(size_t count) {
    if (mCipher == nullptr) {
      return ReadRaw(count);
    }
    std::string out;
    // A request may span chunks: with 10 bytes left in the current one, Read(25) takes these 10,
    // unseals the next chunk and takes 15 from it.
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
      const std::string expected = mDigest.Finish();
      // Read without feeding the digest, matching the writer, which does not hash the stored
      // digest either.
      const std::string stored = ReadRaw(kDigestBytes, false);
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
    // Nothing may follow the chunk sealed as the last one, so a request for more means that an
    // entry claims more bytes than the body has.
    if (mLast) {
      Damaged("an entry runs past its end");
    }
    const std::string length = ReadRaw(4);
    const uint64_t size = GetUInt(length, 0, 4);
    // The length is checked before it is used to allocate memory: 4 damaged bytes could otherwise
    // ask for almost 4 GiB. The smallest value stands for an empty chunk, the largest for a full
    // one.
    if (size < CIndexCipher::kOverhead || size > kChunkBytes + CIndexCipher::kOverhead) {
      Damaged("a chunk has an impossible length");
    }
    const std::string sealed = ReadRaw(size_t(size));
    std::string plain;
    // Whether a chunk is the last is not stored openly but shows in which context opens it. The
    // ordinary case is tried first. An archive cut off between two chunks is noticed because no
    // last chunk has turned up.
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
  Digest mDigest;
  std::string mChunk;
  size_t mAt = 0;
  uint64_t mIndex = 0;
  bool mLast = false;
};

// An entry name may only name a place inside the package being restored.
bool SafeName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/' ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  size_t start = 0;
  // With <= a trailing slash is caught as well: for "a/" the second round starts at 2, the size of
  // the name, and finds an empty part. After the last part start is size + 1 and the loop ends.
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
  // The fixed 36 bytes: 8 of magic, three 4-byte numbers and the 16-byte nonce.
  const std::string header = in.ReadRaw(sizeof kMagic + 12 + kNonceBytes);
  if (header.compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) != 0) {
    in.Damaged("it does not begin like an archive");
  }
  if (GetUInt(header, 8, 4) != kArchiveFormat) {
    in.Damaged("its format " + std::to_string(GetUInt(header, 8, 4)) + " is unknown");
  }
  const uint64_t flags = GetUInt(header, 12, 4);
  if (GetUInt(header, 16, 4) != kChunkBytes || (flags & ~uint64_t(kFlagEncrypted)) != 0) {
    in.Damaged("its header is not one this engine writes");
  }
  const std::string nonce = header.substr(20, kNonceBytes);
  std::unique_ptr<CIndexCipher> cipher;
  if ((flags & kFlagEncrypted) != 0) {
    // These fields must be read in the order Write put them in: iterations, salt length, salt,
    // check length, check.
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
    // Tested before the package folder is created, so a wrong password leaves nothing behind.
    if (!cipher->Unseal(check, KeyCheckContext(nonce), text) || text != kKeyCheckText) {
      Fail(Kestrun::kKestWrongPassword, when::kArchiveRead, 0,
           "the password does not open " + archivePath);
    }
    in.UseCipher(cipher.get(), nonce);
  } else if (!password.empty()) {
    Fail(Kestrun::kKestWrongPassword, when::kArchiveRead, 0,
         archivePath + " is not encrypted; no password is expected");
  }

  // mkdir fails if the path already exists. That is what makes the removal in the handler below
  // acceptable: it can only hit a folder created by this call.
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
      // The name has passed SafeName, so the joined path stays below packagePath; that check must
      // come before any use of the name.
      const std::string path = KsJoinPath(packagePath, name);
      KsCreateFolder(KsParentFolder(path));
      // O_EXCL turns a name that occurs twice in the archive into an error instead of overwriting
      // the first file.
      FileDescriptor out(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (out.Get() < 0) {
        FailErrno(errno, when::kArchiveRead, "cannot create " + path);
      }
      while (left > 0) {
        // At most 1 MiB is held at a time, whatever size the entry claims: 2.5 MiB arrive as 1, 1
        // and 0.5 MiB. An entry of size 0 skips the loop and leaves an empty file.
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
      if (const int error = out.Close(); error != 0) {
        FailErrno(error, when::kArchiveRead, "cannot write " + path);
      }
    }
    // In a plain archive the content is verified only here, after the files have been written, so
    // the restored package must not be used before this returns.
    in.Finish();
  } catch (...) {
    // Nothing half-restored stays; the failure itself goes on to the caller.
    std::error_code ignored;
    // The form with an error code does not throw, so a failed removal cannot replace the exception
    // being passed on.
    std::filesystem::remove_all(packagePath, ignored);
    throw;
  }
}

}  // namespace

void kestrun::ExtractArchive(const std::string& archivePath, const std::string& packagePath,
                             const std::string& password) {
  Extract(archivePath, packagePath, password);
}
