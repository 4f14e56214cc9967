/*
 * Checks the text rules for paths and display names, the location of the index files and the
 * choice of a tab for a document, mostly by running tables of inputs through free functions. The
 * rows of a table do not depend on each other, so they can be added in any order. Only the index
 * path test touches state outside itself: it redirects XDG_DATA_HOME, looks at the folder on disk
 * and puts the variable back at its end.
 */
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/DisplayNames.h"

namespace {

TEST(DisplayNames, PathsFromTheServer) {
  // An empty path, or one that starts with a slash, comes back as it is. Otherwise slash and
  // backslash trade places and a slash goes in front, even where the swap has just made one:
  // "\lead" turns into "/lead" and then "//lead".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/already/posix", "/already/posix"},
      {"a\\b/c", "/a/b\\c"},
      {"\\lead", "//lead"},
      {"plain", "/plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ConvertPathToPosix(in), out) << in;
}

TEST(DisplayNames, TitledTypesShowTitleAndAuthorOthersTheFileName) {
  struct Case {
    const char* path;
    const char* title;
    const char* displayName;
    const char* author;
    const char* name;
  };
  // Title and author are joined by the middle dot only when both are set; one alone stands without
  // it, and with neither the file name is the fallback.
  const Case cases[] = {
      {"/mail/1.eml", "Subject", "", "Ann", "Subject · Ann"},
      {"/mail/2.eml", "Subject", "", "", "Subject"},
      {"/mail/3.eml", "", "", "Ann", "Ann"},
      {"/mail/4.eml", "", "", "", "4.eml"},
      {"/cards/bob.vcf", "Bob", "", "", "Bob"},
      {"/cal/x.ics", "Meeting", "", "Ann", "Meeting · Ann"},
      {"/store/m.mozeml", "Hello", "", "", "Hello"},
      // A file type: the file name whatever the title.
      {"/docs/report.pdf", "Annual report", "", "Ann", "report.pdf"},
      {"/docs/noext", "Title", "", "", "noext"},
      // A stored name only for the metadata records of a Library folder.
      {"/docs/a.txt", "", "Shown", "", "a.txt"},
      {"/home/u/Library/Metadata/r.txt", "", "Shown", "", "Shown"},
      {"/home/u/Library/Application Support/x/Spotlight/r.txt", "", "Shown", "", "Shown"},
      {"/home/u/Library/CoreData/y/ExternalRecords/r.txt", "", "Shown", "", "Shown"},
      {"/home/u/Library/CoreData/y/r.txt", "", "Shown", "", "r.txt"},
      {"/home/u/Metadata/r.txt", "", "Shown", "", "r.txt"},
      {"Library\\Metadata\\r.txt", "", "", "", "r.txt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DisplayNameForPath(c.path, c.title, c.displayName, c.author), QString(c.name))
        << c.path;
  QString extension;
  DisplayNameForPath("/mail/1.eml", "", "", "", &extension);
  EXPECT_EQ(extension, "eml");
  // An unknown extension, or none, falls on the side of the file name.
  EXPECT_TRUE(ShowFilenameForExtension(""));
  EXPECT_TRUE(ShowFilenameForExtension("nosuchextensionatall"));
  EXPECT_FALSE(ShowFilenameForExtension("PMMessageMD"));
}

TEST(DisplayNames, MainIndexFolderIsPrivate) {
  QTemporaryDir home;
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  // Has to come before the first path call, because the expected paths lie below this variable.
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  const QString main = MainIndexPathForVersion(2);
  EXPECT_EQ(main, home.path() + "/Kestrun/Main Index.ksindex");
  EXPECT_EQ(MainIndexPathForVersion(1), home.path() + "/Kestrun/Index.ksindex");
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(home.path() + "/Kestrun").constData(), &info), 0);
  // The mask drops the file type bits that st_mode also holds. Nothing in the test creates the
  // folder, so the path calls above must have made it, open to its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  if (saved.isEmpty())
    qunsetenv("XDG_DATA_HOME");
  else
    qputenv("XDG_DATA_HOME", saved);
}

TEST(DisplayNames, DocumentsOpenInATabByMode) {
  struct Case {
    int mode;
    bool reverse, control, multiple, tab;
  };
  // Mode 3 asks for a tab, mode 2 for one only with multiple, mode 0 for none. The answer flips
  // only when reverse and control are both set: mode 2 with all three flags goes from tab to no
  // tab. Modes 1 and 7 give no tab in their rows, mode 1 even with both flags set.
  const Case cases[] = {
      {3, false, false, false, true},  {3, true, true, false, false},
      {3, false, true, true, true},    {2, false, false, true, true},
      {2, false, false, false, false}, {2, true, true, true, false},
      {0, false, false, true, false},  {0, true, true, false, true},
      {0, true, false, true, false},   {1, true, true, true, false},
      {7, false, false, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpensInTab(c.mode, c.reverse, c.control, c.multiple), c.tab)
        << c.mode << c.reverse << c.control << c.multiple;
}

}  // namespace
