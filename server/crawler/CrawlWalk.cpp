// CrawlWalk: the recursive walk and its filters. See CrawlWalk.h.
#include "crawler/CrawlWalk.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/HierarchicalException.h"
#include "runtime/FileBrowsing.h"
#include "runtime/FolderReading.h"
#include "runtime/TextConversion.h"

namespace {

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
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

class Walker {
 public:
  Walker(const KsCrawlOptions& options, KsCrawlSink& sink, const std::function<bool()>& stop)
      : mOptions(options), mSink(sink), mStop(stop) {
    for (const std::string& folder : options.ignoreFolders) {
      mIgnored.push_back(WithoutTrailingSlashes(folder));
    }
  }

  bool Run() {
    const std::string root = WithoutTrailingSlashes(mOptions.root);
    if (root.empty() || IsIgnored(root)) return true;
    TakeResumePoint(root);
    KsEntryFacts facts;
    const KsFolder none;
    if (!Look(none, root, root, facts)) return true;
    const std::string name = LastComponent(root);
    if ((mOptions.pathFlags & kKsPathFlagLocation) == 0 && mResumeAt.empty()) {
      Report(none, root, root, name, facts);
    }
    if (facts.IsFolder()) Enter(none, root, root, facts, {});
    return !mStopped;
  }

 private:
  // Resuming only means something for a point below the root; anything else walks it all.
  void TakeResumePoint(const std::string& root) {
    if (!mOptions.resumeAtPath) return;
    const std::string point = WithoutTrailingSlashes(*mOptions.resumeAtPath);
    const std::string prefix = root == "/" ? "/" : root + "/";
    if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0) {
      mResumeAt = Components(point.substr(prefix.size()));
    }
  }

  bool IsIgnored(const std::string& path) const {
    return std::find(mIgnored.begin(), mIgnored.end(), path) != mIgnored.end();
  }

  // One statx of name in folder; false when it is gone or may not be looked at (told).
  bool Look(const KsFolder& folder, const std::string& name, const std::string& path,
            KsEntryFacts& facts) {
    try {
      return KsStatEntryAt(folder, name, facts);
    } catch (const HierarchicalException& failure) {
      Refused(path, failure);
      return false;
    }
  }

  void Refused(const std::string& path, const HierarchicalException& failure) {
    if (KsIsPermissionRefusal(failure)) {
      mSink.PrivilegeError(path);
    } else {
      mSink.Skipped(path, failure.GetLevel(0).name);
    }
  }

  // opener and openName: where the folder is opened from (none and its full path for the
  // root, else its parent and its own name).
  void Enter(const KsFolder& opener, const std::string& openName, const std::string& path,
             const KsEntryFacts& facts, const std::vector<std::string>& parts) {
    KsFolder folder;
    std::vector<std::string> names;
    try {
      folder = KsOpenFolderAt(opener, openName);
      names = KsListFolderNames(folder);
    } catch (const HierarchicalException& failure) {
      // A folder that has gone since it was looked at is simply no longer there.
      if (failure.GetLevel(0).error != ENOENT) Refused(path, failure);
      return;
    }
    mAncestors.emplace_back(facts.device, facts.inode);
    for (const std::string& name : names) {
      if (mStop && mStop()) {
        mStopped = true;
        break;
      }
      Visit(folder, path, facts.device, parts, name);
      if (mStopped) break;
    }
    mAncestors.pop_back();
  }

  void Visit(const KsFolder& folder, const std::string& folderPath, uint64_t folderDevice,
             const std::vector<std::string>& parts, const std::string& name) {
    const std::string path = JoinPath(folderPath, name);
    std::vector<std::string> childParts = parts;
    childParts.push_back(name);
    // Before the resume point in walk order: a folder that holds the point is entered
    // without being reported, anything else is passed over whole.
    const bool beforeResume =
        !mResumeAt.empty() && std::lexicographical_compare(childParts.begin(), childParts.end(),
                                                           mResumeAt.begin(), mResumeAt.end());
    const bool holdsResume = beforeResume && IsPrefixOf(childParts, mResumeAt);
    if (beforeResume && !holdsResume) return;
    if (IsIgnored(path)) return;
    if (!KsIsValidUTF8(name)) {
      mSink.Skipped(path, "the name is not UTF-8");
      return;
    }
    if (name[0] == '.' && (mOptions.indexInvisibleFlags & kKsInvisibleFlagIndex) == 0) return;
    KsEntryFacts facts;
    if (!Look(folder, name, path, facts)) return;
    if (!beforeResume) Report(folder, name, path, name, facts);
    if (!facts.IsFolder()) return;
    const bool mountPoint = facts.isMountRoot || facts.device != folderDevice;
    const bool ownAncestor =
        std::find(mAncestors.begin(), mAncestors.end(),
                  std::make_pair(facts.device, facts.inode)) != mAncestors.end();
    if (mountPoint || ownAncestor) return;
    const bool matches = MatchesAny(mOptions.onlyInsideFolderPatterns, name);
    mMatchingAncestors += matches ? 1 : 0;
    Enter(folder, name, path, facts, childParts);
    mMatchingAncestors -= matches ? 1 : 0;
  }

  static bool MatchesAny(const std::vector<std::string>& patterns, const std::string& name) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
      return KsNameMatchesPattern(pattern, name);
    });
  }

  bool Wanted(const std::string& name, KsItemType type) const {
    if ((mOptions.fileTypeMask & KsItemTypeBit(type)) == 0) return false;
    if (mOptions.onlyExtractable && !KsItemTypeIsExtractable(type)) return false;
    if (!mOptions.onlyInsideFolderPatterns.empty() && mMatchingAncestors == 0) return false;
    if (type != KsItemType::kFolder && !mOptions.onlyFilePatterns.empty() &&
        !MatchesAny(mOptions.onlyFilePatterns, name)) {
      return false;
    }
    return true;
  }

  void Report(const KsFolder& folder, const std::string& entry, const std::string& path,
              const std::string& name, const KsEntryFacts& facts) {
    const KsItemType type = KsItemTypeOf(name, facts.mode);
    if (!Wanted(name, type)) return;
    KsCrawlItem item;
    item.path = path;
    item.name = name;
    item.type = type;
    item.modifiedMicroseconds = facts.modifiedMicroseconds;
    item.attributesChangedMicroseconds = facts.changedMicroseconds;
    item.createdMicroseconds = facts.hasBirth ? facts.bornMicroseconds : facts.modifiedMicroseconds;
    item.size = facts.size;
    item.visible = name.empty() || name[0] != '.';
    item.extractable = KsItemTypeIsExtractable(type);
    item.isFolder = facts.IsFolder();
    item.isLink = facts.IsSymbolicLink();
    if (!item.isLink) {
      try {
        // One listing first: most items have no attribute, and then it is the only look.
        for (const std::string& attribute : KsListAttributesAt(folder, entry)) {
          if (attribute == "user.xdg.tags") {
            KsReadUserAttributeAt(folder, entry, attribute, item.tags);
          } else if (attribute == "user.xdg.comment") {
            KsReadUserAttributeAt(folder, entry, attribute, item.keywords);
          }
        }
      } catch (const HierarchicalException& failure) {
        // The item is still worth reporting without them. A refusal needs no line: the
        // item's own reading (a folder's listing, a file's extraction) meets it again.
        if (!KsIsPermissionRefusal(failure)) {
          mSink.Skipped(path + " (tags and keywords)", failure.GetLevel(0).name);
        }
      }
    }
    mSink.Item(item);
  }

  const KsCrawlOptions& mOptions;
  KsCrawlSink& mSink;
  const std::function<bool()>& mStop;
  std::vector<std::string> mIgnored;
  std::vector<std::string> mResumeAt;  // components below the root; empty: no resuming
  std::vector<std::pair<uint64_t, uint64_t>> mAncestors;  // (device, inode) of open folders
  int mMatchingAncestors = 0;
  bool mStopped = false;
};

}  // namespace

bool KsCrawlWalk(const KsCrawlOptions& options, KsCrawlSink& sink,
                 const std::function<bool()>& shouldStop) {
  return Walker(options, sink, shouldStop).Run();
}
