// CrawlWalk: the walk and its filters, with folders read ahead by worker threads. See
// CrawlWalk.h.
//
// A folder is read whole (ReadFolder): it is opened, listed, and every entry is looked
// at and decided (skipped, refused, reported, entered) into one record per listed name. The
// caller's thread replays those records in the walk's order, asking the stop test before
// each and calling the sink; a folder to enter is taken from the read-ahead (ReadAhead) when
// a worker has read it, read on the spot when none has started it, or waited for while one
// reads it. Every decision is made from the options, the path and the entry's facts alone,
// so where a folder is read changes nothing of what the sink is told nor of its order.
//
// Threads: the caller's thread replays and calls the sink; the workers only read folders
// and queue them under the read-ahead's mutex. Rules is immutable once built and shared.
#include "crawler/CrawlWalk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/HierarchicalException.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FolderReading.h"
#include "runtime/SystemFigures.h"
#include "runtime/TextConversion.h"
#include "threads/CMutex.h"
#include "threads/CSemaphore.h"
#include "threads/CThread.h"

namespace {

// Entries of the folders read ahead: what bounds the memory of the read-ahead besides
// kKsMaxFoldersReadAhead (a folder under way is read whole, as without read-ahead).
constexpr size_t kMaxEntriesAhead = 65536;
// A worker's turn of the lock: about this many entries' worth of folders, at most this many.
constexpr size_t kEntriesPerTurn = 256;
constexpr size_t kMaxFoldersPerTurn = 16;

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::vector<std::string> Components(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    if (end > start) parts.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool IsPrefixOf(const std::vector<std::string>& prefix, const std::vector<std::string>& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  if (folder != "/") path = folder;
  path += '/';
  path += name;
  return path;
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

using Identity = std::pair<uint64_t, uint64_t>;  // (device, inode)

// Something the sink is told besides an item: a refusal or a skipped entry.
struct Note {
  enum Kind : uint8_t { kNone, kPrivilegeError, kSkipped };
  Kind kind = kNone;
  std::string path;
  std::string reason;
};

// A folder to read: where it is opened from and what its entries inherit from above.
struct FolderTask {
  std::shared_ptr<const KsFolder> opener;  // its parent; null for the root (by full path)
  std::string openName;                    // its name in the parent, or the root's path
  std::string path;
  std::vector<std::string> parts;  // components below the root: its place in the walk order
  uint64_t device = 0;
  std::vector<Identity> ancestors;    // its own and those of the folders above it
  bool insideMatchingFolder = false;  // it or a folder above it matches a folder pattern
};

// One listed name, decided: told in this order on the caller's thread.
struct Entry {
  Note note;                        // before the item
  std::optional<KsCrawlItem> item;  // reported
  int child = -1;                   // entered: its index in FolderRead::children
};

struct FolderRead {
  Note failure;  // the folder could not be opened or listed
  std::vector<Entry> entries;
  std::vector<FolderTask> children;  // the folders to enter, in order
};

// The walk order of two folders: their components compared one by one, bytewise.
struct WalkOrder {
  bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// What a crawl request decides about each entry; any thread.
class Rules {
 public:
  explicit Rules(const KsCrawlOptions& options) : mOptions(options) {
    for (const std::string& folder : options.ignoreFolders) {
      mIgnored.push_back(WithoutTrailingSlashes(folder));
    }
  }

  // Resuming only means something for a point below the root; anything else walks it all.
  void TakeResumePoint(const std::string& root) {
    if (!mOptions.resumeAtPath) return;
    const std::string point = WithoutTrailingSlashes(*mOptions.resumeAtPath);
    const std::string prefix = root == "/" ? "/" : root + "/";
    if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0) {
      mResumeAt = Components(point.substr(prefix.size()));
    }
  }

  bool IsResuming() const { return !mResumeAt.empty(); }

  bool IsIgnored(const std::string& path) const {
    return std::find(mIgnored.begin(), mIgnored.end(), path) != mIgnored.end();
  }

  static Note Refusal(const std::string& path, const HierarchicalException& failure) {
    if (KsIsPermissionRefusal(failure)) return {Note::kPrivilegeError, path, {}};
    return {Note::kSkipped, path, failure.GetLevel(0).name};
  }

  // One statx of name in folder; false when it is gone or may not be looked at (noted).
  static bool Look(const KsFolder& folder, const std::string& name, const std::string& path,
                   KsEntryFacts& facts, Note& note) {
    try {
      return KsStatEntryAt(folder, name, facts);
    } catch (const HierarchicalException& failure) {
      note = Refusal(path, failure);
      return false;
    }
  }

  // Fills item for an entry that passes the filters, else leaves it empty; an attribute
  // failure other than a refusal is noted.
  void Report(const KsFolder& folder, const std::string& entry, const std::string& path,
              const std::string& name, const KsEntryFacts& facts, bool insideMatchingFolder,
              std::optional<KsCrawlItem>& reported, Note& note) const {
    const KsItemType type = KsItemTypeOf(name, facts.mode);
    if (!Wanted(name, type, insideMatchingFolder)) return;
    KsCrawlItem* item = &reported.emplace();
    item->path = path;
    item->name = name;
    item->type = type;
    item->modifiedMicroseconds = facts.modifiedMicroseconds;
    item->attributesChangedMicroseconds = facts.changedMicroseconds;
    item->createdMicroseconds =
        facts.hasBirth ? facts.bornMicroseconds : facts.modifiedMicroseconds;
    item->size = facts.size;
    item->visible = name.empty() || name[0] != '.';
    item->extractable = KsItemIsExtractable(name, type);
    item->isFolder = facts.IsFolder();
    item->isLink = facts.IsSymbolicLink();
    if (!item->isLink) {
      try {
        // One listing first: most items have no attribute, and then it is the only look.
        for (const std::string& attribute : KsListAttributesAt(folder, entry)) {
          if (attribute == "user.xdg.tags") {
            KsReadUserAttributeAt(folder, entry, attribute, item->tags);
          } else if (attribute == "user.xdg.comment") {
            KsReadUserAttributeAt(folder, entry, attribute, item->keywords);
          }
        }
      } catch (const HierarchicalException& failure) {
        // The item is still worth reporting without them. A refusal needs no line: the
        // item's own reading (a folder's listing, a file's extraction) meets it again.
        if (!KsIsPermissionRefusal(failure)) {
          note = {Note::kSkipped, path + " (tags and keywords)", failure.GetLevel(0).name};
        }
      }
    }
  }

  // Opens, lists and decides every entry of task's folder. abandoned, when set, ends the
  // reading early: its result is then incomplete and must not be replayed.
  FolderRead ReadFolder(const FolderTask& task, const std::atomic<bool>* abandoned) const {
    FolderRead read;
    std::shared_ptr<const KsFolder> folder;
    std::vector<std::string> names;
    const KsFolder none;
    try {
      folder = std::make_shared<const KsFolder>(
          KsOpenFolderAt(task.opener ? *task.opener : none, task.openName));
      names = KsListFolderNames(*folder);
    } catch (const HierarchicalException& failure) {
      // A folder that has gone since it was looked at is simply no longer there.
      if (failure.GetLevel(0).error != ENOENT) read.failure = Refusal(task.path, failure);
      return read;
    }
    read.entries.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed)) break;
      Decide(task, folder, names[i], read, read.entries[i]);
    }
    return read;
  }

 private:
  void Decide(const FolderTask& task, const std::shared_ptr<const KsFolder>& folder,
              const std::string& name, FolderRead& read, Entry& entry) const {
    std::string path = JoinPath(task.path, name);
    // Before the resume point in walk order: a folder that holds the point is entered
    // without being reported, anything else is passed over whole.
    bool beforeResume = false;
    if (IsResuming()) {
      std::vector<std::string> parts = task.parts;
      parts.push_back(name);
      beforeResume = WalkOrder()(parts, mResumeAt);
      if (beforeResume && !IsPrefixOf(parts, mResumeAt)) return;
    }
    if (IsIgnored(path)) return;
    if (!KsIsValidUTF8(name)) {
      entry.note = {Note::kSkipped, std::move(path), "the name is not UTF-8"};
      return;
    }
    if (name[0] == '.' && (mOptions.indexInvisibleFlags & kKsInvisibleFlagIndex) == 0) return;
    KsEntryFacts facts;
    if (!Look(*folder, name, path, facts, entry.note)) return;
    if (!beforeResume) {
      Report(*folder, name, path, name, facts, task.insideMatchingFolder, entry.item, entry.note);
    }
    if (!facts.IsFolder()) return;
    const bool mountPoint = facts.isMountRoot || facts.device != task.device;
    const Identity identity(facts.device, facts.inode);
    const bool ownAncestor =
        std::find(task.ancestors.begin(), task.ancestors.end(), identity) != task.ancestors.end();
    if (mountPoint || ownAncestor) return;
    FolderTask child;
    child.opener = folder;
    child.openName = name;
    child.path = std::move(path);
    child.parts = task.parts;
    child.parts.push_back(name);
    child.device = facts.device;
    child.ancestors = task.ancestors;
    child.ancestors.push_back(identity);
    child.insideMatchingFolder =
        task.insideMatchingFolder || MatchesAny(mOptions.onlyInsideFolderPatterns, name);
    entry.child = int(read.children.size());
    read.children.push_back(std::move(child));
  }

  static bool MatchesAny(const std::vector<std::string>& patterns, const std::string& name) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
      return KsNameMatchesPattern(pattern, name);
    });
  }

  bool Wanted(const std::string& name, KsItemType type, bool insideMatchingFolder) const {
    if ((mOptions.fileTypeMask & KsItemTypeBit(type)) == 0) return false;
    if (mOptions.onlyExtractable && !KsItemIsExtractable(name, type)) return false;
    if (!mOptions.onlyInsideFolderPatterns.empty() && !insideMatchingFolder) return false;
    if (type != KsItemType::kFolder && !mOptions.onlyFilePatterns.empty() &&
        !MatchesAny(mOptions.onlyFilePatterns, name)) {
      return false;
    }
    return true;
  }

  const KsCrawlOptions& mOptions;
  std::vector<std::string> mIgnored;
  std::vector<std::string> mResumeAt;  // components below the root; empty: no resuming
};

// The folders known to the walk and not yet replayed, read by workers in walk order (the
// first pending one first) at most kKsMaxFoldersReadAhead folders and kMaxEntriesAhead
// entries ahead of the caller. Schedule and Take are the caller's thread's; the workers run
// Work. Everything below is guarded by mMutex; mWork and mDone are bound to it.
//
// Waking a thread costs more than reading a small folder, so nobody is woken for nothing:
// an idle worker only when there is a folder for it and room ahead, and once the room has
// run out, only when a quarter of it is free again; the caller only for the folder it waits
// for. For the same reason the lock is held for no copy and no allocation of a folder's
// entries: a worker reads from its slot's task in place and prepares the slots of the
// folders it found before it takes the lock; and the caller takes the lock once for many
// folders, harvesting all that are read (HarvestLocked).
class ReadAhead {
 public:
  ReadAhead(const Rules& rules, int threads) : mRules(rules) {
    mReady.reserve(kKsMaxFoldersReadAhead);  // never more: each is a folder ahead
    mWork.SetExternalMutex(&mMutex);
    mDone.SetExternalMutex(&mMutex);
    for (int i = 0; i < threads; ++i) {
      try {
        CThread::Launch(std::make_unique<Worker>(*this));
        ++mWorkers;
      } catch (const HierarchicalException&) {
        break;  // the system has no more threads to give: the caller reads the rest
      }
    }
  }

  // Ends the workers, a reading under way included, and waits until they have gone.
  ~ReadAhead() {
    {
      StMutexLocker lock(&mMutex);
      mAbandoned.store(true, std::memory_order_relaxed);
      for (int i = 0; i < mWorkers; ++i) mWork.Post();
    }
    for (int i = 0; i < mWorkers; ++i) mEnded.Wait();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  void Schedule(const std::vector<FolderTask>& tasks) {
    Slots fresh = Prepare(tasks);
    StMutexLocker lock(&mMutex);
    AddPendingLocked(fresh);
  }

  // task's folder read: a worker's, or read here when none has started it.
  FolderRead Take(const FolderTask& task) {
    if (FolderRead read; TakeFromHarvest(task, read)) return read;
    StMutexLocker lock(&mMutex);
    for (;;) {
      HarvestLocked();
      if (FolderRead read; TakeFromHarvest(task, read)) return read;
      const auto slot = mSlots.find(task.parts);
      if (slot == mSlots.end() || slot->second.state == Slot::kPending) {
        Slots::node_type node;  // freed once the lock is given up
        if (slot != mSlots.end()) {
          mPendingOrder.erase(slot);
          node = mSlots.extract(slot);
        }
        lock.Unlock();
        FolderRead read = mRules.ReadFolder(task, nullptr);
        Schedule(read.children);
        return read;
      }
      mAwaited = &slot->first;  // a worker reads it
      mDone.Wait();
      mAwaited = nullptr;
    }
  }

 private:
  struct Slot {
    enum State { kPending, kReading, kReady };
    State state = kPending;
    FolderTask task;
    FolderRead read;
  };
  using Slots = std::map<std::vector<std::string>, Slot, WalkOrder>;
  struct SlotOrder {
    bool operator()(Slots::iterator a, Slots::iterator b) const {
      return WalkOrder()(a->first, b->first);
    }
  };

  class Worker : public CThread {
   public:
    explicit Worker(ReadAhead& owner) : CThread(nullptr, nullptr, &owner.mEnded), mOwner(owner) {}

   protected:
    int Run() override {
      mOwner.Work();
      return 0;
    }

   private:
    ReadAhead& mOwner;
  };

  static Slots Prepare(const std::vector<FolderTask>& tasks) {
    Slots fresh;
    for (const FolderTask& task : tasks) {
      fresh.try_emplace(task.parts, Slot{Slot::kPending, task, {}});
    }
    return fresh;
  }

  // Wakes at most count idle workers, when there is work and room for them.
  void WakeWorkersLocked(size_t count) {
    if (mFull) return;
    for (count = std::min({count, mIdle, mPendingOrder.size()}); count > 0; --count) {
      --mIdle;  // taken by this post: a second post never counts on the same sleeper
      mWork.Post();
    }
  }

  void AddPendingLocked(Slots& fresh) {
    const size_t added = fresh.size();
    while (!fresh.empty()) {
      const auto inserted = mSlots.insert(fresh.extract(fresh.begin()));
      if (inserted.inserted) mPendingOrder.insert(inserted.position);
    }
    WakeWorkersLocked(added);
  }

  // The caller's thread: takes every folder read so far out of the shared slots in one go,
  // and gives back the room of those it has replayed since, so that it takes the lock once
  // for many folders, not once for each.
  void HarvestLocked() {
    for (const Slots::iterator slot : mReady) mHarvest.insert(mSlots.extract(slot));
    mReady.clear();
    mFoldersAhead -= mTakenFolders;
    mEntriesAhead -= mTakenEntries;
    mTakenFolders = mTakenEntries = 0;
    if (mFull && mFoldersAhead <= kKsMaxFoldersReadAhead * 3 / 4 &&
        mEntriesAhead <= kMaxEntriesAhead * 3 / 4) {
      mFull = false;
      WakeWorkersLocked(size_t(mWorkers));
    }
  }

  // The caller's thread, without the lock: task's folder when it was harvested.
  bool TakeFromHarvest(const FolderTask& task, FolderRead& read) {
    const auto slot = mHarvest.find(task.parts);
    if (slot == mHarvest.end()) return false;
    read = std::move(slot->second.read);
    mHarvest.erase(slot);
    ++mTakenFolders;
    mTakenEntries += read.entries.size();
    if (mTakenFolders >= kKsMaxFoldersReadAhead / 4 || mTakenEntries >= kMaxEntriesAhead / 4) {
      StMutexLocker lock(&mMutex);
      HarvestLocked();
    }
    return true;
  }

  // A worker's body: takes the first pending folders (as many as make about
  // kEntriesPerTurn entries by the folders it read last, so that small folders do not cost
  // one turn of the lock each), reads them, and hands them over in one turn.
  void Work() {
    size_t batch = 1;
    // Nothing below allocates once slots are taken, short of reading the folders: a
    // failure there must not leave a slot marked as being read, which the caller would
    // wait for without end.
    std::vector<Slots::iterator> taken;
    taken.reserve(kMaxFoldersPerTurn);
    std::vector<FolderRead> reads(kMaxFoldersPerTurn);
    std::vector<char> done(kMaxFoldersPerTurn);
    StMutexLocker lock(&mMutex);
    while (!mAbandoned.load(std::memory_order_relaxed)) {
      if (mPendingOrder.empty() || mFull) {
        ++mIdle;
        mWork.Wait();
        continue;
      }
      taken.clear();
      while (taken.size() < batch && !mPendingOrder.empty() &&
             mFoldersAhead < kKsMaxFoldersReadAhead && mEntriesAhead < kMaxEntriesAhead) {
        const Slots::iterator slot = *mPendingOrder.begin();
        mPendingOrder.erase(mPendingOrder.begin());
        slot->second.state = Slot::kReading;
        ++mFoldersAhead;
        taken.push_back(slot);
      }
      if (taken.empty()) {
        mFull = true;
        continue;
      }
      lock.Unlock();
      // The slots stay put while they are read: only Take removes one, and it waits for
      // such a one; nobody else touches their tasks meanwhile.
      Slots fresh;
      size_t entries = 0;
      for (size_t i = 0; i < taken.size(); ++i) {
        done[i] = false;
        try {
          reads[i] = mRules.ReadFolder(taken[i]->second.task, &mAbandoned);
          Slots children = Prepare(reads[i].children);
          fresh.merge(children);
          entries += reads[i].entries.size();
          done[i] = 1;
        } catch (...) {
          // Out of memory or the like: the caller's thread reads the folder itself and
          // meets the failure there, where the walk's own failures go.
        }
      }
      batch =
          std::clamp(kEntriesPerTurn * taken.size() / (entries + 1), size_t(1), kMaxFoldersPerTurn);
      lock.ChangeMutex(&mMutex);
      for (size_t i = 0; i < taken.size(); ++i) {
        const Slots::iterator slot = taken[i];
        if (done[i]) {
          mEntriesAhead += reads[i].entries.size();
          slot->second.state = Slot::kReady;
          slot->second.read = std::move(reads[i]);
          mReady.push_back(slot);
        } else {
          // Left pending but out of the workers' order: only the caller takes it now.
          --mFoldersAhead;
          slot->second.state = Slot::kPending;
        }
        if (mAwaited == &slot->first) mDone.Post();
      }
      try {
        AddPendingLocked(fresh);
      } catch (...) {
        // Folders left out of the slots are read by the caller's thread when it comes to
        // them, as it reads any it does not find.
      }
    }
  }

  const Rules& mRules;
  CMutex mMutex;
  CSemaphore mWork;   // one post per idle worker woken
  CSemaphore mDone;   // posted when the folder the caller waits for is read
  CSemaphore mEnded;  // posted by each worker as it ends
  int mWorkers = 0;
  std::atomic<bool> mAbandoned{false};
  Slots mSlots;
  std::set<Slots::iterator, SlotOrder> mPendingOrder;  // the pending slots workers may take
  size_t mIdle = 0;                     // workers waiting for a post of mWork and not yet given one
  std::vector<Slots::iterator> mReady;  // slots read and not yet harvested
  size_t mFoldersAhead = 0;  // folders being read, read or harvested, and not yet given back
  size_t mEntriesAhead = 0;  // entries of those read
  // The caller's thread's own, outside the lock: the folders harvested, and those taken
  // from them whose room is not yet given back.
  Slots mHarvest;
  size_t mTakenFolders = 0;
  size_t mTakenEntries = 0;
  bool mFull = false;  // a worker found no room: none is woken until a quarter is free
  const std::vector<std::string>* mAwaited = nullptr;  // the key the caller waits for
};

class Walker {
 public:
  Walker(const KsCrawlOptions& options, KsCrawlSink& sink, const std::function<bool()>& stop)
      : mOptions(options), mRules(options), mSink(sink), mStop(stop) {}

  bool Run() {
    const std::string root = WithoutTrailingSlashes(mOptions.root);
    if (root.empty() || mRules.IsIgnored(root)) return true;
    mRules.TakeResumePoint(root);
    KsEntryFacts facts;
    Note note;
    const KsFolder none;
    const bool found = Rules::Look(none, root, root, facts, note);
    Tell(note);
    if (!found) return true;
    const std::string name = LastComponent(root);
    if ((mOptions.pathFlags & kKsPathFlagLocation) == 0 && !mRules.IsResuming()) {
      Note attributes;
      std::optional<KsCrawlItem> item;
      mRules.Report(none, root, root, name, facts, false, item, attributes);
      Tell(attributes);
      if (item) mSink.Item(*item);
    }
    if (!facts.IsFolder()) return true;
    FolderTask task;
    task.openName = root;
    task.path = root;
    task.device = facts.device;
    task.ancestors = {{facts.device, facts.inode}};
    const int threads = ReadAheadThreads();
    if (threads > 0) mReadAhead = std::make_unique<ReadAhead>(mRules, threads);
    Replay(Obtain(task));
    mReadAhead.reset();
    return !mStopped;
  }

 private:
  int ReadAheadThreads() const {
    if (mOptions.readAheadThreads >= 0) return mOptions.readAheadThreads;
    // One processor is left to the caller's thread. More than kKsMaxReadAheadThreads seldom
    // pays: the caller's thread, which tells the sink, is then what the walk waits for.
    return std::clamp(KsOnlineProcessors() - 1, 0, kKsMaxReadAheadThreads);
  }

  FolderRead Obtain(const FolderTask& task) {
    return mReadAhead ? mReadAhead->Take(task) : mRules.ReadFolder(task, nullptr);
  }

  void Tell(const Note& note) {
    if (note.kind == Note::kPrivilegeError) mSink.PrivilegeError(note.path);
    if (note.kind == Note::kSkipped) mSink.Skipped(note.path, note.reason);
  }

  void Replay(const FolderRead& read) {
    Tell(read.failure);
    for (const Entry& entry : read.entries) {
      if (mStop && mStop()) {
        mStopped = true;
        return;
      }
      Tell(entry.note);
      if (entry.item) mSink.Item(*entry.item);
      if (entry.child >= 0) {
        Replay(Obtain(read.children[size_t(entry.child)]));
        if (mStopped) return;
      }
    }
  }

  const KsCrawlOptions& mOptions;
  Rules mRules;
  KsCrawlSink& mSink;
  const std::function<bool()>& mStop;
  std::unique_ptr<ReadAhead> mReadAhead;
  bool mStopped = false;
};

}  // namespace

bool KsCrawlWalk(const KsCrawlOptions& options, KsCrawlSink& sink,
                 const std::function<bool()>& shouldStop) {
  return Walker(options, sink, shouldStop).Run();
}
