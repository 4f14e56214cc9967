// The logs menu as the operator meets it: each item opens exactly its existing log files
// with the default application (xdg-open, recording here), a missing log is skipped without
// a word, and the extractor logs stop at the first missing number.
#include <QAction>
#include <QMenu>
#include <QToolButton>
#include <algorithm>

#include "ServerConfigTestSupport.h"
#include "serverconfig/ServerConfigWindow.h"
#include "support/WaitUntil.h"

namespace {

// Triggers the items of the window's Logs button by their text and compares the files handed to
// the recording xdg-open with those expected. The lookup records a failure and returns null for an
// unknown text, so the caller must check before triggering. The openers run detached and may
// record in any order, which is why both lists are sorted before they are compared.
QAction* Item(ServerConfigWindow& window, const QString& text) {
  for (QToolButton* button : window.findChildren<QToolButton*>()) {
    if (button->text() != "Logs" || !button->menu()) continue;
    for (QAction* action : button->menu()->actions()) {
      if (action->text() == text) return action;
    }
  }
  ADD_FAILURE() << "no logs item " << text.toStdString();
  return nullptr;
}

QStringList Sorted(QStringList list) {
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace

TEST_F(ServerConfigTest, EachLogsItemOpensItsExistingFilesWithTheDefaultApplication) {
  const std::string index = mHome.Root() + "/indexes/Main Index.ksindex";
  const std::string empty = mHome.Root() + "/indexes/Empty.ksindex";
  std::filesystem::create_directories(index);
  std::filesystem::create_directories(empty);
  // Number 4 is left out on purpose: extractor logs 1 to 3 are opened and 5 is not, though it
  // exists.
  for (const char* name : {"KestrunIndexer.log", "KestrunCrawlerOnly.log", "KestrunExtractor-1.log",
                           "KestrunExtractor-2.log", "KestrunExtractor-3.log",
                           "KestrunExtractor-5.log", "KestrunExtractorFiles-1.log"}) {
    KsWriteFileAtomic(index + "/" + name, "log\n");
  }
  // The second index has a folder but no logs in it, so its item is there and opens nothing.
  WriteSettings(OneUser() + "<Sources><Source><ID>1</ID><Kind>1</Kind><Name>Main</Name><Path>" +
                index + "</Path></Source><Source><ID>2</ID><Kind>1</Kind><Name>Empty</Name><Path>" +
                empty + "</Path></Source></Sources>");
  const QString in = QString::fromStdString(index) + "/";
  const QString starterLog = QString::fromStdString(DataFolder() + "/KestrunStarter.log");

  // Declared before the window, so it is still the current presenter while the window is
  // destroyed.
  AnsweringPresenter presenter(0);
  ServerConfigWindow window(Places());
  window.Reload();
  struct Row {
    const char* item;
    bool writeStarterLog;  // the daemon has written its log by then
    QStringList opened;
  };
  // The first and last rows use the same item, without and with the daemon's log. The test does
  // not reload the window in between, so the item has to look for the file when it is triggered.
  const Row rows[] = {
      {"Kestrun Server Log", false, {}},
      {"Indexer Log of \u201cMain\u201d", false, {in + "KestrunIndexer.log"}},
      {"All Short Logs of \u201cMain\u201d",
       false,
       {in + "KestrunIndexer.log", in + "KestrunCrawlerOnly.log", in + "KestrunExtractor-1.log",
        in + "KestrunExtractor-2.log", in + "KestrunExtractor-3.log"}},
      {"All Long Logs of \u201cMain\u201d",
       false,
       {in + "KestrunIndexer.log", in + "KestrunCrawlerOnly.log", in + "KestrunExtractor-1.log",
        in + "KestrunExtractor-2.log", in + "KestrunExtractor-3.log",
        in + "KestrunExtractorFiles-1.log"}},
      {"All Long Logs of \u201cEmpty\u201d", false, {}},
      {"Kestrun Server Log", true, {starterLog}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    // Without this the calls of earlier rows would be counted in this one.
    ClearRecords();
    if (row.writeStarterLog) KsWriteFileAtomic(starterLog.toStdString(), "log\n");
    QAction* item = Item(window, QString::fromUtf8(row.item));
    ASSERT_TRUE(item);
    item->trigger();
    // The openers run detached: wait for those expected, then a moment for any other.
    const auto count = row.opened.size();
    // With five files expected, this waits up to 10 seconds for the fifth, and the next line fails
    // if a sixth comes within 0.3 seconds. With none expected this passes at once, and the next
    // line does the whole check.
    EXPECT_TRUE(WaitUntil([&] { return Opened().size() >= count; }, 10));
    EXPECT_FALSE(WaitUntil([&] { return Opened().size() > count; }, 0.3));
    EXPECT_EQ(Sorted(Opened()), Sorted(row.opened));
  }
  EXPECT_TRUE(presenter.titles.isEmpty()) << "a missing log is skipped without a word";
}
