// ks-engine: the index engine from the command line, for operators, tests and benchmarks.
// Each command opens the index, does one thing and closes it again, so every command
// that changes the index commits before it returns; a command that fails half-way leaves
// the index as it was at its last commit.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "EngineTool.h"
#include "EngineToolRecord.h"
#include "base/HierarchicalException.h"
#include "engine/Kestrun.h"
#include "foundation/DocDataRecord.h"
#include "runtime/FileServices.h"
#include "runtime/TextConversion.h"

namespace {

using namespace engine_tool;

// Runs one index command per process. The main function takes the options out of the words, reads
// the password if asked, and hands the remaining words to Run, which chooses a command by its name
// and exact word count. The commands defined here each open a ToolIndex in the mode they need,
// work through its engine and close it before they report. Paths go through KeyPathOf on the way
// in, so that find and remove look for the same key that add stored. Exceptions end in main as a
// message and the failure status.
const char kUsage[] =
    "usage: ks-engine [--password-stdin] [OPTIONS] COMMAND INDEX [ARGUMENT]\n"
    "  create INDEX             a new, empty index (refused when INDEX exists); --shards N:\n"
    "                           its databases written in parallel (1 to 64; by default one\n"
    "                           per processor, at most 16)\n"
    "  add INDEX FOLDER         indexes every text file under FOLDER (a file already in\n"
    "                           the index under its path is replaced), then commits; a\n"
    "                           missing INDEX is created first (--shards N as for create)\n"
    "  check INDEX              checks the index (its shards, ids, keys and counters):\n"
    "                           \"consistent\", or each problem on a line and status 1;\n"
    "                           opened for writing, which settles a commit that stopped\n"
    "                           between shards, unless another process has it open\n"
    "  stats INDEX              the index's figures, one \"name: value\" per line\n"
    "  find INDEX PATH          prints the id of the document of the file at PATH\n"
    "  docs INDEX               one line per active document in id order: ID, SIZE,\n"
    "                           MODIFIED (seconds since 1970) and PATH, separated by tabs,\n"
    "                           from its document-data record\n"
    "  record INDEX PATH        the document-data record of the file at PATH, one\n"
    "                           \"name: value\" per field, dates in ISO 8601 (UTC)\n"
    "  terms INDEX [PREFIX]     the index's terms beginning with PREFIX (field prefix\n"
    "                           included: XN for file names...), each with the number of\n"
    "                           documents holding it, tab-separated, in byte order\n"
    "  search INDEX STRING      the documents a search string finds (docs/engine.md,\n"
    "                           \"Queries\"), best first, else in id order: one\n"
    "                           \"ID<tab>RANK<tab>PATH\" line each (RANK -1 when unranked);\n"
    "                           --fields MASK: the fields searched (bit 0 content, 1 file\n"
    "                           name, 2 parent folder, 3 people, 4 keywords, 5 other\n"
    "                           metadata, 6 title, 7 tags, 8 Spotlight attributes; all by\n"
    "                           default), decimal or 0x-hexadecimal; --max N: at most N\n"
    "                           results; --timeout S: stop after S seconds (status 2)\n"
    "  excerpt INDEX ID STRING  the excerpt of document ID's contents around what STRING\n"
    "                           finds; --words N: its length in words (default 20)\n"
    "  suggest INDEX WORD       the index's words near WORD, most frequent first;\n"
    "                           --distance N: edits allowed (default 2, at most 8)\n"
    "  remove INDEX PATH        makes that document obsolete, then commits\n"
    "  commit INDEX             commits the index\n"
    "  archive INDEX [ARCHIVE]  writes an archive of the index, by default NAME.ksarchive\n"
    "                           beside INDEX\n"
    "  compact INDEX            rewrites the index compactly, without obsolete documents\n"
    "--password-stdin: the index's password is the first line of standard input; an index\n"
    "created with it is encrypted.\n"
    "Exit status: 0 done, 1 no such document (find, remove, record, search, excerpt), term\n"
    "or suggestion, or an index that is not consistent (check), 2 failure or bad usage.\n";

// Files larger than this are left out: their text would not fit a document's field.
constexpr uintmax_t kMaxFileBytes = uintmax_t(1) << 30;

int Create(const std::string& index, const std::string& password, int32_t shards) {
  std::error_code ec;
  // Looks at the entry itself and does not follow it, so a dangling link also counts as something
  // there. A status that cannot be read is refused as well, since its type is not not_found.
  if (std::filesystem::symlink_status(index, ec).type() != std::filesystem::file_type::not_found)
    throw std::runtime_error("something already exists at " + index);
  ToolIndex tool(index, ToolIndex::Mode::kCreate, password, shards);
  tool.Close();
  return 0;
}

// One instance goes by reference through the whole walk. Each file that reaches AddFile raises
// exactly one of the counters; skipped also counts folders that could not be listed. Links and
// special files appear in none.
struct AddCounts {
  long added = 0, replaced = 0, notText = 0, skipped = 0;
};

// Returns nothing, so that callers can report and leave in one return statement. The messages go
// to standard error and keep the counts on standard output apart; a skipped file does not change
// the exit status.
void Skip(AddCounts& counts, const std::string& path, const std::string& why) {
  std::fprintf(stderr, "ks-engine: skipped %s: %s\n", path.c_str(), why.c_str());
  ++counts.skipped;
}

// The file's dates and size as the indexer's crawler reports them; false when the file's
// status cannot be read.
bool FileFacts(const std::string& path, EngineToolFileFacts& facts) {
  struct statx status {};
  // On failure errno is left as statx set it, and AddFile turns it into the reason it prints.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &status) != 0) {
    return false;
  }
  facts.modified = status.stx_mtime.tv_sec;
  facts.attributesChanged = status.stx_ctime.tv_sec;
  // Not every file system records a creation time; the mask says whether this one did. If not, the
  // modification time stands in for it.
  facts.created =
      (status.stx_mask & STATX_BTIME) != 0 ? int64_t(status.stx_btime.tv_sec) : facts.modified;
  facts.size = int64_t(status.stx_size);
  return true;
}

// Adds the new document first and retires the old one only after that has worked, so a file that
// cannot be read or added keeps its earlier document. Each reason to leave a file out ends this
// call alone, and the walk goes on.
void AddFile(ToolIndex& tool, const std::filesystem::path& file, AddCounts& counts) {
  const std::string path = file.string();
  EngineToolFileFacts facts;
  if (!FileFacts(path, facts)) return Skip(counts, path, std::strerror(errno));
  // Tested on the reported size, before the file is read into memory.
  if (uintmax_t(facts.size) > kMaxFileBytes) return Skip(counts, path, "larger than 1 GiB");
  std::string bytes;
  try {
    bytes = KsReadFile(path);
  } catch (const HierarchicalException& e) {
    return Skip(counts, path, std::strerror(e.First().error));
  }
  // A NUL byte is what sets binary files apart from text in practice.
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
    ++counts.notText;
    return;
  }

  const std::u16string content = DecodeText(bytes);
  bytes.clear();
  const std::u16string name = DecodeText(file.filename().string());
  const std::u16string folder = DecodeText(file.parent_path().filename().string());
  // Fields not set below stay null with length zero. The array holds bare pointers into content,
  // name and folder, so those strings must stay alive and unchanged until AddDocument returns.
  const char16_t* texts[Kestrun::kFieldCount] = {};
  int32_t lengths[Kestrun::kFieldCount] = {};
  texts[Kestrun::kFieldContent] = content.data();
  lengths[Kestrun::kFieldContent] = int32_t(content.size());
  texts[Kestrun::kFieldFileName] = name.data();
  lengths[Kestrun::kFieldFileName] = int32_t(name.size());
  texts[Kestrun::kFieldParentFolder] = folder.data();
  lengths[Kestrun::kFieldParentFolder] = int32_t(folder.size());

  // Looked up before the add, because afterwards the same path would belong to two documents and
  // the lookup could return the new one.
  const int32_t previous = tool.Find(path);
  Kestrun& engine = tool.Engine();
  const std::string record = EngineToolFileRecord(tool.Version(), path, facts);
  int32_t id = engine.AddDocument(texts, lengths, 1, Kestrun::kCompressionZstd, 10000, -1,
                                  record.data(), nullptr, int32_t(record.size()));
  // A negative id means that nothing was added. Returning here leaves the previous document
  // active.
  if (id < 0) return Skip(counts, path, "not added: " + engine.GetLastProblem());
  if (previous >= 0) {
    // Reached only with the new document in place, so the path is not left without one by a failed
    // add.
    engine.RemoveDocument(previous);
    ++counts.replaced;
  } else {
    ++counts.added;
  }
}

// Walks the folder depth first in bytewise name order, so that the same tree always gets
// its ids in the same order. Symbolic links are not followed: a linked file is indexed
// under its own path when the walk reaches it, and a link cannot make the walk loop.
void AddFolder(ToolIndex& tool, const std::filesystem::path& folder, AddCounts& counts) {
  // The entries are collected and sorted before any is visited, because a directory iterator gives
  // them in no defined order.
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  // An error while advancing ends the loop with ec set, so it is tested both in the condition and
  // after the loop. A folder that fails half-way is skipped whole: the entries already collected
  // are not indexed.
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  if (ec) return Skip(counts, folder.string(), ec.message());
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    // The type is read without following links, which is what keeps linked files and folders out.
    // An entry that has vanished since the listing matches neither branch and is passed over
    // without a message.
    auto type = std::filesystem::symlink_status(entry, ec).type();
    if (type == std::filesystem::file_type::directory)
      AddFolder(tool, entry, counts);
    else if (type == std::filesystem::file_type::regular)
      AddFile(tool, entry, counts);
  }
}

// Nothing here waits for the engine's writers: each file is looked up and added on the
// engine's fast path, and the commit at the end waits for them once.
int Add(const std::string& index, const std::string& folder, const std::string& password,
        int32_t shards) {
  // Every path found by the walk is built on this root, so the keys stored in the index begin with
  // it.
  const std::string root = KeyPathOf(folder);
  std::error_code ec;
  // Tested before the index is opened, so that a mistyped folder does not leave a new, empty index
  // behind. Unlike the test in the walk, this one follows links.
  if (std::filesystem::status(root, ec).type() != std::filesystem::file_type::directory)
    throw std::runtime_error("not a folder: " + folder);
  ToolIndex tool(index, ToolIndex::Mode::kCreate, password, shards);
  AddCounts counts;
  AddFolder(tool, root, counts);
  // The one commit of the whole run. An exception during the walk passes it by, and the index then
  // stays at its last commit.
  tool.Engine().CommitIndex(0);
  tool.Close();
  std::printf("added: %ld\nreplaced: %ld\nnot text: %ld\nskipped: %ld\n", counts.added,
              counts.replaced, counts.notText, counts.skipped);
  return 0;
}

// The documents figure includes the obsolete ones, so the active number is the difference: 120
// documents with 20 obsolete give 100 active. The casts make the arguments fit the format whatever
// 64-bit type the fields have.
void PrintStatistics(Kestrun& engine) {
  KestrunStatistics s;
  engine.GetStatistics(s);
  std::printf("documents: %lld\n", (long long)s.documents);
  std::printf("obsolete documents: %lld\n", (long long)s.obsoleteDocuments);
  std::printf("active documents: %lld\n", (long long)(s.documents - s.obsoleteDocuments));
  std::printf("distinct words: %lld\n", (long long)s.distinctWords);
  std::printf("index size: %lld\n", (long long)s.indexSize);
  std::printf("temporary size: %lld\n", (long long)s.temporarySize);
  std::printf("stored contents size: %lld\n", (long long)s.storedContentsSize);
  std::printf("stored documents size: %lld\n", (long long)s.storedDocumentsSize);
}

int Stats(const std::string& index, const std::string& password) {
  ToolIndex tool(index, ToolIndex::Mode::kRead, password);
  PrintStatistics(tool.Engine());
  tool.Close();
  return 0;
}

int Find(const std::string& index, const std::string& path, const std::string& password) {
  ToolIndex tool(index, ToolIndex::Mode::kRead, password);
  // A negative id means that no document has this path. The index is closed before either outcome
  // is reported.
  int32_t id = tool.Find(KeyPathOf(path));
  tool.Close();
  if (id < 0) return kExitNotFound;
  std::printf("%d\n", id);
  return 0;
}

int Remove(const std::string& index, const std::string& path, const std::string& password) {
  ToolIndex tool(index, ToolIndex::Mode::kWrite, password);
  const std::string key = KeyPathOf(path);
  int32_t id = tool.Find(key);
  // Nothing has changed yet, so the index is closed without a commit.
  if (id < 0) {
    tool.Close();
    std::fprintf(stderr, "ks-engine: no document for %s\n", key.c_str());
    return kExitNotFound;
  }
  tool.Engine().RemoveDocument(id);
  // RemoveDocument alone is not enough for a later run to see the removal; the commit makes it
  // last.
  tool.Engine().CommitIndex(0);
  tool.Close();
  return 0;
}

// Read-write where it can, so that an index whose last commit stopped between shards is
// checked as every writer finds it; read-only while another process has it open.
int Check(const std::string& index, const std::string& password) {
  // Held by pointer because the tool is made inside the try block, perhaps on the second attempt,
  // and used after it.
  std::unique_ptr<ToolIndex> tool;
  try {
    tool = std::make_unique<ToolIndex>(index, ToolIndex::Mode::kWrite, password);
  } catch (const HierarchicalException& e) {
    // Only the lock error leads to the read-only attempt. Anything else, such as a failure to open
    // the index at all, is thrown on unchanged.
    if (!e.FirstIs(Kestrun::kKestClass, Kestrun::kKestLocked)) throw;
    tool = std::make_unique<ToolIndex>(index, ToolIndex::Mode::kRead, password);
  }
  std::vector<std::string> problems;
  // The engine reports through the list, and an empty list is the only sign of a consistent index.
  tool->Engine().VerifyIndex(problems);
  tool->Close();
  if (problems.empty()) {
    std::printf("consistent\n");
    return 0;
  }
  for (const std::string& problem : problems) std::printf("%s\n", problem.c_str());
  return kExitInconsistent;
}

int Commit(const std::string& index, const std::string& password) {
  ToolIndex tool(index, ToolIndex::Mode::kWrite, password);
  tool.Engine().CommitIndex(0);
  tool.Close();
  return 0;
}

// Waits for the engine's archive worker: it reports a finished archive through the
// listener, a failed or aborted one only through its status.
class ArchiveWaiter : public KestrunArchiveNotificationListener {
 public:
  // Stores the path and the flag under the mutex before it wakes the waiter, so that Wait never
  // sees the flag without its path.
  void ArchiveCreated(Kestrun*, const std::string& archivePath) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mPath = archivePath;
    mDone = true;
    mChanged.notify_all();
  }

  // The archive's path once it is written; throws when the worker gives up.
  std::string Wait(Kestrun& engine) {
    // Sleeps until the listener sets the flag, but wakes every 200 milliseconds to ask the engine
    // for its status, since a failure or an abort sends no notification. There is no limit on the
    // total time: the loop ends with a path or an exception.
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      // The predicate is tested before sleeping, so an archive that finished before Wait was
      // called returns at once.
      if (mChanged.wait_for(lock, std::chrono::milliseconds(200), [&] { return mDone; }))
        return mPath;
      // The mutex is released around the engine call, so that ArchiveCreated can run meanwhile.
      // Holding it could block both threads if the engine kept a lock of its own while notifying.
      lock.unlock();
      KestrunInformation information;
      engine.GetInformation(information);
      lock.lock();
      // An archive that finishes during the status call matches neither test; the next round then
      // finds the flag set.
      if (information.archiveStatus == Kestrun::kArchiveFailed)
        throw std::runtime_error("the archive failed: " + engine.GetLastProblem());
      if (information.archiveStatus == Kestrun::kArchiveAborted)
        throw std::runtime_error("the archive was aborted");
    }
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mDone = false;
  std::string mPath;
};

int Archive(const std::string& index, std::string archive, const std::string& password) {
  if (archive.empty()) {
    std::filesystem::path package(KeyPathOf(index));
    // Replaces the last extension only: an index at /data/My.Mail.idx gives
    // /data/My.Mail.ksarchive.
    archive = (package.parent_path() / package.stem()).string() + ".ksarchive";
  }
  // Declared before the tool, so it is destroyed after it. The engine keeps a pointer to the
  // waiter, which must still be there if Wait throws and the tool is torn down.
  ArchiveWaiter waiter;
  // Read-only, so that an index that its indexer has open can be archived all the same.
  ToolIndex tool(index, ToolIndex::Mode::kRead, password);
  // Set before the archive starts, because a small index could be finished before a later
  // registration and the notification would be missed.
  tool.Engine().SetArchiveNotificationListener(&waiter);
  tool.Engine().Archive(archive);
  std::string written = waiter.Wait(tool.Engine());
  tool.Close();
  std::printf("archive: %s\n", written.c_str());
  return 0;
}

int Compact(const std::string& index, const std::string& password) {
  ToolIndex tool(index, ToolIndex::Mode::kWrite, password);
  // Both sets of figures come from the same open engine, so the second must be read before Close.
  KestrunStatistics before, after;
  tool.Engine().GetStatistics(before);
  tool.Engine().Compact();
  tool.Engine().GetStatistics(after);
  tool.Close();
  std::printf("index size before: %lld\nindex size after: %lld\n", (long long)before.indexSize,
              (long long)after.indexSize);
  return 0;
}

// Declared ahead because Run needs it for a document id, while its definition stands below with
// the other parsers.
int32_t ParseCount(const std::string& text, int32_t least, int32_t most);

// A command matches only with its exact number of words, so a missing or extra one falls through
// to the UsageError at the end. Options that a command does not use are accepted and ignored:
// stats with --max 5 runs as plain stats.
int Run(const std::vector<std::string>& args, const std::string& password,
        const QueryOptions& options) {
  if (args.size() < 2) throw UsageError();
  const std::string& command = args[0];
  const std::string& index = args[1];
  // Stays empty when the word is absent. Terms then gets an empty prefix, and Archive works out
  // its default name.
  const std::string argument = args.size() > 2 ? args[2] : std::string();
  // The counts include the command and the index, so find INDEX PATH is three words.
  const bool two = args.size() == 2, three = args.size() == 3;
  if (command == "create" && two) return Create(index, password, options.shards);
  if (command == "add" && three) return Add(index, argument, password, options.shards);
  if (command == "check" && two) return Check(index, password);
  if (command == "stats" && two) return Stats(index, password);
  if (command == "find" && three) return Find(index, argument, password);
  if (command == "docs" && two) return Docs(index, password);
  if (command == "record" && three) return Record(index, argument, password);
  if (command == "terms" && (two || three)) return Terms(index, argument, password);
  if (command == "search" && three) return Search(index, argument, options, password);
  if (command == "excerpt" && args.size() == 4) {
    // An id of zero or less is refused as bad usage before the index is opened.
    return Excerpt(index, ParseCount(argument, 1, INT32_MAX), args[3], options, password);
  }
  if (command == "suggest" && three) return Suggest(index, argument, options, password);
  if (command == "remove" && three) return Remove(index, argument, password);
  if (command == "commit" && two) return Commit(index, password);
  if (command == "archive" && (two || three)) return Archive(index, argument, password);
  if (command == "compact" && two) return Compact(index, password);
  throw UsageError();
}

// A whole number from least to most; UsageError otherwise.
int32_t ParseCount(const std::string& text, int32_t least, int32_t most) {
  size_t used = 0;
  long value = 0;
  try {
    // Text without a number and numbers too large for a long both throw, and both become a
    // UsageError.
    value = std::stol(text, &used, 10);
  } catch (const std::exception&) {
    throw UsageError();
  }
  // Comparing the used length refuses trailing characters: for 12x only 2 of 3 are used. The range
  // is checked while the value is still a long, so the narrowing below cannot change it.
  if (used != text.size() || value < least || value > most) throw UsageError();
  return int32_t(value);
}

double ParseSeconds(const std::string& text) {
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    throw UsageError();
  }
  // The negated comparison also refuses nan, which stod accepts. The upper bound of 86400 seconds
  // is one day.
  if (used != text.size() || !(value > 0) || value > 86400) throw UsageError();
  return value;
}

// Takes the options out of args; UsageError for a bad value or one without its value.
QueryOptions ParseOptions(std::vector<std::string>& args, bool& passwordFromInput) {
  // Options may stand anywhere among the words. What remains keeps its order, so Run can rely on
  // the command coming first and the index second.
  QueryOptions options;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool valued = arg == "--fields" || arg == "--max" || arg == "--timeout" ||
                        arg == "--words" || arg == "--distance" || arg == "--shards";
    if (arg == "--password-stdin") {
      passwordFromInput = true;
      continue;
    }
    // A word that is not a known option stays even with a leading dash, so a search string such as
    // -draft reaches its command. A mistyped option also stays and usually ends as a wrong word
    // count.
    if (!valued) {
      rest.push_back(arg);
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError();
    // Steps over the value so that the loop does not see it again. The name arg still refers to
    // the option, as args is not changed inside the loop.
    const std::string& value = args[++i];
    if (arg == "--fields") options.fieldMask = ParseFieldMask(value);
    if (arg == "--max") options.maxResults = ParseCount(value, 1, 1000000000);
    if (arg == "--timeout") options.timeoutSeconds = ParseSeconds(value);
    if (arg == "--words") options.excerptWords = ParseCount(value, 1, 10000);
    if (arg == "--distance") options.distance = ParseCount(value, 0, 8);
    if (arg == "--shards") options.shards = ParseCount(value, 1, 64);
  }
  // Replaced only after the loop, because arg and value are references into the old words.
  args = std::move(rest);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looks at every word before anything is parsed, so a help option wins wherever it stands, even
  // where a value was expected.
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  try {
    bool passwordFromInput = false;
    // Must come before the password line, as it sets passwordFromInput and leaves only the
    // command's words in args. A bad option therefore fails before standard input is read.
    const QueryOptions options = ParseOptions(args, passwordFromInput);
    const std::string password = passwordFromInput ? ReadPasswordLine() : std::string();
    return Run(args, password, options);
  } catch (const UsageError&) {
    std::fputs(kUsage, stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ks-engine: %s\n", e.what());
  }
  // Reached only from the two handlers, so bad usage and a failed command give the same status.
  return kExitFailure;
}
