// Writing archives of an index: one ".ksarchive" file holding the package as of its last
// commit, written on a worker thread while the index goes on being used. The file layout
// is in docs/engine.md ("Archive file"); what the reader shares is in KestrunArchiveFormat.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/UniqueFd.h"
#include "crypto/CIndexCipher.h"
#include "crypto/Sha256.h"
#include "engine/KestrunArchiveFormat.h"
#include "engine/KestrunMaintenance.h"
#include "runtime/CDateTime.h"
#include "runtime/CRandom.h"
#include "runtime/FileServices.h"
#include "threads/CThread.h"

namespace when = kestrun::when;
namespace meta = kestrun::meta;
using Impl = Kestrun::Impl;
using namespace kestrun::archive;

namespace {

// A snapshot that a commit overtakes twice while it is copied is taken again this often.
constexpr int kSnapshotAttempts = 5;

// The byte stream of the archive body: passed through, or cut into sealed chunks.
class ArchiveWriter {
 public:
  ArchiveWriter(int fd, std::string path, const CIndexCipher* cipher, std::string nonce,
                std::atomic<int64_t>& written)
      : mFd(fd),
        mPath(std::move(path)),
        mCipher(cipher),
        mNonce(std::move(nonce)),
        mWritten(written) {}

  void WriteHeader(const std::string& header) { Emit(header); }

  void Write(std::string_view bytes) {
    if (mCipher == nullptr) {
      Emit(bytes);
      return;
    }
    while (!bytes.empty()) {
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
      Emit(mDigest.Finish(), false);
    }
    if (::fsync(mFd) != 0) {
      FailErrno(errno, when::kArchive, "cannot write the archive " + mPath);
    }
  }

 private:
  void SealChunk(bool last) {
    std::string sealed = mCipher->Seal(mChunk, ChunkContext(mNonce, mChunkIndex++, last));
    std::string framed;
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
    while (done < bytes.size()) {
      const ssize_t n = ::write(mFd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        FailErrno(errno, when::kArchive, "cannot write the archive " + mPath);
      }
      done += size_t(n);
      mWritten += n;
    }
  }

  int mFd;
  std::string mPath;
  const CIndexCipher* mCipher;
  std::string mNonce;
  std::atomic<int64_t>& mWritten;
  // Over everything written, for archives without encryption (a sealed archive is
  // authenticated chunk by chunk instead).
  Sha256 mDigest;
  std::string mChunk;
  uint64_t mChunkIndex = 0;
};

struct Aborted {};

// One archive run, on its own thread. It uses the engine's state only through what the
// engine guarantees outlives it: Close and the destructor stop it first.
class ArchiveWorker : public CThread {
 public:
  // snapshots: the shards' committed revision, in order; single: the index is one
  // database in Database/ itself.
  ArchiveWorker(Impl& d, kestrun::MaintenanceState& state,
                std::vector<std::unique_ptr<Xapian::Database>> snapshots, bool single,
                std::string archivePath)
      : CThread(nullptr, nullptr, &state.workerEnded),
        mD(d),
        mState(state),
        mSnapshots(std::move(snapshots)),
        mSingle(single),
        mArchivePath(std::move(archivePath)) {}

 protected:
  int Run() override {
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
    CleanUp(failure);
    mSnapshots.clear();

    KestrunArchiveNotificationListener* listener = nullptr;
    {
      StMutexLocker lock(&mD.mutex);
      mState.lastArchiveFailure = failure;
      if (!failure.empty()) {
        mD.lastProblem = "the archive " + mArchivePath + " failed: " + failure;
      }
      if (status == Kestrun::kArchiveDone) {
        mD.lastArchiveDate = mFinishedAt;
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
    StMutexLocker lock(&mD.mutex);
    return f();
  }

  void CheckAbort() const {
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
    mWorkFolder = work;
    KsCreateFolder(work);
    const std::string copy = KsJoinPath(work, kestrun::kDatabaseFolder);
    TakeCopy(copy);
    CheckAbort();
    // The copies as one database, numbered as the index: the raw copies go by its ids.
    Xapian::Database database;
    for (size_t k = 0; k < mSnapshots.size(); ++k) {
      database.add_database(Xapian::Database(ShardCopy(copy, k), Xapian::DB_BACKEND_GLASS));
    }

    const std::string folder = KsParentFolder(mArchivePath);
    const std::string name = std::filesystem::path(mArchivePath).filename().string();
    mPartPath = KsCreateUniqueFile(folder, "." + name, "partial", 0644);
    UniqueFd out(::open(mPartPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (out.Get() < 0) {
      FailErrno(errno, when::kArchive, "cannot open " + mPartPath);
    }

    const CIndexCipher* cipher = mD.cipher.get();
    const std::string nonce = CRandom::Bytes(kNonceBytes);
    std::string header(kMagic, sizeof kMagic);
    PutUInt(header, kArchiveFormat, 4);
    PutUInt(header, cipher != nullptr ? kFlagEncrypted : 0, 4);
    PutUInt(header, kChunkBytes, 4);
    header += nonce;
    if (cipher != nullptr) {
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

    AddPackageFiles(writer);
    for (size_t k = 0; k < mSnapshots.size(); ++k) {
      const std::string folder = ShardCopy(copy, k);
      const std::string name = std::string(kestrun::kDatabaseFolder) +
                               (mSingle ? std::string() : "/" + std::to_string(k));
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
          AddFile(writer, name + "/" + entry.path().filename().string(), entry.path().string());
        }
      }
    }
    AddRawFiles(writer, database);

    std::string end;
    end.push_back(char(kEntryEnd));
    writer.Write(end);
    writer.Finish();
    if (const int error = out.Close(); error != 0) {
      FailErrno(error, when::kArchive, "cannot write the archive " + mPartPath);
    }
    CheckAbort();
    KsMoveFile(mPartPath, mArchivePath);
    mPartPath.clear();
    if (UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        parent.Get() >= 0) {
      // The rename is visible already; this only hurries it to the disk.
      (void)::fsync(parent.Get());
    }
    mFinishedAt = CDateTime::CurrentSeconds();
    std::string date;
    PutUInt(date, uint64_t(mFinishedAt), kestrun::kArchiveDateBytes);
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

  // Where shard k's copy goes under the copy's Database/ folder.
  std::string ShardCopy(const std::string& copy, size_t k) const {
    return mSingle ? copy : KsJoinPath(copy, std::to_string(k));
  }

  // Compacted copies of the committed revision that the snapshots were opened at, one per
  // shard. A reader of an older revision fails once the writer has committed twice more;
  // the copies are then taken again, all of them, from the newest commit, which is just
  // as consistent (the snapshots are reopened together, under the engine lock).
  void TakeCopy(const std::string& copy) {
    for (int attempt = 1;; ++attempt) {
      try {
        if (!mSingle) {
          KsCreateFolder(copy);
        }
        for (size_t k = 0; k < mSnapshots.size(); ++k) {
          if (!kestrun::WriteCompactedCopy(*mSnapshots[k], ShardCopy(copy, k), &mD.archiveAbort,
                                           when::kArchive)) {
            throw Aborted{};
          }
        }
        return;
      } catch (const HierarchicalException& e) {
        if (attempt >= kSnapshotAttempts ||
            e.First().name.find("DatabaseModifiedError") == std::string::npos) {
          throw;
        }
      }
      kestrun::RemoveFolderTree(copy);
      Locked([this] {
        for (auto& snapshot : mSnapshots) {
          snapshot->reopen();
        }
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
      if (it.depth() == 0 && (top == kestrun::kDatabaseFolder || top == kestrun::kRawFilesFolder ||
                              top == kestrun::kTemporaryFolder)) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code kind;
      if (it->is_symlink(kind) || !it->is_regular_file(kind)) {
        continue;
      }
      const std::string path = it->path().string();
      if (path == mPartPath || path == mArchivePath) {
        continue;
      }
      std::string bytes;
      try {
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
    kestrun::ForEachActiveDocument(database, [&](Xapian::docid docid) {
      CheckAbort();
      const int32_t id = int32_t(docid);
      int error = 0;
      UniqueFd fd = Locked([&] {
        const std::string path = mD.RawFilePath(id);
        const bool pending =
            std::any_of(mD.rawWritten.begin(), mD.rawWritten.end(),
                        [id](const kestrun::PendingRawFile& p) { return p.id == id; });
        const std::string committed = pending ? path + ".old" : path;
        UniqueFd opened(::open(committed.c_str(), O_RDONLY | O_CLOEXEC));
        error = errno;
        return opened;
      });
      if (fd.Get() < 0) {
        if (error == ENOENT) {
          return;  // no copy, or one removed by a commit since the snapshot
        }
        FailErrno(error, when::kArchive,
                  "cannot read the raw copy of document " + std::to_string(id));
      }
      const std::string name = std::string(kestrun::kRawFilesFolder) + "/" +
                               std::to_string(id >> 10) + "/" + std::to_string(id) + ".ksraw";
      AddDescriptor(writer, name, fd.Get(), "the raw copy of document " + std::to_string(id));
    });
  }

  void AddFile(ArchiveWriter& writer, const std::string& name, const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
      FailErrno(errno, when::kArchive, "cannot read " + path);
    }
    AddDescriptor(writer, name, fd.Get(), path);
  }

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
        Fail(Kestrun::kKestFileError, when::kArchive, 0, what + " became shorter while read");
      }
      writer.Write(std::string_view(buffer.data(), size_t(n)));
      left -= uint64_t(n);
    }
  }

  // Whatever happened, no work files and no partial archive stay behind.
  void CleanUp(std::string& failure) {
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
  std::vector<std::unique_ptr<Xapian::Database>> mSnapshots;
  bool mSingle;
  std::string mArchivePath;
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
  if (state.workerThread.load() == std::this_thread::get_id()) {
    return;
  }
  state.workerEnded.Wait();
  state.workerActive = false;
}

struct WorkerStopper {
  std::shared_ptr<kestrun::MaintenanceState> state;
  Impl* d;
  void operator()() const { StopArchiveWorker(*d, *state, true); }
};

}  // namespace

kestrun::MaintenanceState& kestrun::StateOf(Kestrun::Impl& d) {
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
  if (state.workerActive.load()) {
    if (!state.workerEnded.Immediate()) {
      Impl::Throw(kKestBusy, when::kArchive, 0, "an archive is already being written");
    }
    state.workerActive = false;
  }
  const std::string name = std::filesystem::path(archivePath).filename().string();
  if (archivePath.empty() || name.empty() || name == "." || name == "..") {
    Impl::Throw(kKestInvalidArgument, when::kArchive, 0,
                "an archive wants the path of a file: \"" + archivePath + "\"");
  }
  if (!KsIsFolder(KsParentFolder(archivePath))) {
    Impl::Throw(kKestFileError, when::kArchive, ENOENT,
                "the folder of the archive " + archivePath + " does not exist");
  }
  std::vector<std::unique_ptr<Xapian::Database>> snapshots;
  try {
    // Opened under the mutex: no commit is half-way, so this is the last committed
    // revision of every shard; what the writers hold uncommitted stays out of the archive.
    for (const auto& shard : d.shards) {
      snapshots.push_back(
          std::make_unique<Xapian::Database>(shard->path, Xapian::DB_BACKEND_GLASS));
    }
  } catch (const Xapian::Error& e) {
    Impl::ThrowXapian(e, when::kArchive, "the committed index cannot be read for an archive");
  }
  d.archiveAbort = false;
  d.currentArchiveSize = 0;
  d.archiveStatus = kArchiveRunning;
  state.workerThread = std::thread::id();
  try {
    CThread::Launch(std::make_unique<ArchiveWorker>(d, state, std::move(snapshots),
                                                    d.singleDatabaseLayout, archivePath));
  } catch (const HierarchicalException&) {
    d.archiveStatus = kArchiveFailed;
    throw;
  }
  state.workerActive = true;
}

void Kestrun::AbortArchive() {
  // Without the mutex: the worker takes it to finish, and this waits for the worker.
  Impl& d = *mImpl;
  if (d.stopWorkers.target<WorkerStopper>() == nullptr) {
    return;  // no archive was ever started
  }
  StopArchiveWorker(d, *d.stopWorkers.target<WorkerStopper>()->state, true);
}
