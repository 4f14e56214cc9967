/*
 * Builds the addresses behind the Help menu and the support mail, and shows help pages. Each
 * address starts in Setting, which prefers a translation over the built-in table; LinkUrl,
 * ReleaseNotesUrl and SupportMailUrl turn the text into a URL, and OpenLink passes it to the
 * desktop. HelpBrowser works apart from these and decides link by link whether a page stays inside
 * the application.
 */
#include "app/Help.h"

#include <array>
#include <utility>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLocale>
#include <QSysInfo>
#include <QUrlQuery>

#include "app/VersionStrings.h"

namespace {

// The addresses used when the translations give none.
constexpr std::array<std::pair<const char*, const char*>, 7> kLinks{{
    {"Kestrun getting started URL", "https://www.velmordev.com/kestrun/getting-started"},
    {"Kestrun help web site", "https://www.velmordev.com/kestrun/help"},
    {"Kestrun web site", "https://www.velmordev.com/kestrun"},
    {"Kestrun user forum", "https://forum.velmordev.com/kestrun"},
    {"Release Notes URL", "https://www.velmordev.com/kestrun/release-notes/%1"},
    {"Kestrun support address", "support@velmordev.com"},
    {"Kestrun reports address", "reports@velmordev.com"},
}};

// translate returns the key itself when it finds no translation, so a result equal to the key
// means "use the table". A key missing from both gives an empty string, which LinkUrl turns into
// an empty URL.
QString Setting(const char* key) {
  const QString translated = QCoreApplication::translate("Settings-str", key);
  if (translated != QLatin1String(key)) return translated;
  for (const auto& [name, value] : kLinks)
    if (qstrcmp(name, key) == 0) return QString::fromUtf8(value);
  return {};
}

}  // namespace

QUrl LinkUrl(const char* key) {
  const QString value = Setting(key);
  return value.isEmpty() ? QUrl() : QUrl(value);
}

QString ReleaseNotesPage(const QString& version) {
  return VersionIsPreRelease(version) ? QStringLiteral("KSAdminBeta") : QStringLiteral("KSAdmin");
}

QUrl ReleaseNotesUrl(const QString& version) {
  // The address carries the page name in place of "%1", not the version number: all versions that
  // are no pre-release share one page.
  return QUrl(Setting("Release Notes URL").arg(ReleaseNotesPage(version)));
}

// Even positions take one of 20 consonants and odd ones one of 6 vowels (Y counts as a vowel), as
// in "BAKITO". That makes 1,728,000 different ids, so two cases can draw the same one.
QString SupportCaseId(std::mt19937& random) {
  static const QString consonants = "BCDFGHJKLMNPQRSTVWXZ";
  static const QString vowels = "AEIOUY";
  QString id = QCoreApplication::translate("Support", "Kestrun Pro support case #");
  for (int i = 0; i < 6; ++i) {
    const QString& letters = i % 2 == 0 ? consonants : vowels;
    id += letters[static_cast<qsizetype>(random() % static_cast<unsigned>(letters.size()))];
  }
  return id;
}

QString ProcessorLabel() {
  const QString cpu = QSysInfo::currentCpuArchitecture();
  if (cpu == "x86_64") return QStringLiteral("x86-64");
  if (cpu == "arm64") return QStringLiteral("ARM 64-bit");
  return cpu;
}

QUrl SupportMailUrl(const QString& caseId, const QString& version) {
  const QStringList languages = QLocale().uiLanguages();
  // One arg call fills in the three values together, so a percent sign followed by a digit inside
  // a value is not taken for a placeholder.
  const QString versionLine =
      QCoreApplication::translate("Support", "Kestrun version: %1 - %2 - %3")
          .arg(version, ProcessorLabel(), languages.isEmpty() ? QString() : languages.first());
  const QString systemLine = QCoreApplication::translate("Support", "System version: %1 (%2)")
                                 .arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion());
  const QString body = caseId + "\n" + versionLine + "\n" + systemLine + "\n\n";
  QUrl url;
  url.setScheme("mailto");
  url.setPath(Setting("Kestrun support address"));
  QUrlQuery query;
  // Fully encoded, so that "&", "=" and "+" in a text cannot split the query.
  query.addQueryItem("subject", QString::fromLatin1(QUrl::toPercentEncoding(caseId)));
  query.addQueryItem("body", QString::fromLatin1(QUrl::toPercentEncoding(body)));
  url.setQuery(query);
  return url;
}

bool OpenLink(const char* key) {
  const QUrl url = LinkUrl(key);
  return url.isValid() && !url.isEmpty() && QDesktopServices::openUrl(url);
}

HelpBrowser::HelpBrowser(QWidget* parent) : QTextBrowser(parent) {
  setObjectName("HelpBrowser");
  // Without this QTextBrowser would follow a clicked link by itself, external ones included. It
  // still emits anchorClicked, which leaves the choice to OnAnchorClicked.
  setOpenLinks(false);
  connect(this, &QTextBrowser::anchorClicked, this, &HelpBrowser::OnAnchorClicked);
}

// A relative link has no scheme, so it is tested separately and counts as a local page.
bool HelpBrowser::OpensInside(const QUrl& url) {
  const QString scheme = url.scheme();
  return scheme == "file" || scheme == "about" || scheme == "qrc" || url.isRelative();
}

void HelpBrowser::OnAnchorClicked(const QUrl& url) {
  if (OpensInside(url))
    setSource(url.isRelative() ? source().resolved(url) : url);
  else
    QDesktopServices::openUrl(url);
}
