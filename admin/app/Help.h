// Help: the web links of the Help menu, the release notes of this version, the support mail
// and the help browser. The addresses are texts of the translation context "Settings-str";
// without a translation the built-in address of each key is used.
#pragma once

#include <random>

#include <QString>
#include <QTextBrowser>
#include <QUrl>

// The address behind a link key ("Kestrun help web site", "Kestrun web site", ...); empty
// for a key that has none.
QUrl LinkUrl(const char* key);
// The release notes page: "KSAdmin", with "Beta" appended for a pre-release version.
QString ReleaseNotesPage(const QString& version);
QUrl ReleaseNotesUrl(const QString& version);
// A support case: the case prefix and six letters, consonant and vowel in turn.
QString SupportCaseId(std::mt19937& random);
// The support mail: to the support address, the case as subject, the version and system
// lines as body; every part escaped for a mailto address.
QUrl SupportMailUrl(const QString& caseId, const QString& version);
// The label of the processor this build runs on.
QString ProcessorLabel();

// Opens a link key's address with the user's programs; false when it has none or it fails.
bool OpenLink(const char* key);
// A browser for the help pages: a link to a local page ("file", "about" or "qrc") opens in
// it; any other link goes to the user's browser and the page stays.
class HelpBrowser : public QTextBrowser {
  Q_OBJECT

 public:
  explicit HelpBrowser(QWidget* parent = nullptr);
  // Whether the link opens in this browser.
  static bool OpensInside(const QUrl& url);

 private:
  void OnAnchorClicked(const QUrl& url);
};
