/*
 * Fetches the update feed, picks the newest version above the running one and tells the user.
 * Start() lets one request run at a time and gathers its bytes in mReceived; OnFinished() turns
 * them into an Outcome through ReadFeed() and NewestAbove(). Finish() then stores the outcome and
 * the time, plans the next automatic check, shows the alert and emits finished(), in that order.
 * The timer fires once per plan, so automatic checks go on only because Finish() plans again;
 * setupVersionChecking() makes the first plan at start-up.
 */
#include "app/UpdateCheck.h"

#include <algorithm>
#include <cstdint>

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include "app/AppPaths.h"
#include "base/HierarchicalException.h"
#include "runtime/CPreferences.h"
#include "runtime/SystemFigures.h"
#include "runtime/VolumeInfo.h"
#include "ui/Alerts.h"
#include "ui/Defaults.h"

namespace {

UpdateCheck* sShared = nullptr;

// Kept as an array, not a pointer: FeedAddressFor() takes its length from sizeof, which is 9 with
// the closing null, so 8 characters are cut.
constexpr char kFeedEnd[] = "_appcast";
constexpr char kAutomaticChecksKey[] = "SUEnableAutomaticChecks";
constexpr char kLastCheckKey[] = "SULastCheckTime";
constexpr int kTransferTimeoutMs = 30 * 1000;
// 86,400,000, which fits the int that QTimer takes.
constexpr int kDayMs = 24 * 60 * 60 * 1000;
// A feed lists a few versions; anything this large is not one.
constexpr qsizetype kMaxFeedBytes = qsizetype(4) * 1024 * 1024;

QString Texts(const char* text) {
  return QCoreApplication::translate("SearchCenterController", text);
}

// "appcast_tmp" of the older domain counts when it is a number (a boolean is one) that is
// not zero; a text, even "1", does not.
bool TemporaryFeedWanted() {
  try {
    const CPreferences older("com.velmordev.Kestrun");
    bool flag = false;
    int64_t integer = 0;
    double real = 0;
    if (older.GetBool("appcast_tmp", flag)) return flag;
    if (older.GetInt("appcast_tmp", integer)) return integer != 0;
    if (older.GetDouble("appcast_tmp", real)) return real != 0;
  } catch (const HierarchicalException&) {
    // A domain file that cannot be read holds no wish for the temporary feed.
  }
  return false;
}

// Only web links of a feed are opened: a feed comes from the network.
bool IsWebLink(const QUrl& url) {
  return url.isValid() && (url.scheme() == "https" || url.scheme() == "http");
}

// The parts that order pre-releases of the same numbers; a final version comes last.
int CycleRank(const QString& cycle) {
  // Only the first letter counts, and only in lower case: "b" and "beta" both give 2, "rc" gives
  // 3.
  if (cycle.isEmpty()) return 4;
  if (cycle.startsWith('d')) return 0;
  if (cycle.startsWith('a')) return 1;
  if (cycle.startsWith('b')) return 2;
  return 3;
}

// A feed's texts go into an alert, which would render markup: tags and stray angle brackets
// are dropped, the spaces folded and the length bounded.
QString PlainFeedText(const QString& text, qsizetype maximum) {
  static const QRegularExpression tags("<[^>]*>");
  QString plain = text;
  // Whole tags go first, so that their names vanish with them: "<b>5.2</b>" becomes "5.2".
  // Removing the brackets first would leave "b5.2/b". A lone bracket, as in "a < b", is caught by
  // the later removals.
  plain.remove(tags).remove('<').remove('>');
  return plain.simplified().left(maximum);
}

// Expects the reader on the item's start tag and leaves it on the end tag. Each branch must
// consume its child element completely, or the loop would take that child's end for the item's.
// When an element is repeated, the last one wins.
FeedItem ReadItem(QXmlStreamReader& reader) {
  FeedItem item;
  while (reader.readNextStartElement()) {
    // The local name without its namespace prefix, so a prefixed version element counts as well.
    // It is a view into the reader and must not be used after the next read.
    const QStringView name = reader.name();
    if (name == u"title") {
      item.title = PlainFeedText(reader.readElementText(QXmlStreamReader::SkipChildElements), 200);
    } else if (name == u"link") {
      item.link = QUrl(reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed());
    } else if (name == u"version") {
      item.version = PlainFeedText(reader.readElementText(QXmlStreamReader::SkipChildElements), 64);
    } else {
      reader.skipCurrentElement();
    }
  }
  return item;
}

}  // namespace

// With base "x_appcast", beta gives "x_beta_appcast", temporary gives "x_appcast_tmp" and both
// give "x_beta_appcast_tmp". The beta end is replaced before "_tmp" is appended, since the base
// would no longer end in "_appcast" afterwards.
std::optional<QString> FeedAddressFor(const QString& base, bool beta, bool temporary) {
  QString address = base;
  if (beta && base.endsWith(kFeedEnd))
    address = base.left(base.size() - qsizetype(sizeof kFeedEnd - 1)) + "_beta_appcast";
  if (temporary) address += "_tmp";
  if (address == base) return std::nullopt;
  return address;
}

SystemProfile ReadSystemProfile() {
  SystemProfile profile;
  int32_t cores = 0;
  // When the figure cannot be read, cores stays 0; the thread count below has a fallback instead.
  if (SimpleSysCtl("hw.physicalcpu_max", &cores, sizeof cores)) profile.cores = cores;
  // The machine's, like the cores: not the processors this process may run on.
  int32_t threads = 0;
  if (SimpleSysCtl("hw.logicalcpu_max", &threads, sizeof threads))
    profile.threads = threads;
  else
    profile.threads = QThread::idealThreadCount();
  profile.drive = "unknown";
  profile.fileSystem = "unknown";
  try {
    const KsVolumeDescription volume = KsDescribeVolume("/");
    profile.fileSystem = QString::fromStdString(volume.fileSystem);
    // Any other medium leaves the drive "unknown", so the feed gets one of four fixed words.
    if (volume.medium == "HDD" || volume.medium == "SSD" || volume.medium == "network")
      profile.drive = QString::fromStdString(volume.medium);
  } catch (const HierarchicalException&) {
    // Left unknown: the profile is a courtesy to the feed's maker.
  }
  return profile;
}

std::vector<FeedParameter> FeedParameters(const QString& version, const SystemProfile* profile) {
  std::vector<FeedParameter> parameters{{"vers", "version", version}};
  if (profile) {
    parameters.push_back({"cores", "# of CPU cores", QString::number(profile->cores)});
    parameters.push_back({"threads", "# of CPU threads", QString::number(profile->threads)});
    parameters.push_back({"drive", "type of boot drive", profile->drive});
    parameters.push_back({"filesystem", "boot drive filesystem", profile->fileSystem});
  }
  return parameters;
}

QString UpdateUserAgent(const QString& name, const QString& version, const QString& architecture) {
  const QString text = QString("%1/%2 %3 KestrunUpdateCheck/1").arg(name, version, architecture);
  QString ascii;
  for (const QChar c : text.normalized(QString::NormalizationForm_KD)) {
    if (c.category() == QChar::Mark_NonSpacing) continue;
    ascii += c.unicode() < 0x80 ? c : QChar('?');
  }
  return ascii;
}

// Decided when compiling, so it names the processor the program was built for, which may differ
// from the machine's own.
QString BuildArchitecture() {
#if defined(__x86_64__)
  return QStringLiteral("x86-64");
#elif defined(__aarch64__)
  return QStringLiteral("arm64");
#else
  return QSysInfo::buildCpuArchitecture();
#endif
}

// The first differing pair decides. For "5.1b4" against "5.1" the numbers are equal (5, 1, 0) and
// the ranks are 2 and 4, so the result is -1. Missing numbers read as 0, which makes "5.1" and
// "5.1.0" equal.
int CompareVersions(const QString& left, const QString& right) {
  const VersionParts a = SplitVersion(left), b = SplitVersion(right);
  const int64_t pairs[][2] = {{a.major, b.major},
                              {a.minor, b.minor},
                              {a.bugFix, b.bugFix},
                              {CycleRank(a.cycle), CycleRank(b.cycle)},
                              {a.cycleRelease, b.cycleRelease}};
  for (const auto& pair : pairs)
    if (pair[0] != pair[1]) return pair[0] < pair[1] ? -1 : 1;
  return 0;
}

Feed ReadFeed(const QByteArray& bytes) {
  Feed feed;
  QXmlStreamReader reader(bytes);
  // Input without a root element, such as an empty reply, makes the call return false; the
  // reader's own error is then reported further down.
  if (reader.readNextStartElement() && reader.name() != u"rss") {
    feed.error = Texts("The update feed is not an RSS document.");
    return feed;
  }
  bool channel = false;
  while (!reader.hasError() && reader.readNextStartElement()) {
    if (reader.name() != u"channel") {
      reader.skipCurrentElement();
      continue;
    }
    channel = true;
    while (reader.readNextStartElement()) {
      if (reader.name() != u"item") {
        reader.skipCurrentElement();
        continue;
      }
      FeedItem item = ReadItem(reader);
      if (!item.version.isEmpty()) feed.items.push_back(std::move(item));
    }
  }
  // What follows the document must be well-formed too.
  while (!reader.atEnd()) reader.readNext();
  // Tested before the missing channel, because a broken document may also lack one and the
  // reader's message with its line says more. Items read before the error are dropped, so a feed
  // counts whole or not at all.
  if (reader.hasError()) {
    feed.items.clear();
    feed.error = Texts("The update feed could not be read: %1 (line %2).")
                     .arg(reader.errorString())
                     .arg(reader.lineNumber());
  } else if (!channel) {
    feed.error = Texts("The update feed is not an RSS document.");
  }
  return feed;
}

// With current "5.1" and items "5.2b1", "5.1.1" and "5.0", the result is "5.1.1" without beta and
// "5.2b1" with it. Among equal versions the first in the feed is kept. An empty list gives none.
std::optional<FeedItem> NewestAbove(const std::vector<FeedItem>& items, const QString& current,
                                    bool beta) {
  const FeedItem* newest = nullptr;
  for (const FeedItem& item : items) {
    if (!beta && VersionIsPreRelease(item.version)) continue;
    if (!newest || CompareVersions(item.version, newest->version) > 0) newest = &item;
  }
  if (!newest || CompareVersions(newest->version, current) <= 0) return std::nullopt;
  return *newest;
}

// mVersion is declared before mUserAgent and therefore set first; the user agent must read the
// member, as the parameter has been moved from by then. Defaults must outlive this object.
UpdateCheck::UpdateCheck(Defaults& defaults, QString version, QObject* parent)
    : QObject(parent),
      mDefaults(defaults),
      mVersion(std::move(version)),
      mUserAgent(UpdateUserAgent(kAdminApplicationName, mVersion, BuildArchitecture())) {
  mAutomaticTimer.setSingleShot(true);
  // A coarse timer may drift by 5% of a day.
  mAutomaticTimer.setTimerType(Qt::PreciseTimer);
  connect(&mAutomaticTimer, &QTimer::timeout, this, &UpdateCheck::checkForUpdatesInBackground);
  sShared = this;
}

UpdateCheck::~UpdateCheck() {
  if (mReply) {
    // Its end is not a check's outcome any more.
    mReply->disconnect(this);
    mReply->abort();
    delete mReply;
  }
  // The last object constructed holds the pointer, so an earlier one must not clear it.
  if (sShared == this) sShared = nullptr;
}

UpdateCheck* UpdateCheck::Shared() { return sShared; }

void UpdateCheck::setupVersionChecking() {
  // Only NO is carried over; YES does not turn automatic checks on. Removing the old key keeps
  // this from overriding a later choice of the user at the next start.
  if (mDefaults.Contains("VersionCheckingEnabled")) {
    if (!mDefaults.Bool("VersionCheckingEnabled")) mDefaults.Set(kAutomaticChecksKey, false);
    mDefaults.Remove("VersionCheckingEnabled");
  }
  PlanAutomaticCheck();
}

void UpdateCheck::checkForUpdates() { Start(true); }

void UpdateCheck::checkForUpdatesInBackground() { Start(false); }

bool UpdateCheck::AutomaticChecks() const { return mDefaults.Bool(kAutomaticChecksKey); }

// Takes effect at once: turning checks on may plan one without delay if the last is over a day
// old, and turning them off stops the timer but not a request under way.
void UpdateCheck::SetAutomaticChecks(bool on) {
  mDefaults.Set(kAutomaticChecksKey, on);
  PlanAutomaticCheck();
}

int UpdateCheck::AutomaticCheckDueIn() const {
  return mAutomaticTimer.isActive() ? mAutomaticTimer.remainingTime() : -1;
}

bool UpdateCheck::BetaWanted() const {
  return mDefaults.Bool("VersionCheckingBeta") || VersionIsPreRelease(mVersion);
}

QString UpdateCheck::FeedBase() const {
  const QString configured = mDefaults.String("SUFeedURL");
  return configured.isEmpty() ? QStringLiteral(KS_ADMIN_UPDATE_FEED) : configured;
}

std::optional<QString> UpdateCheck::FeedAddress() const {
  return FeedAddressFor(FeedBase(), BetaWanted(), TemporaryFeedWanted());
}

// Built anew for each check, so changed defaults apply to the next one. A query already in the
// address is kept and the parameters are added to it. A version "5.1 beta 2" is sent as
// vers=5.1%20beta%202.
QNetworkRequest UpdateCheck::FeedRequest() const {
  QUrl url(FeedAddress().value_or(FeedBase()));
  QUrlQuery query(url);
  const bool sendProfile = mDefaults.Bool("SUSendProfileInfo");
  const SystemProfile profile = sendProfile ? ReadSystemProfile() : SystemProfile();
  // Fully encoded, so that no value can split the query.
  for (const FeedParameter& parameter : FeedParameters(mVersion, sendProfile ? &profile : nullptr))
    query.addQueryItem(parameter.key,
                       QString::fromLatin1(QUrl::toPercentEncoding(parameter.value)));
  url.setQuery(query);
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, mUserAgent);
  request.setTransferTimeout(kTransferTimeoutMs);
  // A cached copy of the feed could hide a newer version.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  return request;
}

QString UpdateCheck::UserAgent() const { return mUserAgent; }

void UpdateCheck::Start(bool userInitiated) {
  // One check at a time; a user who asks during a background check hears its outcome.
  if (mReply) {
    mUserInitiated = mUserInitiated || userInitiated;
    return;
  }
  mUserInitiated = userInitiated;
  mReceived.clear();
  mTooLarge = false;
  const QNetworkRequest request = FeedRequest();
  // Ends through Finish() like other failures, so the time is recorded and a bad address is not
  // tried again automatically before a day has passed.
  if (!IsWebLink(request.url())) {
    Outcome outcome;
    outcome.kind = Outcome::Kind::Failed;
    outcome.error = Texts("The update feed address “%1” is not a web address.")
                        .arg(request.url().toString(QUrl::RemoveQuery));
    Finish(outcome, userInitiated);
    return;
  }
  if (!mNetwork) mNetwork = new QNetworkAccessManager(this);
  mReply = mNetwork->get(request);
  connect(mReply, &QNetworkReply::readyRead, this, [this] {
    if (!mReply) return;
    mReceived += mReply->readAll();
    if (mReceived.size() > kMaxFeedBytes) {
      // Must be set before abort(), which emits finished at once: OnFinished() runs inside that
      // call and reads the flag.
      mTooLarge = true;
      mReply->abort();
    }
  });
  connect(mReply, &QNetworkReply::finished, this, &UpdateCheck::OnFinished);
}

void UpdateCheck::OnFinished() {
  QNetworkReply* reply = mReply;
  // Cleared before the outcome is told, so that Checking() is already false and a new check can
  // start.
  mReply = nullptr;
  if (!reply) return;
  // This runs inside the reply's own signal, so the reply may only be deleted later.
  reply->deleteLater();
  // Takes the bytes that arrived after the last readyRead was handled.
  if (!mTooLarge) mReceived += reply->readAll();
  Outcome outcome;
  outcome.kind = Outcome::Kind::Failed;
  // Tested first, because the abort for size also ends in OperationCanceledError and would
  // otherwise be told as a time-out. The shift turns 4,194,304 bytes into 4 MB.
  if (mTooLarge) {
    outcome.error = Texts("The update feed is larger than %1 MB.").arg(kMaxFeedBytes >> 20);
  } else if (reply->error() == QNetworkReply::OperationCanceledError) {
    // Only the transfer time-out cancels a reply that is still ours.
    outcome.error =
        Texts("The update server did not answer within %1 seconds.").arg(kTransferTimeoutMs / 1000);
  } else if (reply->error() != QNetworkReply::NoError) {
    outcome.error = reply->errorString();
  } else {
    // A readable feed without any newer version, even one with no items, counts as up to date;
    // only a feed error keeps the outcome Failed.
    const Feed feed = ReadFeed(mReceived);
    if (!feed.error.isEmpty()) {
      outcome.error = feed.error;
    } else if (std::optional<FeedItem> newer = NewestAbove(feed.items, mVersion, BetaWanted())) {
      outcome.kind = Outcome::Kind::Newer;
      outcome.item = *newer;
    } else {
      outcome.kind = Outcome::Kind::UpToDate;
    }
  }
  mReceived.clear();
  const bool userInitiated = mUserInitiated;
  mUserInitiated = false;
  Finish(outcome, userInitiated);
}

void UpdateCheck::Finish(const Outcome& outcome, bool userInitiated) {
  mOutcome = outcome;
  // A failed check counts too: the next automatic one is a day away either way.
  mDefaults.Set(kLastCheckKey, QDateTime::currentDateTimeUtc());
  // Must follow the storing of the time, which it reads to set the delay. It comes before the
  // alert so that the next check is planned however long the user takes to answer.
  PlanAutomaticCheck();
  Tell(outcome, userInitiated);
  emit finished();
}

void UpdateCheck::Tell(const Outcome& outcome, bool userInitiated) {
  const QString ok = QCoreApplication::translate("Common", "OK");
  switch (outcome.kind) {
    case Outcome::Kind::Newer: {
      const FeedItem& item = outcome.item;
      const QString title =
          item.title.isEmpty()
              ? Texts("%1 %2 is available").arg(kAdminApplicationName, item.version)
              : item.title;
      // Both versions go into one arg() call, which replaces the markers in a single pass, so a
      // "%2" inside the feed's text is left alone.
      const QString message =
          Texts(
              "Version %1 is available; you have version %2. Install it with your package "
              "manager, for example with “sudo apt update” and then “sudo apt upgrade”.")
              .arg(item.version, mVersion) +
          "\n\n" +
          Texts(
              "Kestrun Search Server is updated separately: stop the server "
              "(KSServerStarter), install its new version with your package manager as "
              "well, and start the server again.");
      const bool hasLink = IsWebLink(item.link);
      if (ModernRunAlertPanel(title, message, ok,
                              hasLink ? Texts("More Information…") : QString()) == 0)
        QDesktopServices::openUrl(item.link);
      break;
    }
    case Outcome::Kind::UpToDate:
      if (userInitiated)
        ModernRunAlertPanel(Texts("You’re up to date!"),
                            Texts("%1 %2 is currently the newest version available.")
                                .arg(kAdminApplicationName, mVersion),
                            ok);
      break;
    case Outcome::Kind::Failed:
      if (userInitiated)
        ModernRunAlertPanel(Texts("The check for updates failed"), outcome.error, ok);
      break;
    case Outcome::Kind::None:
      break;
  }
}

void UpdateCheck::PlanAutomaticCheck() {
  // Stopped first, so that nothing stays planned when automatic checks are off.
  mAutomaticTimer.stop();
  if (!AutomaticChecks()) return;
  // A missing or unreadable time is invalid and leaves the delay at 0, so the check runs as soon
  // as the event loop gets to it. A last check 18 hours ago gives 6 hours, or 21,600,000 ms; one
  // 30 hours ago gives a negative span, raised to 0.
  const QDateTime last = mDefaults.Value(kLastCheckKey).toDateTime();
  qint64 delay = 0;
  // A last check "in the future" (the clock went back) waits one day at most.
  if (last.isValid())
    delay = std::clamp<qint64>(QDateTime::currentDateTimeUtc().msecsTo(last.addMSecs(kDayMs)), 0,
                               kDayMs);
  // The upper bound of one day also keeps the value within int.
  mAutomaticTimer.start(int(delay));
}
