/*
 * Tests the menu bar, the commands behind it and the help links. Menus builds the bar around an
 * IndexCommands object; items are found by their object name, which holds the action, and
 * optionally by the target stored with them. The commands read and write their settings through a
 * Defaults file in a temporary folder, and a ScriptedPresenter answers and records the alerts they
 * raise. The help tests need none of this and work on URLs, texts and a browser widget.
 */
#include <random>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "app/Help.h"
#include "app/IndexCommands.h"
#include "app/Menus.h"

namespace {

// Lists the object names, not the visible texts, so the expected lists hold actions and stay valid
// when a label changes. A separator becomes "-".
QStringList Titles(const QMenu* menu) {
  QStringList titles;
  for (const QAction* item : menu->actions())
    titles << (item->isSeparator() ? QString("-") : item->objectName());
  return titles;
}

// Looks only at the top level and compares the whole title, including the "&" that marks the
// shortcut letter. Gives null when no menu has it.
QMenu* MenuTitled(const QMenuBar* bar, const QString& title) {
  for (QAction* item : bar->actions())
    if (item->menu() && item->menu()->title() == title) return item->menu();
  return nullptr;
}

// The order of the members matters: defaults takes its path from dir, and commands is built from
// listeners and defaults. They are destroyed in reverse, so the folder goes last. Each test gets a
// fixture of its own, so no stored setting carries over to the next.
class MenusTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  Defaults defaults{dir.path() + "/admin.conf"};
  CollectionListenerRegistry listeners;
  IndexCommands commands{listeners, defaults};
};

TEST_F(MenusTest, TheMenuBarHasThisEditionsItems) {
  Menus menus(commands);
  const QMenuBar* bar = menus.Bar();
  struct Expected {
    const char* title;
    QStringList items;
  };
  const Expected expected[] = {
      {"Kestrun Search Admin", {"aboutBox", "-", "terminate"}},
      {"&File", {"settings", "-", "performClose"}},
      {"&Edit", {"undo", "redo", "-", "cut", "copy", "paste", "selectAll"}},
      {"&Indexing",
       {"updateIndex", "updateRunningIndices", "abortUpdateRunningIndices", "-", "rebuildIndex"}},
      {"&Window", {"performMiniaturize"}},
      {"&Help",
       {"help", "gettingStarted", "-", "goToWebSite", "kestrunDiscussionGroup", "releaseNotes",
        "checkForUpdates", "-", "sendMessageToSupport"}},
  };
  // The loop below looks up only the expected menus, so an extra one would go unnoticed without
  // this count.
  ASSERT_EQ(bar->actions().size(), static_cast<qsizetype>(std::size(expected)));
  for (const Expected& e : expected) {
    const QMenu* menu = MenuTitled(bar, e.title);
    ASSERT_NE(menu, nullptr) << e.title;
    EXPECT_EQ(Titles(menu), e.items) << e.title;
    for (const QAction* item : menu->actions())
      EXPECT_FALSE(item->text().contains("[NSApp]")) << item->text().toStdString();
  }
  EXPECT_EQ(FindMenuItem(bar, "aboutBox")->text(), "About Kestrun Search Admin");
  EXPECT_EQ(FindMenuItem(bar, "help")->text(), "Kestrun Search Admin Help");
  // The commands of the controller carry it as target; the edit commands go to the focus.
  EXPECT_NE(FindMenuItem(bar, "updateIndex", &menus), nullptr);
  // With a target given, an item counts only if it carries that very target, so "copy" is found by
  // name alone but not for the controller.
  EXPECT_EQ(FindMenuItem(bar, "copy", &menus), nullptr);
  EXPECT_NE(FindMenuItem(bar, "copy"), nullptr);
  // Nothing to abort without an engine that indexes; the other commands stay enabled.
  menus.Validate();
  EXPECT_FALSE(FindMenuItem(bar, "abortUpdateRunningIndices")->isEnabled());
  EXPECT_TRUE(FindMenuItem(bar, "updateRunningIndices")->isEnabled());
}

TEST(MenuItems, FindRemoveHideAndTheNamePlaceholder) {
  QObject controller, other;
  // Uses the action as both label and object name. The target goes into the "ksTarget" property,
  // which stays unset for null.
  auto item = [](QMenu* menu, const char* action, QObject* target) {
    QAction* a = menu->addAction(action);
    a->setObjectName(action);
    if (target) a->setProperty("ksTarget", QVariant::fromValue(target));
    return a;
  };
  // Holds the placeholder twice, to show that each occurrence in a title is replaced and not just
  // the first.
  QMenu top("[NSApp] and [NSApp]");
  item(&top, "first", &other);
  QMenu* level1 = top.addMenu("one");
  level1->menuAction()->setObjectName("deep");  // an item with a submenu never matches
  QMenu* level2 = level1->addMenu("two");
  QMenu* level3 = level2->addMenu("three [NSApp]");
  // This item lies three menus down but comes before the "deep" added to the top menu last, so a
  // search by name alone must reach it first.
  QAction* deep = item(level3, "deep", &controller);
  QAction* deepTitle = item(level3, "named", nullptr);
  deepTitle->setText("About [NSApp]…");
  item(&top, "deep", &other);

  EXPECT_EQ(FindMenuItem(&top, "deep"), deep);  // depth first, whatever the target
  EXPECT_EQ(FindMenuItem(&top, "deep", &controller), deep);
  // Asking for the other target must pass over the nested item and go on to the last one of the
  // top menu.
  EXPECT_EQ(FindMenuItem(&top, "deep", &other), top.actions().last());
  EXPECT_EQ(FindMenuItem(&top, "missing"), nullptr);

  ReplaceAppNameInMenu(&top, "App");
  EXPECT_EQ(top.title(), "App and App");
  EXPECT_EQ(level3->title(), "three App");
  EXPECT_EQ(deepTitle->text(), "About App…");

  // Removal looks in the menu itself, with its neighbours only along with a found item.
  QMenu file;
  item(&file, "a", nullptr);
  file.addSeparator();
  item(&file, "b", &controller);
  file.addSeparator();
  item(&file, "c", nullptr);
  RemoveMenuItem(&file, "b", &other, true, true);  // another target: nothing
  EXPECT_EQ(Titles(&file), QStringList({"a", "-", "b", "-", "c"}));
  // The two flags take the neighbour before and the one after along with the item: "a - b - c"
  // loses both separators and becomes "a c".
  RemoveMenuItem(&file, "b", &controller, true, true);
  EXPECT_EQ(Titles(&file), QStringList({"a", "c"}));
  RemoveMenuItem(&file, "b", &controller, true, true);  // again: nothing more goes
  EXPECT_EQ(Titles(&file), QStringList({"a", "c"}));
  RemoveMenuItem(&file, "a", nullptr, true, false);  // no item before the first
  EXPECT_EQ(Titles(&file), QStringList({"c"}));
  HideMenuItem(&file, "c", nullptr);
  // Hiding differs from removal: the item is still the first in the list of actions and is only
  // invisible.
  EXPECT_FALSE(file.actions().front()->isVisible());
  RemoveMenuItem(&top, "deep", &controller, false, false);  // not in a submenu
  EXPECT_EQ(FindMenuItem(&top, "deep", &controller), deep);
}

TEST(Help, ReleaseNotesSupportMailAndLinks) {
  // A version of digits and dots alone leads to the KSAdmin page, and one with a letter in it, as
  // in 1.1b2, 2.0a1 or 2.0d5, to the beta page.
  const std::pair<const char*, const char*> pages[] = {{"1.0.0", "KSAdmin"},
                                                       {"1.1b2", "KSAdminBeta"},
                                                       {"2.0a1", "KSAdminBeta"},
                                                       {"2.0d5", "KSAdminBeta"},
                                                       {"10.4.1", "KSAdmin"}};
  for (const auto& [version, page] : pages) {
    EXPECT_EQ(ReleaseNotesPage(version), page) << version;
    EXPECT_TRUE(ReleaseNotesUrl(version).toString().endsWith(page)) << version;
  }
  for (const char* key : {"Kestrun getting started URL", "Kestrun help web site",
                          "Kestrun web site", "Kestrun user forum"})
    EXPECT_EQ(LinkUrl(key).scheme(), "https") << key;
  EXPECT_TRUE(LinkUrl("no such link").isEmpty());

  // The fixed seed makes each run check the same twenty ids.
  std::mt19937 random(42);
  // Three pairs of a consonant and a vowel, as in "BADOKU", with Y counted as a vowel. The anchors
  // make sure nothing else follows.
  const QRegularExpression caseShape(
      "^Kestrun Pro support case #([BCDFGHJKLMNPQRSTVWXZ][AEIOUY]){3}$");
  for (int i = 0; i < 20; ++i) {
    const QString id = SupportCaseId(random);
    EXPECT_TRUE(caseShape.match(id).hasMatch()) << id.toStdString();
  }
  // Characters that would end a query part come back as they went in.
  const QString caseId = "Case #A&b=c+d é";
  const QUrl mail = SupportMailUrl(caseId, "1.2&3");
  EXPECT_EQ(mail.scheme(), "mailto");
  EXPECT_TRUE(mail.path().contains('@')) << mail.path().toStdString();
  // Writes the URL out fully encoded and parses it again, as a mail program would receive it. An
  // unencoded "#" would start the fragment and an "&" the next query item, which would cut the
  // subject short.
  const QUrl reread(mail.toString(QUrl::FullyEncoded));
  const QUrlQuery query(reread);
  EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), caseId);
  const QString body = query.queryItemValue("body", QUrl::FullyDecoded);
  EXPECT_TRUE(body.startsWith(caseId + "\nKestrun version: 1.2&3 - ")) << body.toStdString();
  EXPECT_TRUE(body.endsWith("\n\n"));
  // One line break follows the case id and two end the body, so exactly one more lies between
  // them.
  EXPECT_EQ(body.count('\n'), 4);
}

// Local pages open in the help browser; every other link goes to the user's browser, here a
// second browser that takes the https links.
TEST(Help, BrowserKeepsLocalPagesAndSendsTheRestOut) {
  QTemporaryDir dir;
  const QString first = dir.filePath("first.html"), second = dir.filePath("second.html");
  for (const auto& [path, text] : {std::pair{first, "<p>one <a href='second.html'>two</a></p>"},
                                   std::pair{second, "<p>two</p>"}}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  QTextBrowser outside;
  // Qt calls the named slot with the URL whenever a link of this scheme is handed to the desktop,
  // so the source of this widget shows what went out.
  QDesktopServices::setUrlHandler("https", &outside, "setSource");
  // A local page that went out would land here.
  QTextBrowser outsideFiles;
  QDesktopServices::setUrlHandler("file", &outsideFiles, "setSource");
  HelpBrowser browser;
  browser.setSource(QUrl::fromLocalFile(first));
  // Emitting the signal takes the place of a click. The page shown must stay the same while the
  // link goes out.
  emit browser.anchorClicked(QUrl("https://example.org/page"));
  EXPECT_EQ(browser.source(), QUrl::fromLocalFile(first));
  EXPECT_EQ(outside.source(), QUrl("https://example.org/page"));
  // A relative link has no scheme and is resolved against the current page, so it finds
  // second.html in the same folder.
  emit browser.anchorClicked(QUrl("second.html"));
  EXPECT_EQ(browser.source(), QUrl::fromLocalFile(second));
  emit browser.anchorClicked(QUrl::fromLocalFile(first));
  EXPECT_EQ(browser.source(), QUrl::fromLocalFile(first));
  EXPECT_EQ(outsideFiles.source(), QUrl());
  EXPECT_EQ(outside.source(), QUrl("https://example.org/page"));
  // The handlers apply to the whole process, so they are taken back before the next test.
  QDesktopServices::unsetUrlHandler("file");
  QDesktopServices::unsetUrlHandler("https");
  const std::pair<const char*, bool> cases[] = {{"file:///x.html", true}, {"about:blank", true},
                                                {"#anchor", true},        {"http://a.b/", false},
                                                {"mailto:a@b.c", false},  {"https://a.b/", false}};
  for (const auto& [url, inside] : cases)
    EXPECT_EQ(HelpBrowser::OpensInside(QUrl(url)), inside) << url;
}

TEST_F(MenusTest, ConcurrentUpdatesFollowTheStoredNumberOnly) {
  // Nothing is stored yet, so this is the default for this machine, which the text value below
  // must fall back to.
  const int32_t cores = IndexCommands::maxConcurrentIndexUpdates(defaults);
  EXPECT_GE(cores, 1);
  // A stored number is taken as it is, even 0 or -2, and 2.0 becomes 2. The text "5" does not
  // count as a number, so the file has to keep the type of a value and not just its characters.
  const std::pair<QVariant, int32_t> cases[] = {{QVariant(3), 3},
                                                {QVariant(0), 0},
                                                {QVariant(-2), -2},
                                                {QVariant(QString("5")), cores},
                                                {QVariant(2.0), 2}};
  for (const auto& [value, count] : cases) {
    defaults.Set("MaxConcurrentIndexUpdates", value);
    // Through the file, as the next start reads it.
    Defaults reread(defaults.Path());
    EXPECT_EQ(IndexCommands::maxConcurrentIndexUpdates(reread), count)
        << value.toString().toStdString();
  }
}

TEST_F(MenusTest, RebuildAsksFirstAndOnlyThenMarksTheRestart) {
  admin_test::ScriptedPresenter presenter;
  int restarts = 0;
  // The callback only counts, so the test can see that a restart was asked for without one taking
  // place.
  commands.SetRestart([&] { ++restarts; });
  presenter.Answer(1001);  // Cancel
  commands.rebuildIndex();
  EXPECT_FALSE(defaults.Contains("rebuildIndexAtStartup"));
  EXPECT_EQ(restarts, 0);
  // 1000 confirms. The mark in the defaults is what the next start can read, so both it and the
  // restart must follow, and neither after the cancel above.
  presenter.Answer(1000);
  commands.rebuildIndex();
  EXPECT_TRUE(defaults.Bool("rebuildIndexAtStartup"));
  EXPECT_EQ(restarts, 1);
  ASSERT_EQ(presenter.shown.size(), 2U);
  EXPECT_EQ(presenter.shown[0].title, "Do you wish to reindex all your documents?");
}

TEST_F(MenusTest, DiskFullAlertsOnlyWhenItTurnsOn) {
  admin_test::ScriptedPresenter presenter;
  // Only a change from false to true alerts: the second and the last value do, while the repeated
  // true in between stays silent. That makes two alerts.
  const bool states[] = {false, true, true, false, true};
  for (bool full : states) commands.indexerDiskFull(full);
  ASSERT_EQ(presenter.shown.size(), 2U);
  EXPECT_EQ(presenter.shown[0].title, "The disk is almost full.");
  commands.blacklistUpdated();
  // Unlike the disk state, this call alerts each time, so two calls bring the total from 2 to 4.
  commands.blacklistUpdated();
  EXPECT_EQ(presenter.shown.size(), 4U);
  EXPECT_EQ(presenter.shown[3].title, "Some files have not been indexed");
}

}  // namespace
