// The scripting commands: which arguments name a folder; without a session bus nothing is
// offered; on a session bus of the test's own (the admin_scripting ctest runs these under
// dbus-run-session) the commands are called as another program calls them, from a
// connection and a thread of their own, and what reaches a scripted index is the effect.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QTemporaryDir>

#include "AdminTestSupport.h"
#include "app/AppPaths.h"
#include "app/IdlePump.h"
#include "app/IndexCommands.h"
#include "app/Scripting.h"
#include "app/SearchCenterController.h"
#include "client/EngineTestSupport.h"
#include "support/PrivateHome.h"
#include "ui/ShellServices.h"

namespace {

using admin_test::Spin;
using admin_test::SpinUntil;
using engine_test::Describe;
using engine_test::ScriptedDaemon;
namespace X = XMLHelper;

// A file that can't be opened gives an empty string, so a missing log shows up as a failed search
// in the caller's expectations.
std::string ReadAll(const QString& path) {
  std::ifstream in(path.toStdString());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An exchange as another program makes it: its own connection, its own thread, while the
// application's main thread goes on with its events.
QDBusMessage FromOutside(const std::function<QDBusMessage()>& exchange) {
  // Written by the calling thread and read here only after join(); the atomic flag just ends the
  // spinning.
  QDBusMessage reply;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    reply = exchange();
    done = true;
  });
  // The object that answers lives on the main thread, so events must run while the caller blocks;
  // joining at once would leave the call unanswered until its timeout. The 15 seconds exceed the
  // 10 second call timeouts used in this file, so a lost answer normally comes back as an error
  // message first.
  SpinUntil([&] { return done.load(); }, 15);
  caller.join();
  return reply;
}

QDBusMessage CallFromOutside(const QDBusConnection& caller, const QString& method,
                             const QVariantList& arguments = {}) {
  return FromOutside([&] {
    // Built inside the exchange because the QDBusInterface constructor may itself introspect the
    // remote object with a blocking call, which the main thread has to be free to answer.
    QDBusInterface remote(kScriptingService, kScriptingPath, kScriptingInterface, caller);
    remote.setTimeout(10000);
    return remote.callWithArgumentList(QDBus::Block, method, arguments);
  });
}

TEST(ScriptedFolderPath, AbsolutePathsAndLocalFileUrlsNameFoldersAndNothingElseDoes) {
  struct Case {
    const char* argument;
    const char* folder;  // null: not a folder
  };
  // Escapes are decoded before the path is cleaned: "%2E%2E" becomes "..", so /data/tree/../other
  // ends as /data/other. Cleaning also drops doubled and trailing slashes, and
  // "/data/tree/../../etc" climbs two levels to the root and gives /etc. A file URL may name no
  // host or localhost; another host makes it no folder.
  const Case cases[] = {
      {"/data/tree", "/data/tree"},
      {"/data/with space/", "/data/with space"},
      {"/data/tree/../../etc", "/etc"},
      {"//data/./tree", "/data/tree"},
      {"file:///data/tree/%2E%2E/other", "/data/other"},
      {"file:///data/tree", "/data/tree"},
      {"file:///data/My%20Docs", "/data/My Docs"},
      {"file://localhost/data/tree", "/data/tree"},
      {"file://otherhost/data/tree", nullptr},
      {"http://x/", nullptr},
      {"https://example.com/data/tree", nullptr},
      {"relative/folder", nullptr},
      {"file:relative", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const std::optional<QString> folder = ScriptedFolderPath(c.argument);
    if (c.folder) {
      ASSERT_TRUE(folder.has_value());
      EXPECT_EQ(folder->toStdString(), c.folder);
    } else {
      // The text after << is evaluated only when the expectation fails, which is when the optional
      // holds a value to print.
      EXPECT_FALSE(folder.has_value()) << folder->toStdString();
    }
  }
}

TEST(Scripting, WithoutASessionBusNothingIsOfferedAndTheLogSaysSoOnce) {
  QTemporaryDir dir;
  Defaults defaults(dir.path() + "/admin.conf");
  CollectionListenerRegistry listeners;
  IndexCommands commands(listeners, defaults);
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  const QString log = dir.path() + "/admin.log";
  // Set before Scripting is constructed, since its message about the bus is what the test looks
  // for in this log.
  KSSetLogPath(center, log.toUtf8().constData());
  {
    // The socket path lies in the fresh temporary directory, where nothing listens, so the
    // connection fails whatever bus the machine runs.
    const QDBusConnection none = QDBusConnection::connectToBus(
        "unix:path=" + dir.path() + "/no-bus-here", "ks-scripting-no-bus");
    ASSERT_FALSE(none.isConnected());
    Scripting scripting(commands, center, none);
    EXPECT_FALSE(scripting.Registered());
  }
  QDBusConnection::disconnectFromBus("ks-scripting-no-bus");
  KSReleaseSearchCenter(center);
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("No session bus"), std::string::npos) << text;
  // One newline in the whole log: the message came once, and neither the engine's start nor its
  // release added a line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// What the scripted index was asked.
struct IndexRecord {
  // Guards the fields below, which the index's handlers write while the test polls them.
  std::mutex mutex;
  int updates = 0;
  std::vector<std::string> updatedPaths;
  bool settingsAnswered = false;
  // A status request after the settings were answered: the engine has read the locations.
  bool statusAfterSettings = false;
};

// An index whose one enabled location is /data/tree: it answers the engine's polls and
// records the updates it is asked for.
class LocationIndex : public engine_test::ScriptedAdminIndex {
 public:
  // The first handler fills in the result of a command, the second notes that GetSettings has been
  // answered. The order matters for statusAfterSettings: with the requests status, settings,
  // status, the first status leaves it false and only the last one sets it.
  explicit LocationIndex(IndexRecord& record)
      : ScriptedAdminIndex(
            [&record](const std::string& name, mxml_node_t* command, mxml_node_t* result) {
              std::lock_guard<std::mutex> lock(record.mutex);
              if (name == "GetIndexStatus") {
                mxml_node_t* status = X::AddElement(result, "IndexStatus");
                X::AddInt(status, "Status", 100);
                X::AddInt(status, "Task", 0);
                X::AddInt64(status, "DocumentCount", 3);
                if (record.settingsAnswered) record.statusAfterSettings = true;
              } else if (name == "GetSettings") {
                mxml_node_t* settings = X::AddElement(result, "IndexSettings");
                mxml_node_t* location =
                    X::AddElement(X::AddElement(settings, "IndexedLocations"), "Location");
                X::AddBool(location, "Enabled", true);
                X::AddString(location, "Path", "/data/tree");
              } else if (name == "UpdateIndex") {
                // UpdateIndex and UpdatePath are counted apart, so a test can tell an update of
                // the whole index from one of a single path.
                ++record.updates;
              } else if (name == "UpdatePath") {
                std::string path;
                X::GetString(command, "Path", path);
                record.updatedPaths.push_back(path);
              }
            },
            [&record](const std::string& name) {
              if (name != "GetSettings") return;
              std::lock_guard<std::mutex> lock(record.mutex);
              record.settingsAnswered = true;
            }) {}
};

class ScriptingOnSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the variable the test is skipped rather than failed, so the suite can also run where
    // no private session bus was set up.
    if (!std::getenv("KS_TEST_SESSION_BUS")) GTEST_SKIP() << "runs on a session bus of its own";
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    // A connection of its own, separate from the shared sessionBus(), so that the calls travel
    // over the bus as those of another program do.
    mCaller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "ks-script-caller");
    ASSERT_TRUE(mCaller.isConnected());
    KSSetLogPath(mShell.center, (mDir.path() + "/admin.log").toUtf8().constData());
    // The index has to be listed before the engine logs in, because the engine learns of it from
    // this daemon; no test adds it as a source by hand.
    mDaemon.ListIndexQueryPort(mIndex.Port());
    KSSourceRef server =
        KSAddSource(mShell.center, "127.0.0.1", mDaemon.Port(), false, true, false);
    // The source is added first, then given its login, and only then connected, so that the first
    // attempt already carries the name and password.
    KSSetSourceLogin(server, "admin", "secret", "", false);
    KSConnectSource(server, true, false);
    ASSERT_TRUE(SpinUntil(
        [&] {
          // Source 0 is the server and source 1 the index found through it; the count is checked
          // first so that position 1 exists when it is asked for.
          if (KSCountSources(mShell.center) < 2) return false;
          const KSSourceInfos index = Describe(KSGetSourceAt(mShell.center, 1));
          std::lock_guard<std::mutex> lock(mRecord.mutex);
          // Being connected is not enough: UpdateFolder needs the index's locations, and a status
          // request after the settings shows that the engine has taken them in. Without this wait
          // a call could find no index holding /data/tree.
          return index.runningState == kKSStateConnected && mRecord.statusAfterSettings;
        },
        15));
    // Offered last, so no command can arrive before the index is ready to be updated.
    mScripting = std::make_unique<Scripting>(mCommands, mShell.center);
    ASSERT_TRUE(mScripting->Registered());
  }
  void TearDown() override {
    // Google Test calls TearDown even when SetUp skipped or failed, so mScripting may still be
    // null here; reset() then does nothing.
    mScripting.reset();
    QDBusConnection::disconnectFromBus("ks-script-caller");
  }

  QDBusMessage Call(const QString& method, const QVariantList& arguments = {}) {
    return CallFromOutside(mCaller, method, arguments);
  }

  // Returns a copy made under the lock, so callers can compare it while the index goes on
  // recording.
  std::vector<std::string> UpdatedPaths() {
    std::lock_guard<std::mutex> lock(mRecord.mutex);
    return mRecord.updatedPaths;
  }
  int Updates() {
    std::lock_guard<std::mutex> lock(mRecord.mutex);
    return mRecord.updates;
  }

  QTemporaryDir mDir;
  Defaults mDefaults{mDir.path() + "/admin.conf"};
  // The order of these members counts: the record precedes the index whose handlers write to it,
  // and the index, the daemon and the shell precede the objects that use them, so destruction in
  // reverse order takes the users first.
  IndexRecord mRecord;
  LocationIndex mIndex{mRecord};
  ScriptedDaemon mDaemon{engine_test::kStarterWelcome, engine_test::kStarterVersion};
  admin_test::TestShell mShell{false};
  IndexCommands mCommands{mShell.collections, mDefaults};
  std::unique_ptr<Scripting> mScripting;
  // QDBusConnection has no default constructor; SetUp replaces this value with the caller's
  // connection.
  QDBusConnection mCaller{""};
};

TEST_F(ScriptingOnSessionBus, TheInterfaceIsOfferedUnderItsNameWhileTheObjectLives) {
  // Questions about names are answered by the bus itself, not by the application, so they can be
  // asked from the main thread without spinning.
  QDBusConnectionInterface* names = mCaller.interface();
  EXPECT_TRUE(names->isServiceRegistered(kScriptingService).value());
  // Introspection is answered by the application's own connection, so it goes through FromOutside
  // like the commands do.
  const QDBusMessage answer = FromOutside([&] {
    return mCaller.call(
        QDBusMessage::createMethodCall(kScriptingService, kScriptingPath,
                                       "org.freedesktop.DBus.Introspectable", "Introspect"),
        QDBus::Block, 10000);
  });
  ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
  const QString xml = answer.arguments().value(0).toString();
  EXPECT_TRUE(xml.contains(QString("<interface name=\"%1\">").arg(kScriptingInterface)))
      << xml.toStdString();
  EXPECT_TRUE(xml.contains("<method name=\"UpdateAll\"")) << xml.toStdString();
  EXPECT_TRUE(xml.contains("<method name=\"UpdateFolder\"")) << xml.toStdString();

  // A second application on another connection finds the name taken and offers nothing.
  const QDBusConnection other =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, "ks-script-second");
  {
    // Shares the commands and the center with the first object; only the name already held on the
    // bus can make it fail.
    Scripting second(mCommands, mShell.center, other);
    EXPECT_FALSE(second.Registered());
  }
  QDBusConnection::disconnectFromBus("ks-script-second");
  EXPECT_NE(ReadAll(mDir.path() + "/admin.log").find("is taken"), std::string::npos);
  // Destroying the object that failed to register must not withdraw the name held by the first
  // one.
  EXPECT_TRUE(names->isServiceRegistered(kScriptingService).value());

  mScripting.reset();
  EXPECT_TRUE(SpinUntil([&] { return !names->isServiceRegistered(kScriptingService).value(); }, 5));
}

TEST_F(ScriptingOnSessionBus, UpdateAllUpdatesTheRunningIndex) {
  const QDBusMessage reply = Call("UpdateAll");
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  // The reply to the call doesn't wait for the index, so the update is awaited separately.
  EXPECT_TRUE(SpinUntil([&] { return Updates() == 1; }, 10));
}

TEST_F(ScriptingOnSessionBus, UpdateFolderUpdatesThePathInTheIndexThatHoldsIt) {
  struct Case {
    const char* argument;
    const char* updated;  // null: no index holds it, and nothing is asked
  };
  // A folder belongs to a location by whole path components: /data/treetop begins with the letters
  // of /data/tree but lies outside it. The path is cleaned before the comparison, so
  // /data/tree/../secret becomes /data/secret and is outside too.
  const Case cases[] = {
      {"/elsewhere/folder", nullptr},
      {"/data/tree/sub", "/data/tree/sub"},
      {"file:///data/tree/My%20Docs", "/data/tree/My Docs"},
      {"file:///data/treetop", nullptr},
      {"/data/tree/../secret", nullptr},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const QDBusMessage reply = Call("UpdateFolder", {QString(c.argument)});
    // A folder that no index holds is still a valid argument: the script gets an ordinary reply,
    // not an error.
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if (c.updated) expected.push_back(c.updated);
  }
  // Each path alone, in order; the ones no index holds never reached it.
  EXPECT_TRUE(SpinUntil([&] { return UpdatedPaths().size() >= expected.size(); }, 10));
  // The wait above ends as soon as enough paths have come; this time lets a surplus one arrive and
  // spoil the comparison.
  Spin(0.3);
  EXPECT_EQ(UpdatedPaths(), expected);
  // A path that no index holds must not fall back to updating the whole index.
  EXPECT_EQ(Updates(), 0);
}

TEST_F(ScriptingOnSessionBus, AnythingButAPathOrAFileUrlIsAnErrorWithTheScriptNumber) {
  // Each of these is also refused by ScriptedFolderPath in the table above; here the refusal has
  // to reach the caller as a D-Bus error.
  for (const char* argument : {"http://x/", "", "relative/folder", "file://otherhost/data/tree"}) {
    SCOPED_TRACE(argument);
    const QDBusMessage reply = Call("UpdateFolder", {QString(argument)});
    ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName().toStdString(), kScriptingBadParameterError);
    EXPECT_TRUE(reply.errorMessage().contains("-10001")) << reply.errorMessage().toStdString();
  }
  // Not a string at all: no method takes it, and the handler never sees it.
  const QDBusMessage number = Call("UpdateFolder", {42});
  // Only the type is checked, since this error comes from the D-Bus dispatch and carries another
  // name than the handler's own.
  EXPECT_EQ(number.type(), QDBusMessage::ErrorMessage);
  // None of them reached the index: the next good call is the first update it sees.
  ASSERT_EQ(Call("UpdateFolder", {QString("/data/tree")}).type(), QDBusMessage::ReplyMessage);
  EXPECT_TRUE(SpinUntil([&] { return !UpdatedPaths().empty(); }, 10));
  Spin(0.3);
  EXPECT_EQ(UpdatedPaths(), std::vector<std::string>{"/data/tree"});
}

// The application's own start-up offers the commands, and its quit withdraws them before the
// engine goes.
TEST(ScriptingOnSessionBusStartUp, TheControllerOffersTheCommandsFromStartUpToQuit) {
  if (!std::getenv("KS_TEST_SESSION_BUS")) GTEST_SKIP() << "runs on a session bus of its own";
  // Made before AdminDefaultsPath() is called and before the controller starts, so both see the
  // private home.
  PrivateHome home;
  admin_test::ScriptedPresenter presenter;
  // No daemon is started here: the launch at start-up finds no program.
  qputenv("KESTRUN_SERVER_STARTER",
          QByteArray::fromStdString(home.Root() + "/none/KSServerStarter"));
  const QDBusConnection caller =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, "ks-script-startup");
  QDBusConnectionInterface* names = caller.interface();
  Defaults defaults(AdminDefaultsPath());
  {
    SearchCenterController controller(defaults);
    // Constructing the controller offers nothing yet; WillFinishLaunching() is what registers the
    // name.
    EXPECT_FALSE(names->isServiceRegistered(kScriptingService).value());
    controller.WillFinishLaunching();
    EXPECT_TRUE(names->isServiceRegistered(kScriptingService).value());
    // The handler answers: a bad parameter is its error, not the bus's.
    const QDBusMessage reply = CallFromOutside(caller, "UpdateFolder", {QString("http://x/")});
    EXPECT_EQ(reply.errorName().toStdString(), kScriptingBadParameterError);
    EXPECT_EQ(CallFromOutside(caller, "UpdateAll").type(), QDBusMessage::ReplyMessage);
    // Called while the controller still exists, so the name has to disappear through the quit
    // itself and not through the destructor.
    controller.WillTerminate();
    EXPECT_TRUE(
        SpinUntil([&] { return !names->isServiceRegistered(kScriptingService).value(); }, 5));
  }
  QDBusConnection::disconnectFromBus("ks-script-startup");
  // The variable belongs to the whole process and would otherwise reach tests that run later.
  qunsetenv("KESTRUN_SERVER_STARTER");
}

}  // namespace
