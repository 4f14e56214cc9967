// UpdateCheck: whether a newer version of the application is published, and telling the
// user. The application is installed and updated by the package manager, so nothing is
// downloaded, installed or relaunched here: a check fetches the update feed, finds the
// newest version above ours and names it in an alert that also reminds that the server
// package is updated on its own.
//
// The feed is an RSS 2.0 document (docs/platform.md). Its address is the build's feed
// (KS_ADMIN_UPDATE_FEED, ending with "_appcast") or the user default "SUFeedURL", turned
// into the beta feed when "VersionCheckingBeta" is set or this version is a pre-release, and
// into the temporary feed when "appcast_tmp" is true in the older preference domain
// "com.velmordev.Kestrun". Automatic checks ("SUEnableAutomaticChecks", off unless the user
// turns them on) run once a day while the application runs; "SULastCheckTime" keeps the
// last one across starts.
//
// Main thread only.
#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "app/VersionStrings.h"

class Defaults;
class QNetworkAccessManager;

// The feed address for a base address: the beta feed replaces the base's "_appcast" end
// with "_beta_appcast" (a base without that end has no beta feed and stays), the temporary
// feed appends "_tmp". None when the result is the base itself.
std::optional<QString> FeedAddressFor(const QString& base, bool beta, bool temporary);

// One parameter of the feed request: the name sent, the label a person reads, the value.
struct FeedParameter {
  QString key;
  QString displayKey;
  QString value;
};

// What the system profile tells about this machine.
struct SystemProfile {
  int cores = 0;    // physical cores
  int threads = 0;  // hardware threads
  QString drive;    // of the volume holding "/": "HDD", "SSD", "network" or "unknown"
  QString fileSystem;
};
SystemProfile ReadSystemProfile();

// The version, then with a profile the cores, threads, drive and file system, in that order.
std::vector<FeedParameter> FeedParameters(const QString& version, const SystemProfile* profile);

// "NAME/VERSION ARCH KestrunUpdateCheck/1", in ASCII: accents are dropped, any other
// character that ASCII lacks becomes "?".
QString UpdateUserAgent(const QString& name, const QString& version, const QString& architecture);
// "x86-64" or "arm64" (else Qt's name of the build's processor).
QString BuildArchitecture();

// Orders two versions by the parts VersionStrings reads: major, minor, fix, then a final
// version (no cycle word) above its pre-releases, whose cycles go development ("d..."),
// alpha ("a..."), beta ("b..."), any other word, each by its cycle release. <0, 0 or >0.
int CompareVersions(const QString& left, const QString& right);

struct FeedItem {
  QString title;
  QUrl link;
  QString version;
};
struct Feed {
  std::vector<FeedItem> items;  // those that carry a version, in feed order
  QString error;                // why the feed could not be read; empty when it was
};
Feed ReadFeed(const QByteArray& bytes);
// The newest item above current; pre-releases count only with beta.
std::optional<FeedItem> NewestAbove(const std::vector<FeedItem>& items, const QString& current,
                                    bool beta);

class UpdateCheck : public QObject {
  Q_OBJECT

 public:
  struct Outcome {
    enum class Kind { None, Newer, UpToDate, Failed };
    Kind kind = Kind::None;
    FeedItem item;  // the newer version
    QString error;  // why the check failed
  };

  // defaults: the application's user defaults (kept, not owned); version: the one compared
  // against and sent.
  explicit UpdateCheck(Defaults& defaults, QString version = ApplicationVersion(),
                       QObject* parent = nullptr);
  ~UpdateCheck() override;
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;

  // The check of this application; null when there is none.
  static UpdateCheck* Shared();

  // At start-up: an older "VersionCheckingEnabled" = NO turns automatic checks off, once;
  // then the automatic checks are planned.
  void setupVersionChecking();
  // A check whose every outcome is told.
  void checkForUpdates();
  // A check that speaks only when a newer version is found.
  void checkForUpdatesInBackground();

  bool AutomaticChecks() const;
  void SetAutomaticChecks(bool on);
  // Milliseconds until the next automatic check; -1 when none is planned.
  int AutomaticCheckDueIn() const;

  bool BetaWanted() const;
  QString FeedBase() const;
  // None when the base is used as it is.
  std::optional<QString> FeedAddress() const;
  QNetworkRequest FeedRequest() const;
  QString UserAgent() const;

  bool Checking() const { return mReply != nullptr; }
  const Outcome& LastOutcome() const { return mOutcome; }

 signals:
  // A check has ended; LastOutcome tells how, after its alert was answered.
  void finished();

 private:
  void Start(bool userInitiated);
  void OnFinished();
  void Finish(const Outcome& outcome, bool userInitiated);
  void Tell(const Outcome& outcome, bool userInitiated);
  void PlanAutomaticCheck();

  Defaults& mDefaults;
  QString mVersion;
  QString mUserAgent;
  QNetworkAccessManager* mNetwork = nullptr;
  QPointer<QNetworkReply> mReply;
  QByteArray mReceived;
  bool mTooLarge = false;
  bool mUserInitiated = false;
  QTimer mAutomaticTimer;
  Outcome mOutcome;
};
