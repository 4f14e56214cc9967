// Dispatch of one action by kind: names, continue flags, the kinds handled here (caught
// exception, settings file changed, archive uploader message), the administration
// commands that run without a connection, and the freeing of what an action carries.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ActionsTestSupport.h"
#include "engine/Kestrun.h"
#include "foundation/StarterSettings.h"
#include "indexer/query/QueryListener.h"

namespace {

using namespace actions_test;
using IndexerAction::Action;

// Hands single actions to Indexer::HandleAction and checks the name and continue flag it writes,
// its effects on the indexer's fields and log, and that the action's element and exception are
// freed. Actions go through the helper Handle, except where a throw is expected. The cases of a
// test share one indexer and one log file, so the table tests put fields back first where an
// earlier case changed them and read only the log text added since the case began. A test that
// lends the indexer an engine or a listener takes the pointer back before that object is
// destroyed.
class HandleAction : public IndexerFixture<PlainIndexer> {
 protected:
  struct Outcome {
    std::string name;
    bool continueFlag = false;
  };

  // The rvalue reference moves nothing by itself. The move happens into HandleAction's by-value
  // parameter, and it leaves the caller's action without element and exception. Name and flag
  // start as "untouched" and true, so a kind that writes neither is noticed: kind 9999 must come
  // back with an empty name and false.
  Outcome Handle(Action&& action) {
    Outcome outcome;
    outcome.name = "untouched";
    outcome.continueFlag = true;
    indexer.HandleAction(std::move(action), outcome.name, outcome.continueFlag);
    return outcome;
  }
};

// The expected name is the kind's name, followed by the element's name for queries, crawler
// results and administration commands. In this table the flag is true for the caught exception and
// the administration commands, and false for the other kinds.
TEST_F(HandleAction, NamesContinuesAndFreesByKind) {
  struct KindCase {
    int32_t kind;
    const char* element;
    std::string name;
    bool continueFlag;
  };
  const std::vector<KindCase> cases = {
      // A query request is named after its element and ends the turn (a search).
      {IndexerAction::kActionQuery, "Search", "kActionQuery Search", false},
      // A crawler or extractor result is named after its element and ends the turn. (The
      // crawler's exit, which relaunches the crawler, has its own tests.)
      {IndexerAction::kActionCrawlerResult, "FileContent", "kActionCrawlerResult FileContent",
       false},
      // A kind nobody produces: ignored, unnamed.
      {9999, "Whatever", "", false},
      {IndexerAction::kExceptionCaught, nullptr, "kExceptionCaught", true},
      {IndexerAction::kArchiveUploaderMessage, nullptr, "kArchiveUploaderMessage", false},
      // Not launched to update: the last connection's end decides nothing.
      {IndexerAction::kQueryConnectionsClosed, nullptr, "kQueryConnectionsClosed", false},
      {IndexerAction::kActionAdminCommand, "UpdateIndex", "kActionAdminCommand UpdateIndex", true},
      {IndexerAction::kActionAdminCommand, "GetIndexStatus", "kActionAdminCommand GetIndexStatus",
       true},
      {IndexerAction::kActionAdminCommand, "Quit", "kActionAdminCommand Quit", true},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + (c.element ? c.element : "-"));
    int deletions = 0;
    Action action = MakeAction(c.kind, 0, c.element);
    // Every kind gets an exception, also those that have no use for one, because the freeing must
    // not depend on the branch taken. Copies of a CountedFailure share the counter, so a count of
    // exactly 1 also rules out that a handler copied it and freed both.
    action.exception.reset(new CountedFailure(&deletions, 1));
    const Outcome outcome = Handle(std::move(action));
    EXPECT_EQ(outcome.name, c.name);
    EXPECT_EQ(outcome.continueFlag, c.continueFlag);
    EXPECT_EQ(deletions, 1);
    // These two look at the caller's emptied action: ownership has passed to HandleAction, so
    // nothing is left here that could be freed a second time.
    EXPECT_EQ(action.node, nullptr);
    EXPECT_EQ(action.exception, nullptr);
  }
  // Only the last case was a Quit.
  EXPECT_TRUE(indexer.mQuit);
}

TEST_F(HandleAction, OnlyQuitSetsTheQuitFlag) {
  // The cast gives the null the same type as the decayed literals. A plain nullptr would have its
  // own type, and the element type of the braced list could not be deduced. The null case is a
  // command action that carries no element at all.
  for (const char* command : {"UpdateIndex", "GetIndexStatus", "SetSettings", "Nonsense",
                              static_cast<const char*>(nullptr)}) {
    Action action = MakeAction(IndexerAction::kActionAdminCommand, 0, command);
    Handle(std::move(action));
    EXPECT_FALSE(indexer.mQuit) << (command ? command : "no element");
  }
  // Quit comes after the loop because the flag stays set in the shared indexer, and each check in
  // the loop expects it to be still false.
  Action quit = MakeAction(IndexerAction::kActionAdminCommand, 0, "Quit");
  Handle(std::move(quit));
  EXPECT_TRUE(indexer.mQuit);
}

TEST_F(HandleAction, GetIndexStatusRefreshesTheStatusSnapshot) {
  // Status 200 is needed for the last path to be reported: an idle status (100) has no
  // "LastCrawled" element.
  indexer.mStatus = 200;
  indexer.mProgress.lastCrawled = "/Users/ann/Documents/report.pdf";
  Action action = MakeAction(IndexerAction::kActionAdminCommand, 0, "GetIndexStatus");
  Handle(std::move(action));

  // The command returns nothing itself. Its result is the published snapshot, read here through
  // the same copy that connections get. The start values 0 and -1 differ from the expected 200 and
  // 0, so a missing element cannot pass for a right one.
  XMLTree copy(indexer.CopyStatusNode());
  int32_t status = 0;
  int32_t task = -1;
  std::string crawled;
  EXPECT_TRUE(XMLHelper::GetInt(copy.get(), "Status", status));
  EXPECT_TRUE(XMLHelper::GetInt(copy.get(), "Task", task));
  EXPECT_TRUE(XMLHelper::GetString(copy.get(), "LastCrawled", crawled));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(task, 0);
  EXPECT_EQ(crawled, "/Users/ann/Documents/report.pdf");
}

TEST_F(HandleAction, AFailingHandlerStillFreesTheAction) {
  // An engine that was never opened refuses to report: the status command fails.
  Kestrun closed;
  // The indexer only borrows this engine and outlives it, since the indexer belongs to the fixture
  // and the engine to the test body. The pointer is therefore cleared right after the call.
  indexer.mEngine = &closed;
  int deletions = 0;
  Action action = MakeAction(IndexerAction::kActionAdminCommand, 0, "GetIndexStatus");
  action.exception.reset(new CountedFailure(&deletions, 1));
  std::string name;
  bool continueFlag = false;
  // The parameter owns the element and the exception, so unwinding frees both although the handler
  // did not finish.
  EXPECT_THROW(indexer.HandleAction(std::move(action), name, continueFlag), HierarchicalException);
  indexer.mEngine = nullptr;
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(action.node, nullptr);
  EXPECT_EQ(action.exception, nullptr);
  // No status was published before the failing command, so the copy must still be the empty
  // element that stands for "nothing published yet".
  XMLTree copy(indexer.CopyStatusNode());
  EXPECT_EQ(XMLHelper::GetFirstChildElement(copy.get()), nullptr) << "no half-built snapshot";
}

TEST_F(HandleAction, ACaughtExceptionIsLoggedWithItsLevels) {
  // The levels are logged in the order they were added: first the one given to the constructor
  // (what=4, named "counted"), then the one from AddLevel (what=100, with an empty name). An
  // exception of another type gets the same single line as no exception at all.
  struct CaughtCase {
    const char* title;
    int carried;  // 0 none, 1 hierarchical, 2 standard
    std::vector<std::string> lines;
  };
  const std::vector<CaughtCase> cases = {
      {"a hierarchical exception",
       1,
       {"### HIERARCHICAL EXCEPTION CAUGHT IndexerAction::kExceptionCaught ###\n",
        "    class=test, what=4, when=1, err=0, name=counted\n",
        "    class=CRRe, what=100, when=1, err=0, name=\n"}},
      {"no exception", 0, {"### UNKNOWN EXCEPTION CAUGHT IndexerAction::kExceptionCaught ###\n"}},
      {"another exception",
       2,
       {"### UNKNOWN EXCEPTION CAUGHT IndexerAction::kExceptionCaught ###\n"}},
  };
  for (const CaughtCase& c : cases) {
    SCOPED_TRACE(c.title);
    // The log file grows over all cases. Remembering its length and cutting there keeps a line of
    // an earlier case from satisfying this one; the second and third cases expect the very same
    // line.
    const size_t logged = log.Text().size();
    int deletions = 0;
    Action action = MakeAction(IndexerAction::kExceptionCaught, 0, nullptr);
    if (c.carried == 1) {
      // The level is added through the typed pointer before the action takes ownership of the
      // exception.
      auto* failure = new CountedFailure(&deletions, 4);
      failure->AddLevel(KsClassCode("CRRe"), 100, 1, 0);
      action.exception.reset(failure);
    } else if (c.carried == 2) {
      action.exception.reset(new CountedStandardFailure(&deletions));
    }
    Handle(std::move(action));
    const std::string text = log.Text().substr(logged);
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the previous line was found, so the lines must occur in the
      // listed order, though other text may stand between them.
      at = text.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << " in order in:\n" << text;
      // After a miss the position is npos, and a search from there would report every following
      // line as missing too.
      if (at == std::string::npos) break;
    }
    EXPECT_EQ(deletions, c.carried ? 1 : 0);
  }
}

TEST_F(HandleAction, ArchiveUploaderMessagesSetTheUploadStatus) {
  struct ArchiveCase {
    const char* title;
    // A function that builds the message, not the message itself: a vector filled from a braced
    // list copies its elements, while an action owns its element and exception and is handed over
    // by move.
    std::function<Action()> message;
    std::string logLine;  // empty: no line
    int32_t status, errorKind, libcurlError;
    std::string description;
    int64_t bytesDone, bytesTotal;
  };
  auto message = [](int32_t status, int32_t errorKind, int32_t libcurlError,
                    const std::string& description, int64_t done, int64_t total) {
    // The lambda must capture by value, because it runs long after this call has returned. A
    // reference to the description would then point to a destroyed temporary.
    return [=] {
      Action action = MakeAction(IndexerAction::kArchiveUploaderMessage, 0, nullptr);
      action.path = "/Volumes/Backup/Docs.ksarchive";
      action.status = status;
      action.errorKind = errorKind;
      action.libcurlError = libcurlError;
      action.description = description;
      action.bytesDone = done;
      action.bytesTotal = total;
      return action;
    };
  };
  // Every case starts from the same earlier failure with bytes counted.
  const std::vector<ArchiveCase> cases = {
      {"failed", message(3, 4, 7, "Couldn't connect to server", 10, 20),
       "kArchiveUploaderMessage failed /Volumes/Backup/Docs.ksarchive : 4 (libcurl error 7 : "
       "Couldn't connect to server)\n",
       3, 4, 7, "Couldn't connect to server", 100, 400},
      {"done", message(2, 4, 7, "ignored", 10, 20),
       "kArchiveUploaderMessage success /Volumes/Backup/Docs.ksarchive\n", 2, 0, 0, "", 100, 400},
      {"uploading", message(1, 4, 7, "ignored", 250, 1000),
       "kArchiveUploaderMessage uploading /Volumes/Backup/Docs.ksarchive : 250 of 1000 (25 %)\n", 1,
       0, 0, "", 250, 1000},
      {"uploading more than 4 GB", message(1, 0, 0, "", 3000000000LL, 6000000000LL),
       "kArchiveUploaderMessage uploading /Volumes/Backup/Docs.ksarchive : 3000000000 of "
       "6000000000 (50 %)\n",
       1, 0, 0, "", 3000000000LL, 6000000000LL},
      {"uploading with no total yet", message(1, 0, 0, "", 0, 0),
       "kArchiveUploaderMessage uploading /Volumes/Backup/Docs.ksarchive : 0 of 0 (0 %)\n", 1, 0, 0,
       "", 0, 0},
      {"another status changes nothing", message(5, 1, 1, "x", 1, 1), "", 3, 9, 9, "earlier", 100,
       400},
  };
  for (const ArchiveCase& c : cases) {
    SCOPED_TRACE(c.title);
    // The values 9, "earlier", 100 and 400 occur in none of the messages, so a field that was left
    // alone can be told from one that was overwritten.
    indexer.mUpload.status = 3;
    indexer.mUpload.failure.kind = 9;
    indexer.mUpload.failure.libcurlError = 9;
    indexer.mUpload.failure.description = "earlier";
    indexer.mUpload.bytesDone = 100;
    indexer.mUpload.bytesTotal = 400;
    const size_t logged = log.Text().size();

    const Outcome outcome = Handle(c.message());
    EXPECT_EQ(outcome.name, "kArchiveUploaderMessage");
    EXPECT_FALSE(outcome.continueFlag);
    const std::string text = log.Text().substr(logged);
    if (c.logLine.empty()) {
      EXPECT_EQ(text.find("kArchiveUploaderMessage"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
    }
    EXPECT_EQ(indexer.mUpload.status, c.status);
    EXPECT_EQ(indexer.mUpload.failure.kind, c.errorKind);
    EXPECT_EQ(indexer.mUpload.failure.libcurlError, c.libcurlError);
    EXPECT_EQ(indexer.mUpload.failure.description, c.description);
    EXPECT_EQ(indexer.mUpload.bytesDone, c.bytesDone);
    EXPECT_EQ(indexer.mUpload.bytesTotal, c.bytesTotal);
  }
}

// A query listener that is built (its port bound) but never started, and records what it
// is told about remote connections.
class WatchedListener : public KestrunListener {
 public:
  explicit WatchedListener(Indexer* indexer) : KestrunListener(nullptr, nullptr, indexer, false) {}
  // Only records the call and does not pass it on to the base class, so the order and number of
  // calls can be compared.
  void SetAcceptRemoteConnections(bool accept) override { told.push_back(accept); }
  std::vector<bool> told;
};

TEST_F(HandleAction, AChangedSettingsFileIsReadAndTellsTheListener) {
  constexpr int32_t kSourceID = 0x10007;
  struct SettingsCase {
    const char* title;
    bool allowRemote;
    bool listening;
  };
  for (const SettingsCase& c :
       {SettingsCase{"remote allowed", true, true}, SettingsCase{"remote refused", false, true},
        SettingsCase{"no listener yet", true, false}}) {
    SCOPED_TRACE(c.title);
    // The settings go through a real file, which the fixture's temporary settings folder keeps
    // away from the user's own. Each case writes its title as the source name, so settings left
    // from the case before would be noticed.
    StarterSettings written;
    StarterSettings::Source source;
    source.ID = kSourceID;
    source.Name = c.title;
    source.Path = folders / "Docs.ksindex";
    source.AllowRemoteConnection = c.allowRemote;
    written.Sources.push_back(source);
    written.WriteStarterSettings(true, false);

    // The indexer finds its own entry in the file by this ID, so it must equal the ID of the
    // source written above. The settings in memory are emptied first, so what is checked below can
    // only come from the file.
    indexer.mSourceID = kSourceID;
    indexer.mServerSettings = StarterSettings();
    std::unique_ptr<WatchedListener> listener;
    if (c.listening) {
      listener = std::make_unique<WatchedListener>(&indexer);
      indexer.mQueryListener = listener.get();
    }

    Action action = MakeAction(IndexerAction::kStarterSettingsFileChanged, 1, nullptr);
    const Outcome outcome = Handle(std::move(action));
    // The listener is destroyed at the end of this round while the indexer lives on, so the
    // borrowed pointer must be gone before that.
    indexer.mQueryListener = nullptr;

    EXPECT_EQ(outcome.name, "kStarterSettingsFileChanged");
    EXPECT_FALSE(outcome.continueFlag);
    // Stops the test if no source was read, since the next line indexes the list.
    ASSERT_EQ(indexer.mServerSettings.Sources.size(), 1u);
    EXPECT_EQ(indexer.mServerSettings.Sources[0].Name, c.title);
    if (listener) {
      // The braces make a list of one element, so the listener must have been told exactly once,
      // with the value from the file. Without a listener the action must still read the settings.
      EXPECT_EQ(listener->told, std::vector<bool>{c.allowRemote});
    }
  }
}

}  // namespace
