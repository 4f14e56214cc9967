/*
 * Checks how the update check picks its feed address, builds its request, orders versions, plans
 * automatic checks and tells its outcome. Tests that fetch a feed write RSS files into a private
 * home, serve them from a local python3 process and spin the event loop until the check ends. They
 * then compare the recorded outcome, the alerts caught by a scripted presenter and the request
 * lines the server logged. Settings reach the check through a defaults file, which is removed
 * between cases that share a home so that one case's values do not leak into the next.
 */
#include <unistd.h>

#include <array>
#include <map>
#include <string>

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMenuBar>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThread>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "app/AppPaths.h"
#include "app/IndexCommands.h"
#include "app/Menus.h"
#include "app/SearchCenterController.h"
#include "app/UpdateCheck.h"
#include "settings/SettingsController.h"
#include "support/PrivateHome.h"

namespace {

using admin_test::ScriptedPresenter;
using admin_test::SpinUntil;
using Kind = UpdateCheck::Outcome::Kind;

// Makes the parent folders first, because QFile does not create them. A failed open ends only this
// helper, not the calling test, since ASSERT returns from the function it stands in. The bytes are
// flushed when the file object is destroyed on return.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(bytes);
}

// The older preference domain, as the preference layer keeps it in the private home.
void WriteOlderDomain(const PrivateHome& home, const char* lines) {
  const QString path =
      QString::fromStdString(home.ConfigHome()) + "/kestrun/com.velmordev.Kestrun.prefs";
  if (lines) {
    WriteFile(path, lines);
  } else {
    // The home is shared by all cases of a test, so the file of an earlier case has to go before
    // one that expects none.
    QFile::remove(path);
  }
}

struct Item {
  const char* version;  // null: an item without one
  const char* title;
  const char* link;
};

// Builds a feed with the items in the order given; a null field leaves its element out. Texts are
// inserted without escaping, so a caller who wants markup inside a text passes entities such as
// "&lt;". The description holds a nested element, which the feed reader has to get past in each
// item.
QByteArray RssFeed(std::initializer_list<Item> items) {
  QByteArray feed =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\">\n<channel>\n"
      "<title>Kestrun Search Admin</title>\n<link>https://www.velmordev.com/</link>\n";
  for (const Item& item : items) {
    feed += "<item>";
    if (item.title) feed += QByteArray("<title>") + item.title + "</title>";
    if (item.link) feed += QByteArray("<link>") + item.link + "</link>";
    if (item.version) feed += QByteArray("<version>") + item.version + "</version>";
    feed += "<description>Notes with <b>markup</b></description></item>\n";
  }
  return feed + "</channel>\n</rss>\n";
}

// python3's http.server over a folder, on a free loopback port it picks itself; every
// request line it logs is kept. Stopped at the end of the scope.
class FeedServer {
 public:
  explicit FeedServer(const QString& folder) {
    // "-u" turns off Python's output buffering, so the line that names the port comes through the
    // pipe at once. Port 0 lets the system choose a free one.
    mProcess.start("python3",
                   {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder});
    const bool started = mProcess.waitForStarted(10000);
    EXPECT_TRUE(started) << "python3 does not start";
    const QRegularExpression serving(R"(port (\d+))");
    // The output is gathered across reads, since the line may not be there at the first one. The
    // wait also ends when the process has stopped, so a failed start does not cost the whole ten
    // seconds.
    SpinUntil(
        [&] {
          mOutput += mProcess.readAllStandardOutput();
          const QRegularExpressionMatch match = serving.match(QString::fromUtf8(mOutput));
          if (match.hasMatch()) mPort = match.captured(1).toUShort();
          return mPort != 0 || mProcess.state() == QProcess::NotRunning;
        },
        10.0);
    // An EXPECT, because an ASSERT returns from its function and cannot be used in a constructor.
    EXPECT_NE(mPort, 0) << "the feed server did not say its port: " << mOutput.toStdString();
  }
  ~FeedServer() {
    mProcess.terminate();
    // Asks politely first and kills after five seconds. Waiting again after the kill lets the
    // process be gone before its QProcess is destroyed.
    if (!mProcess.waitForFinished(5000)) {
      mProcess.kill();
      mProcess.waitForFinished(5000);
    }
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  QString Url(const QString& path) const {
    // The port fills %1 and the path then fills %2. The path goes in last, so a percent sign in it
    // is not taken for a placeholder.
    return QString("http://127.0.0.1:%1/%2").arg(mPort).arg(path);
  }
  // The request lines logged so far ("GET /path?query HTTP/1.1").
  QString Log() {
    // http.server logs requests on standard error, apart from the port line on standard output.
    // Reading drains the pipe, so the pieces are added up and each call returns the whole log.
    mLog += mProcess.readAllStandardError();
    return QString::fromUtf8(mLog);
  }

 private:
  QProcess mProcess;
  QByteArray mOutput;
  QByteArray mLog;
  uint16_t mPort = 0;
};

// Runs one check and waits for its end.
bool RunCheck(UpdateCheck& check, bool userInitiated) {
  bool ended = false;
  // Connected before the check starts, so an end signalled from within the starting call is
  // counted too.
  const QMetaObject::Connection connection =
      QObject::connect(&check, &UpdateCheck::finished, [&] { ended = true; });
  if (userInitiated) {
    check.checkForUpdates();
  } else {
    check.checkForUpdatesInBackground();
  }
  const bool done = SpinUntil([&] { return ended; }, 15.0);
  // The lambda holds a reference to a local variable, while the check may live on and finish
  // again. The connection must therefore be gone before this function returns.
  QObject::disconnect(connection);
  return done;
}

TEST(UpdateCheck, FeedAddressByBetaPreReleaseAndTheTemporaryFeed) {
  const QString build = "https://www.velmordev.com/kestrun/KestrunSearchAdmin";
  // With the build's feed, "expected" is an ending added to the build address; with a feed of its
  // own it is the whole address. Null means that FeedAddress() gives nothing and the request goes
  // to the base.
  struct Case {
    const char* feed;  // "SUFeedURL"; null: the build's feed
    bool beta;         // "VersionCheckingBeta"
    const char* version;
    const char* olderDomain;  // the older domain's file; null: none
    const char* expected;     // null: none, the base is used
  };
  // Beta replaces the "_appcast" end by "_beta_appcast", and the temporary feed then adds "_tmp"
  // to what came out. So "x_appcast" with beta becomes "x_beta_appcast", while "feed" with both
  // becomes "feed_tmp", as it has no end to replace. The last row shows that nothing needs to
  // stand before the end.
  const Case cases[] = {
      {nullptr, false, "1.0.0", nullptr, nullptr},
      {nullptr, true, "1.0.0", nullptr, "_beta_appcast"},
      {nullptr, false, "1.1b2", nullptr, "_beta_appcast"},  // pre-releases read the beta feed
      {nullptr, false, "1.1a1", nullptr, "_beta_appcast"},
      {nullptr, false, "1.1d3", nullptr, "_beta_appcast"},
      {nullptr, false, "1.0.0", "appcast_tmp = int:1\n", "_appcast_tmp"},
      {nullptr, true, "1.0.0", "appcast_tmp = int:1\n", "_beta_appcast_tmp"},
      {nullptr, false, "1.0.0", "appcast_tmp = bool:true\n", "_appcast_tmp"},
      {nullptr, false, "1.0.0", "appcast_tmp = double:0.5\n", "_appcast_tmp"},
      {nullptr, false, "1.0.0", "appcast_tmp = bool:false\n", nullptr},
      {nullptr, false, "1.0.0", "appcast_tmp = int:0\n", nullptr},
      {nullptr, false, "1.0.0", "appcast_tmp = string:1\n", nullptr},  // a text, not a number
      {nullptr, false, "1.0.0", "other = int:1\n", nullptr},
      {"http://feeds.example/x_appcast", true, "1.0.0", nullptr,
       "http://feeds.example/x_beta_appcast"},
      {"http://feeds.example/x_appcast", false, "1.0.0", nullptr, nullptr},
      // Without the "_appcast" end there is no beta feed to make.
      {"http://feeds.example/feed", true, "1.0.0", nullptr, nullptr},
      {"http://feeds.example/feed", true, "1.0.0", "appcast_tmp = int:1\n",
       "http://feeds.example/feed_tmp"},
      {"_appcast", true, "1.0.0", nullptr, "_beta_appcast"},
  };
  PrivateHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.feed ? c.feed : "build") + " beta " + (c.beta ? "on " : "off ") +
                 c.version + " " + (c.olderDomain ? c.olderDomain : "-"));
    WriteOlderDomain(home, c.olderDomain);
    // A case with a null feed does not write "SUFeedURL", so the address set by an earlier case
    // must not remain in the file.
    QFile::remove(AdminDefaultsPath());
    Defaults defaults(AdminDefaultsPath());
    defaults.Register({{"VersionCheckingBeta", false}});
    if (c.feed) defaults.Set("SUFeedURL", c.feed);
    defaults.Set("VersionCheckingBeta", c.beta);
    UpdateCheck check(defaults, c.version);
    const QString base = c.feed ? QString(c.feed) : build + "_appcast";
    EXPECT_EQ(check.FeedBase(), base);
    const std::optional<QString> address = check.FeedAddress();
    if (!c.expected) {
      EXPECT_FALSE(address.has_value()) << address.value_or("").toStdString();
      // The query is cut off before comparing, because the request also carries the version
      // parameter.
      EXPECT_EQ(check.FeedRequest().url().toString(QUrl::RemoveQuery), base);
    } else {
      const QString expected = c.feed ? QString(c.expected) : build + c.expected;
      // Has to hold before the optional is dereferenced below; a failure here ends the whole test,
      // including the remaining cases.
      ASSERT_TRUE(address.has_value());
      EXPECT_EQ(*address, expected);
      EXPECT_EQ(check.FeedRequest().url().toString(QUrl::RemoveQuery), expected);
    }
  }
}

TEST(UpdateCheck, RequestParametersWithAndWithoutTheSystemProfile) {
  PrivateHome home;
  Defaults defaults(AdminDefaultsPath());
  defaults.Set("SUFeedURL", "http://feeds.example/x_appcast?channel=stable");
  // A value that holds the query's own delimiters stays one value.
  UpdateCheck check(defaults, "1.0&b=2 3");

  QUrlQuery query(check.FeedRequest().url());
  // The feed's own parameter is kept and comes first. Were the version not percent-encoded,
  // "1.0&b=2 3" would come back as two items, "vers" with 1.0 and "b" with "2 3".
  EXPECT_EQ(query.queryItems(QUrl::FullyDecoded),
            (QList<std::pair<QString, QString>>{{"channel", "stable"}, {"vers", "1.0&b=2 3"}}));

  // The same check object is used again, which shows that the setting is read when the request is
  // built and not when the check is constructed.
  defaults.Set("SUSendProfileInfo", true);
  query = QUrlQuery(check.FeedRequest().url());
  QStringList keys;
  for (const auto& [key, value] : query.queryItems()) keys << key;
  EXPECT_EQ(keys, QStringList({"channel", "vers", "cores", "threads", "drive", "filesystem"}));
  const int cores = query.queryItemValue("cores").toInt();
  const int threads = query.queryItemValue("threads").toInt();
  // The machine's figures, also when this process may run on fewer processors.
  EXPECT_EQ(threads, static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_GE(cores, 1);
  // A core runs one or more threads, so 4 cores with 8 threads pass and the reverse would not.
  EXPECT_LE(cores, threads);
  // The real machine decides the value, so the test accepts whichever of the four known words
  // comes back.
  EXPECT_TRUE(
      QStringList({"HDD", "SSD", "network", "unknown"}).contains(query.queryItemValue("drive")))
      << query.queryItemValue("drive").toStdString();
  EXPECT_FALSE(query.queryItemValue("filesystem").isEmpty());

  // The parameter list itself, with the labels a person reads.
  const SystemProfile profile{4, 8, "SSD", "ext4"};
  const std::vector<FeedParameter> withProfile = FeedParameters("2.0", &profile);
  const std::vector<std::array<QString, 3>> expected = {
      {"vers", "version", "2.0"},
      {"cores", "# of CPU cores", "4"},
      {"threads", "# of CPU threads", "8"},
      {"drive", "type of boot drive", "SSD"},
      {"filesystem", "boot drive filesystem", "ext4"}};
  // The sizes must match before the loop indexes both lists; a shorter result would otherwise be
  // read past its end.
  ASSERT_EQ(withProfile.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(withProfile[i].key, expected[i][0]);
    EXPECT_EQ(withProfile[i].displayKey, expected[i][1]);
    EXPECT_EQ(withProfile[i].value, expected[i][2]);
  }
  // A null profile leaves just the version parameter.
  const std::vector<FeedParameter> without = FeedParameters("2.0", nullptr);
  ASSERT_EQ(without.size(), 1U);
  EXPECT_EQ(without[0].key, "vers");
}

TEST(UpdateCheck, UserAgentInAscii) {
  // Accented Latin letters lose their accent, and other characters become one question mark each:
  // "é" gives "e", "β" gives "?", and the two characters of the last name give two. The last
  // expected text is split because two question marks followed by a slash are a trigraph for a
  // backslash in older C++ standards.
  const struct {
    const char* name;
    const char* version;
    const char* architecture;
    const char* expected;
  } cases[] = {
      {"Kestrun Search Admin", "1.0.0", "x86-64",
       "Kestrun Search Admin/1.0.0 x86-64 KestrunUpdateCheck/1"},
      {"Késtrun Ädmin", "2.0 β1", "arm64", "Kestrun Admin/2.0 ?1 arm64 KestrunUpdateCheck/1"},
      {"検索", "1", "arm64",
       "?"
       "?/1 arm64 KestrunUpdateCheck/1"},  // no trigraph
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        UpdateUserAgent(QString::fromUtf8(c.name), QString::fromUtf8(c.version), c.architecture),
        c.expected)
        << c.name;

  // Qt writes "x86_64" with an underscore where the user agent has a hyphen. On other processors
  // no particular name is checked.
  const QString cpu = QSysInfo::buildCpuArchitecture();
  if (cpu == "x86_64") {
    EXPECT_EQ(BuildArchitecture(), "x86-64");
  } else if (cpu == "arm64") {
    EXPECT_EQ(BuildArchitecture(), "arm64");
  }
  PrivateHome home;
  Defaults defaults(AdminDefaultsPath());
  UpdateCheck check(defaults, "3.1");
  const QString agent =
      QString("Kestrun Search Admin/3.1 %1 KestrunUpdateCheck/1").arg(BuildArchitecture());
  EXPECT_EQ(check.UserAgent(), agent);
  EXPECT_EQ(check.FeedRequest().header(QNetworkRequest::UserAgentHeader).toString(), agent);
  // In milliseconds: Qt aborts the transfer when no bytes move for 30 seconds.
  EXPECT_EQ(check.FeedRequest().transferTimeout(), 30000);
}

TEST(UpdateCheck, VersionsOrderByNumbersThenCycle) {
  const struct {
    const char* left;
    const char* right;
    int order;
  } cases[] = {
      {"1.0.1", "1.0", 1},        {"1.0.0", "1.0", 0},    {"2.0", "1.99.99", 1},
      {"1.1b2", "1.1", -1},       {"1.1b2", "1.1a9", 1},  {"1.1d1", "1.1a1", -1},
      {"1.1b2", "1.1b1", 1},      {"1.1rc1", "1.1b9", 1}, {"1.1rc1", "1.1", -1},
      {"5.1 beta 2", "5.1b2", 0}, {"1.10", "1.9", 1},     {"1.2.3b1", "1.2.2", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.left, c.right), c.order) << c.left << " " << c.right;
    // Swapping the sides must flip the sign, which covers the opposite order without rows of its
    // own.
    EXPECT_EQ(CompareVersions(c.right, c.left), -c.order) << c.right << " " << c.left;
  }
}

// Every outcome through a real HTTP server: told by the alert of a user's check, silent in
// the background unless a newer version is found.
TEST(UpdateCheck, FeedsFromAServerTellTheirOutcome) {
  PrivateHome home;
  const QString folder = QString::fromStdString(home.Root()) + "/www";
  // The main feed holds a beta that is newer than 1.0.0. A check without beta that still ends up
  // to date shows that the item was passed over, not that it was absent.
  const QByteArray betaMain = RssFeed({{"1.0.0", "Kestrun Search Admin 1.0", nullptr},
                                       {"1.1b1", "Kestrun Search Admin 1.1 beta 1", nullptr}});
  const QByteArray betaFeed =
      RssFeed({{"1.1b1", "Kestrun Search Admin 1.1 beta 1", nullptr},
               {"1.1b2", "Kestrun Search Admin 1.1 beta 2", "http://127.0.0.1/notes-b2"}});
  // In "newer" the highest version stands between two lower ones, so taking the first or the last
  // item would fail. The "large" feed is 5 * 1024 * 1024 = 5242880 bytes, above the 4 MB limit its
  // error names. No file is written for "missing", so the server answers that request with an
  // error status.
  const std::map<QString, QByteArray> files = {
      {"newer/feed_appcast",
       RssFeed({{"0.9.0", "Kestrun Search Admin 0.9", nullptr},
                {"1.1.0", "Kestrun Search Admin 1.1", "https://www.velmordev.com/notes-1.1"},
                {"1.0.5", "Kestrun Search Admin 1.0.5", nullptr}})},
      {"same/feed_appcast", RssFeed({{"1.0.0", "Kestrun Search Admin 1.0", nullptr}})},
      {"older/feed_appcast", RssFeed({{"0.9.9", "Kestrun Search Admin 0.9.9", nullptr}})},
      {"beta/feed_appcast", betaMain},
      {"beta/feed_beta_appcast", betaFeed},
      {"bare/feed_appcast",
       RssFeed({{nullptr, "No version", nullptr}, {"1.2", nullptr, "file:///etc/passwd"}})},
      {"empty/feed_appcast", RssFeed({})},
      // Markup in a feed's texts is not rendered.
      {"markup/feed_appcast",
       RssFeed({{"1.3 &lt;img src='x'&gt;", "&lt;h1&gt;Kestrun  Search\n Admin&lt;/h1&gt; 1.3 &lt;",
                 nullptr}})},
      {"malformed/feed_appcast", "<rss version=\"2.0\"><channel><item><version>2.0</version>"},
      {"html/feed_appcast", "<html><body><p>Moved</p></body></html>"},
      {"large/feed_appcast", QByteArray(qsizetype(5) * 1024 * 1024, ' ')},
  };
  for (const auto& [path, bytes] : files) WriteFile(folder + "/" + path, bytes);
  FeedServer server(folder);

  struct Case {
    const char* folder;
    bool beta;
    const char* version;
    Kind kind;
    const char* found;     // the newer version, or a part of the error text
    const char* title;     // of the newer version's alert
    const char* feedPath;  // the path asked for
    bool link;             // the alert offers the link
  };
  const Case cases[] = {
      {"newer", false, "1.0.0", Kind::Newer, "1.1.0", "Kestrun Search Admin 1.1",
       "/newer/feed_appcast", true},
      {"same", false, "1.0.0", Kind::UpToDate, nullptr, nullptr, "/same/feed_appcast", false},
      {"older", false, "1.0.0", Kind::UpToDate, nullptr, nullptr, "/older/feed_appcast", false},
      {"empty", false, "1.0.0", Kind::UpToDate, nullptr, nullptr, "/empty/feed_appcast", false},
      // The beta is left out of the main feed without beta; with it, the beta feed is read.
      {"beta", false, "1.0.0", Kind::UpToDate, nullptr, nullptr, "/beta/feed_appcast", false},
      {"beta", true, "1.0.0", Kind::Newer, "1.1b2", "Kestrun Search Admin 1.1 beta 2",
       "/beta/feed_beta_appcast", true},
      {"beta", false, "1.0.0b1", Kind::Newer, "1.1b2", "Kestrun Search Admin 1.1 beta 2",
       "/beta/feed_beta_appcast", true},
      {"beta", true, "1.1b2", Kind::UpToDate, nullptr, nullptr, "/beta/feed_beta_appcast", false},
      // An item without a version is skipped; a link that is not a web address is not offered.
      {"bare", false, "1.0.0", Kind::Newer, "1.2", "Kestrun Search Admin 1.2 is available",
       "/bare/feed_appcast", false},
      {"markup", false, "1.0.0", Kind::Newer, "1.3", "Kestrun Search Admin 1.3",
       "/markup/feed_appcast", false},
      {"malformed", false, "1.0.0", Kind::Failed, "could not be read", nullptr,
       "/malformed/feed_appcast", false},
      {"html", false, "1.0.0", Kind::Failed, "not an RSS document", nullptr, "/html/feed_appcast",
       false},
      {"large", false, "1.0.0", Kind::Failed, "larger than 4 MB", nullptr, "/large/feed_appcast",
       false},
      {"missing", false, "1.0.0", Kind::Failed, "server replied", nullptr, "/missing/feed_appcast",
       false},
      {"refused", false, "1.0.0", Kind::Failed, "refused", nullptr, nullptr, false},
      {"local file", false, "1.0.0", Kind::Failed, "is not a web address", nullptr, nullptr, false},
  };
  const uint16_t closed = admin_test::ClosedPort();
  auto feedFor = [&](const std::string& name) {
    if (name == "refused") return QString("http://127.0.0.1:%1/feed_appcast").arg(closed);
    // Points at a feed that reads well over HTTP in the "same" case, so the failure comes from the
    // kind of address and not from the content.
    if (name == "local file") return QUrl::fromLocalFile(folder + "/same/feed_appcast").toString();
    return server.Url(QString::fromStdString(name) + "/feed_appcast");
  };
  for (const Case& c : cases) {
    // Each case runs twice, since the outcome must be the same while the alert depends on who
    // asked.
    for (const bool userInitiated : {true, false}) {
      SCOPED_TRACE(std::string(c.folder) + " " + c.version + (c.beta ? " beta" : "") +
                   (userInitiated ? " asked" : " background"));
      // Without this the "SULastCheckTime" of the run before could satisfy the check of it below.
      QFile::remove(AdminDefaultsPath());
      Defaults defaults(AdminDefaultsPath());
      defaults.Set("SUFeedURL", feedFor(c.folder));
      defaults.Set("VersionCheckingBeta", c.beta);
      ScriptedPresenter presenter;
      UpdateCheck check(defaults, c.version);
      ASSERT_TRUE(RunCheck(check, userInitiated));
      const UpdateCheck::Outcome& outcome = check.LastOutcome();
      EXPECT_EQ(outcome.kind, c.kind) << outcome.error.toStdString();
      // Holds for the failed cases too: a check that fails still counts as the last check.
      EXPECT_TRUE(defaults.Value("SULastCheckTime").toDateTime().isValid());
      if (c.feedPath) {
        // Server log lines quote the request. Since "HTTP/1.1" follows the version directly, the
        // pattern also shows that no profile parameters were sent, the setting for them being
        // unset here.
        const QString request = QString("\"GET %1?vers=%2 HTTP/1.1\"").arg(c.feedPath, c.version);
        // The log line comes through a pipe from another process and may arrive after the check
        // has ended, hence the wait.
        EXPECT_TRUE(SpinUntil([&] { return server.Log().contains(request); }, 5.0))
            << request.toStdString() << "\n"
            << server.Log().toStdString();
      }
      const bool told = userInitiated || c.kind == Kind::Newer;
      // Stops the test before an absent alert is indexed, and fails as well when a silent
      // background check has shown something.
      ASSERT_EQ(presenter.shown.size(), told ? 1U : 0U);
      if (!told) continue;
      const Alert& alert = presenter.shown[0];
      switch (c.kind) {
        case Kind::Newer:
          EXPECT_EQ(outcome.item.version, c.found);
          // In the "markup" case the tags are gone, runs of white space have become one space and
          // the lone "<" at the end is dropped, leaving "Kestrun Search Admin 1.3". The "bare"
          // item has no title, so the alert makes one from the version.
          EXPECT_EQ(alert.title, c.title);
          EXPECT_TRUE(alert.details.contains(
              QString("Version %1 is available; you have version %2").arg(c.found, c.version)))
              << alert.details.toStdString();
          EXPECT_TRUE(alert.details.contains("package manager"));
          // The server is updated on its own.
          EXPECT_TRUE(alert.details.contains("KSServerStarter"));
          // The second button appears only with a usable link: the "bare" item does have one, but
          // it is a file address, so only "OK" is left.
          EXPECT_EQ(alert.buttons,
                    c.link ? QStringList({"OK", "More Information…"}) : QStringList({"OK"}));
          break;
        case Kind::UpToDate:
          EXPECT_EQ(alert.title, "You’re up to date!");
          EXPECT_EQ(alert.details, QString("Kestrun Search Admin %1 is currently the newest "
                                           "version available.")
                                       .arg(c.version));
          break;
        case Kind::Failed:
          EXPECT_EQ(alert.title, "The check for updates failed");
          EXPECT_TRUE(alert.details.contains(c.found)) << alert.details.toStdString();
          EXPECT_EQ(alert.details, outcome.error);
          break;
        // No case expects this kind, so arriving here is itself a failure.
        case Kind::None:
          ADD_FAILURE() << "no outcome";
      }
    }
  }
}

// The alternate button opens the newer version's page; a user's check asked for during a
// background check makes that one tell its outcome; the menu item runs a user's check; the
// profile goes out in the request when it is on.
TEST(UpdateCheck, LinkMenuItemOverlappingChecksAndTheProfileOnTheWire) {
  PrivateHome home;
  const QString folder = QString::fromStdString(home.Root()) + "/www";
  WriteFile(folder + "/newer/feed_appcast",
            RssFeed({{"1.1.0", "Kestrun Search Admin 1.1", "http://127.0.0.1/notes-1.1"}}));
  WriteFile(folder + "/same/feed_appcast", RssFeed({{"1.0.0", "Kestrun Search Admin", nullptr}}));
  FeedServer server(folder);
  Defaults defaults(AdminDefaultsPath());
  defaults.Set("SUFeedURL", server.Url("newer/feed_appcast"));
  defaults.Set("SUSendProfileInfo", true);
  UpdateCheck check(defaults, "1.0.0");

  // Stands in for the web browser: setSource is a slot that takes a URL, as a URL handler must be,
  // and source() gives the opened address back.
  QTextBrowser browser;
  QDesktopServices::setUrlHandler("http", &browser, "setSource");
  {
    ScriptedPresenter presenter;
    // Queued before the check starts, as the alert is answered when it appears. 1000 stands for
    // the first button and 1001 for the second, here "More Information…".
    presenter.Answer(1001);
    ASSERT_TRUE(RunCheck(check, true));
    ASSERT_EQ(presenter.shown.size(), 1U);
  }
  // The handler is registered for the whole process and points at a local object, so it is taken
  // out before the browser is destroyed.
  QDesktopServices::unsetUrlHandler("http");
  EXPECT_EQ(browser.source(), QUrl("http://127.0.0.1/notes-1.1"));
  // The profile keys must follow the version in this order. The space that ends the pattern is the
  // one before the protocol, so nothing may come after "filesystem".
  EXPECT_TRUE(SpinUntil(
      [&] {
        return server.Log().contains(QRegularExpression(
            R"(GET /newer/feed_appcast\?vers=1\.0\.0&cores=\d+&threads=\d+&drive=\w+&filesystem=\S+ )"));
      },
      5.0))
      << server.Log().toStdString();

  defaults.Set("SUFeedURL", server.Url("same/feed_appcast"));
  {
    ScriptedPresenter presenter;
    // A counter rather than a flag, to tell one end from two when two checks were asked for.
    int ended = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&check, &UpdateCheck::finished, [&] { ++ended; });
    // The order matters: with this feed a background check alone would stay silent, so the alert
    // expected below can only come from the user's request joining the running check.
    check.checkForUpdatesInBackground();
    EXPECT_TRUE(check.Checking());
    check.checkForUpdates();
    const bool done = SpinUntil([&] { return ended > 0; }, 15.0);
    // Gives a second end time to show itself before the count is compared.
    admin_test::Spin(0.2);
    // Disconnected before the assertion that may return, because the lambda refers to the local
    // counter.
    QObject::disconnect(counting);
    ASSERT_TRUE(done);
    EXPECT_EQ(ended, 1);
    ASSERT_EQ(presenter.shown.size(), 1U);
    EXPECT_EQ(presenter.shown[0].title, "You’re up to date!");
    EXPECT_FALSE(check.Checking());
  }
  {
    ScriptedPresenter presenter;
    QTemporaryDir dir;
    // The commands get settings of their own without a feed address, so the up-to-date alert shows
    // that the menu item used the shared check and its feed.
    Defaults other(dir.path() + "/admin.conf");
    CollectionListenerRegistry listeners;
    IndexCommands commands(listeners, other);
    Menus menus(commands);
    QAction* item = FindMenuItem(menus.Bar(), "checkForUpdates");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), "Check for Updates…");
    ASSERT_EQ(UpdateCheck::Shared(), &check);
    item->trigger();
    ASSERT_TRUE(SpinUntil([&] { return !presenter.shown.empty(); }, 15.0));
    EXPECT_EQ(presenter.shown[0].title, "You’re up to date!");
  }
}

// An older "VersionCheckingEnabled" = NO turns automatic checks off once; the key goes
// whatever it held.
TEST(UpdateCheck, OlderAutomaticCheckSettingIsAppliedOnceAndRemoved) {
  // Only an older NO changes anything, and only from on to off. An older YES does not turn on what
  // is off.
  const struct {
    QVariant older;  // null: not set
    bool automatic;  // "SUEnableAutomaticChecks" before
    bool expected;
  } cases[] = {
      {QVariant(), true, true}, {QVariant(), false, false}, {true, true, true},
      {true, false, false},     {false, true, false},       {false, false, false},
  };
  PrivateHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.older.toString().toStdString() + (c.automatic ? " on" : " off"));
    QFile::remove(AdminDefaultsPath());
    Defaults defaults(AdminDefaultsPath());
    // A check made just now: the next automatic one is a day away, nothing is fetched.
    defaults.Set("SULastCheckTime", QDateTime::currentDateTimeUtc());
    if (!c.older.isNull()) defaults.Set("VersionCheckingEnabled", c.older);
    defaults.Set("SUEnableAutomaticChecks", c.automatic);
    UpdateCheck check(defaults, "1.0.0");
    check.setupVersionChecking();
    EXPECT_EQ(check.AutomaticChecks(), c.expected);
    EXPECT_FALSE(defaults.Contains("VersionCheckingEnabled"));
    // A planned check gives a time of 0 or more, and -1 stands for none, so this must agree with
    // the switch.
    EXPECT_EQ(check.AutomaticCheckDueIn() >= 0, c.expected);
    EXPECT_FALSE(check.Checking());
    // Once: turned on again, it stays on at the next start.
    check.SetAutomaticChecks(true);
    // A second check on the same settings plays the next start. Were the older key still there,
    // the cases that held NO would be turned off again here.
    UpdateCheck next(defaults, "1.0.0");
    next.setupVersionChecking();
    EXPECT_TRUE(next.AutomaticChecks());
  }
}

// The start-up step runs the same migration, through the controller.
TEST(UpdateCheck, StartUpAppliesTheOlderSetting) {
  PrivateHome home;
  ScriptedPresenter presenter;
  // Names a program that does not exist in the private home. It is set before the controller is
  // made and removed at the end, because the environment belongs to the whole process.
  qputenv("KESTRUN_SERVER_STARTER",
          QByteArray::fromStdString(home.Root() + "/none/KSServerStarter"));
  Defaults defaults(AdminDefaultsPath());
  defaults.Set("VersionCheckingEnabled", false);
  defaults.Set("SUEnableAutomaticChecks", true);
  {
    SearchCenterController controller(defaults);
    controller.WillFinishLaunching();
    ASSERT_NE(controller.Updates(), nullptr);
    EXPECT_EQ(UpdateCheck::Shared(), controller.Updates());
    EXPECT_FALSE(defaults.Contains("VersionCheckingEnabled"));
    EXPECT_FALSE(controller.Updates()->AutomaticChecks());
    EXPECT_EQ(controller.Updates()->AutomaticCheckDueIn(), -1);
    EXPECT_FALSE(controller.Updates()->Checking());
    // Termination withdraws the shared check while the controller itself still exists, as the next
    // line shows.
    controller.WillTerminate();
    EXPECT_EQ(UpdateCheck::Shared(), nullptr);
  }
  qunsetenv("KESTRUN_SERVER_STARTER");
}

// Automatic checks: due a day after the last one and never more than a day away, none while
// they are off; without any last check the first runs at once, tells of the newer version
// and plans the next a day on.
TEST(UpdateCheck, AutomaticChecksRunDaily) {
  PrivateHome home;
  const QString folder = QString::fromStdString(home.Root()) + "/www";
  WriteFile(folder + "/newer/feed_appcast",
            RssFeed({{"1.1.0", "Kestrun Search Admin 1.1", nullptr}}));
  FeedServer server(folder);
  constexpr int kDay = 24 * 60 * 60 * 1000;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // The bounds are in milliseconds. A check one hour ago leaves 86400000 - 3600000 = 82800000, and
  // the lower bound is a minute less for the time the test itself takes. After two days the check
  // is overdue, which gives 0 and not a negative number.
  const struct {
    QDateTime last;  // null: never
    int dueAtLeast, dueAtMost;
  } plans[] = {
      {now.addSecs(-3600), kDay - 3600 * 1000 - 60000, kDay - 3600 * 1000},
      {now.addDays(-2), 0, 0},
      {now.addDays(5), kDay - 60000, kDay},  // the clock went back: one day at most
  };
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan.last.toString().toStdString());
    QFile::remove(AdminDefaultsPath());
    Defaults defaults(AdminDefaultsPath());
    // Nothing answers on this port, so a check that did start would reach no server.
    defaults.Set("SUFeedURL",
                 QString("http://127.0.0.1:%1/x_appcast").arg(admin_test::ClosedPort()));
    defaults.Set("SULastCheckTime", plan.last);
    UpdateCheck check(defaults, "1.0.0");
    check.setupVersionChecking();
    EXPECT_EQ(check.AutomaticCheckDueIn(), -1);  // off unless turned on
    // Turning the switch on plans from the last check at once. The event loop does not run before
    // the values are read, so the overdue case still shows its 0.
    check.SetAutomaticChecks(true);
    EXPECT_GE(check.AutomaticCheckDueIn(), plan.dueAtLeast);
    EXPECT_LE(check.AutomaticCheckDueIn(), plan.dueAtMost);
    check.SetAutomaticChecks(false);
    EXPECT_EQ(check.AutomaticCheckDueIn(), -1);
  }

  ScriptedPresenter presenter;
  Defaults defaults(AdminDefaultsPath());
  // The last plan left a time five days ahead in this same file, which would put the first check a
  // day off.
  defaults.Remove("SULastCheckTime");
  defaults.Set("SUFeedURL", server.Url("newer/feed_appcast"));
  defaults.Set("SUEnableAutomaticChecks", true);
  UpdateCheck check(defaults, "1.0.0");
  check.setupVersionChecking();
  ASSERT_TRUE(SpinUntil([&] { return !presenter.shown.empty(); }, 15.0));
  EXPECT_EQ(presenter.shown[0].title, "Kestrun Search Admin 1.1");
  EXPECT_TRUE(defaults.Value("SULastCheckTime").toDateTime().isValid());
  // The plan now counts from the check just made; the minute allows for the time since then.
  EXPECT_GE(check.AutomaticCheckDueIn(), kDay - 60000);
}

}  // namespace
