// The launch checks: a loop-mounted program, the older index question asked once, and the
// unit folders set right for their user only.
#include <sys/stat.h>

#include "ServerConfigTestSupport.h"
#include "serverconfig/LaunchChecks.h"
#include "ui/Alerts.h"
#include "ui/Defaults.h"

namespace {

// Hands each check its own inputs (a mount table, a defaults file, a folder, a user id), so the
// results do not hang on the machine's mounts or settings. The mount rows rewrite one table file,
// the question test clears its flag between answers, and the folder test compares permission bits
// before and after a repair. The helper does not follow links, and gives 0 for a path it cannot
// read.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

}  // namespace

TEST_F(ServerConfigTest, AProgramOnALoopDeviceIsSeenByTheLongestMountAbove) {
  const std::string program = mHome.Root() + "/image space/KSServerConfig";
  std::filesystem::create_directories(mHome.Root() + "/image space");
  KsWriteFileAtomic(program, "");
  // Mount tables write a space as the octal escape \040. Left undecoded, this entry would not
  // match the program's path and the disk at "/" would be taken instead.
  const std::string escaped = mHome.Root() + "/image\\040space";
  struct Row {
    const char* what;
    std::string table;
    bool loop;
  };
  // In the second row both "/" and the image folder lie above the program, and the longer one
  // decides: /dev/loop0, so true. In the third /media/cd is not above it, which leaves /dev/sda1,
  // so false. The optional "shared:5" shifts the later fields, so the device has to be found from
  // the " - " separator.
  const Row rows[] = {
      {"root on a disk", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", false},
      {"an image mounted above",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 7:0 / " + escaped +
           " ro,nosuid shared:5 - iso9660 /dev/loop0 ro\n",
       true},
      {"an image elsewhere",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 7:0 / /media/cd ro - iso9660 /dev/loop0 ro\n",
       false},
      {"no table", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string table = mHome.Root() + "/mountinfo";
    KsWriteFileAtomic(table, row.table);
    EXPECT_EQ(IsOnLoopMount(QString::fromStdString(program), QString::fromStdString(table)),
              row.loop);
  }
}

TEST_F(ServerConfigTest, TheOlderIndexQuestionIsAskedOnceWhateverTheAnswer) {
  Defaults defaults(QString::fromStdString(mHome.Root() + "/defaults.ini"));
  const QString folder = QString::fromStdString(DataFolder());
  {
    AnsweringPresenter presenter(0);
    EXPECT_TRUE(AskAboutOlderIndex(defaults, folder)) << "no folder: nothing to ask";
    EXPECT_TRUE(presenter.titles.isEmpty());
  }
  // Each answer has to start unasked, whatever the call without a folder stored.
  defaults.Remove("Kestrun5.1Flag");
  std::filesystem::create_directories(DataFolder());
  for (const int button : {0, 1}) {
    SCOPED_TRACE(button);
    AnsweringPresenter presenter(button);
    // "Quit" (the alternate button) ends the application.
    EXPECT_EQ(AskAboutOlderIndex(defaults, folder), button == 0);
    EXPECT_EQ(presenter.titles, QStringList{"Update index for Kestrun 5.1?"});
    AnsweringPresenter again(button);
    // True even after "Quit": the first call returned false, but the question counts as asked.
    EXPECT_TRUE(AskAboutOlderIndex(defaults, folder));
    EXPECT_TRUE(again.titles.isEmpty()) << "asked a second time";
    defaults.Remove("Kestrun5.1Flag");
  }
}

TEST_F(ServerConfigTest, TheUnitFoldersAreSetRightForTheirUserOnly) {
  const std::string folder = UserUnitFolder();
  const std::string unit = folder + "/" + kServerStarterLabel + ".service";
  std::filesystem::create_directories(folder);
  KsWriteFileAtomic(unit, "unit\n", 0644);
  chmod(folder.c_str(), 0777);
  // The repair has to add as well as remove: 0466 lacks the owner's write bit and gives it to
  // others, and must become 0644.
  chmod(unit.c_str(), 0466);
  const QStringList paths = {QString::fromStdString(folder), QString::fromStdString(unit),
                             QString::fromStdString(folder + "/missing")};
  EXPECT_TRUE(RepairOwnFolders(paths, getuid()).isEmpty());
  EXPECT_EQ(ModeOf(folder), mode_t(0755));
  EXPECT_EQ(ModeOf(unit), mode_t(0644));

  // Another user's: said, never changed.
  chmod(unit.c_str(), 0666);
  const QStringList problems = RepairOwnFolders(paths, getuid() + 1000);
  // Three paths but two problems: the missing one is not reported, here or in the first call.
  EXPECT_EQ(problems.size(), 2);
  EXPECT_EQ(ModeOf(unit), mode_t(0666));
}
