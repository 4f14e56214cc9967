// What the window shows: the status from the process table, the enabled controls, and the
// start mode found from the units, linger and the settings.
#include <functional>
#include <string>

#include "ServerConfigTestSupport.h"

namespace {

// One row of the made-up process table. With an empty executable no exe link is made.
struct Process {
  int pid;
  int uid;
  std::string executable;  // the exe link's target
};

void WriteProcesses(const std::string& root, const std::vector<Process>& processes) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/self");
  for (const Process& process : processes) {
    const std::string folder = root + "/" + std::to_string(process.pid);
    std::filesystem::create_directories(folder);
    // The kernel keeps 15 characters of the name here: never what counts.
    const std::string name = std::filesystem::path(process.executable).filename().string();
    const std::string uid = std::to_string(process.uid);
    // KSServerStarter fits the 15 characters exactly, and KSServerFileIndexer is cut to
    // KSServerFileInd. So the row with KSServerStarterX gets the same Name as the real daemon, and
    // a scan that went by this line would count it.
    std::string status = "Name:\t" + name.substr(0, 15) + "\nUid:";
    // The kernel lists four ids here: real, effective, saved and file system. All four are alike,
    // so 4242 is written four times, each after a tab.
    for (int i = 0; i < 4; ++i) status += "\t" + uid;
    status += "\n";
    KsWriteFileAtomic(folder + "/status", status);
    if (!process.executable.empty()) {
      // create_symlink does not look at its target, so the programs under /opt need not exist on
      // the machine that runs the test.
      std::filesystem::create_symlink(process.executable, folder + "/exe");
    }
  }
}

}  // namespace

// Each row is scanned for uid 4242, and both the counts and the line made from them are checked. A
// process counts by its owner and by its exe link's target. The kernel appends " (deleted)" to
// that target once the program's file is gone, as after an upgrade, and such an indexer must still
// count: pids 11 to 13 make three.
TEST_F(ServerConfigTest, StatusCountsThisUsersDaemonAndIndexersByTheirExecutable) {
  const std::string starter = "/opt/kestrun/KSServerStarter";
  const std::string indexer = "/opt/kestrun/KSServerFileIndexer";
  struct Row {
    const char* what;
    std::vector<Process> processes;
    bool running;
    int indices;
    const char* line;
  };
  // In the row of another user's processes the daemon belongs to 1000 and one indexer to root.
  // Only pid 12 is left, which gives no daemon, a count of 1 and the singular "index".
  const Row rows[] = {
      {"nothing", {{10, 4242, "/usr/bin/bash"}}, false, 0, "Not running"},
      {"the daemon alone", {{10, 4242, starter}}, true, 0, "Running (no active index)"},
      {"one indexer",
       {{10, 4242, starter}, {11, 4242, indexer}},
       true,
       1,
       "Running (1 active index)"},
      {"three indexers and no daemon",
       {{11, 4242, indexer}, {12, 4242, indexer}, {13, 4242, indexer + " (deleted)"}},
       false,
       3,
       "Not running (3 active indices)"},
      {"another user's",
       {{10, 1000, starter}, {11, 0, indexer}, {12, 4242, indexer}},
       false,
       1,
       "Not running (1 active index)"},
      {"names that only start like ours",
       {{10, 4242, starter + "X"},
        {11, 4242, "/opt/KSServerStarter/bash"},
        {12, 4242, "/tmp/xKSServerFileIndexer"}},
       false,
       0,
       "Not running"},
      {"a process without an executable", {{10, 4242, ""}}, false, 0, "Not running"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteProcesses(Proc(), row.processes);
    const ServerProcesses found = ScanServerProcesses(QString::fromStdString(Proc()), 4242);
    EXPECT_EQ(found.StarterRunning(), row.running);
    EXPECT_EQ(found.ActiveIndices(), row.indices);
    EXPECT_EQ(ServerStatusLine(found.StarterRunning(), found.ActiveIndices()).toStdString(),
              row.line);
  }
  // This folder does not exist. The scan must then come back empty instead of throwing.
  EXPECT_TRUE(ScanServerProcesses(QString::fromStdString(Proc() + "/none"), 4242).starters.empty());
}

// The boxes stay on while the daemon's state, the index count and the pending changes vary. A
// running daemon locks the fields, shows the note and leaves Stop as the one usable button, even
// with changes pending. While it is stopped, pending changes swap Start for Revert and Apply. An
// index still active without the daemon enables Stop beside Start.
TEST_F(ServerConfigTest, ControlsAreEnabledByRunningAndPendingChanges) {
  struct Row {
    bool running;
    int indices;
    bool changed;
    ControlStates states;
  };
  // With start at login, the fixed port and the login box on: every field could be used.
  //               auto   boot   portC  portF  user   login  reset  note   revert apply  start  stop
  const Row rows[] = {
      {false,
       0,
       false,
       {true, true, true, true, true, true, true, false, false, false, true, false}},
      {false, 0, true, {true, true, true, true, true, true, true, false, true, true, false, false}},
      {true,
       0,
       false,
       {false, false, false, false, false, false, false, true, false, false, false, true}},
      {true,
       2,
       true,
       {false, false, false, false, false, false, false, true, false, false, false, true}},
      {false,
       1,
       false,
       {true, true, true, true, true, true, true, false, false, false, true, true}},
  };
  ServerControls controls;
  controls.startAutomatically = true;
  controls.fixedPort = true;
  controls.addUser = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "running " << row.running << ", indices " << row.indices
                                    << ", changed " << row.changed);
    const ControlStates got = EnabledControls(controls, row.running, row.indices, row.changed);
    const ControlStates& want = row.states;
    // Both lists follow the column order of the table above, so a failure at "control 3" means the
    // port field, counted from 0. A field added to ControlStates has to be added to both lists, or
    // it goes unchecked.
    const bool gotList[] = {got.startAutomatically,
                            got.atBoot,
                            got.portChoice,
                            got.portField,
                            got.addUser,
                            got.loginFields,
                            got.resetCertificate,
                            got.applyNoteShown,
                            got.revert,
                            got.apply,
                            got.start,
                            got.stop};
    const bool wantList[] = {want.startAutomatically,
                             want.atBoot,
                             want.portChoice,
                             want.portField,
                             want.addUser,
                             want.loginFields,
                             want.resetCertificate,
                             want.applyNoteShown,
                             want.revert,
                             want.apply,
                             want.start,
                             want.stop};
    for (size_t i = 0; i < std::size(gotList); ++i)
      EXPECT_EQ(gotList[i], wantList[i]) << "control " << i;
  }
  // The fields follow their boxes.
  ServerControls off;
  // These are the inputs of the first row, where all three fields are enabled, so the difference
  // comes from the boxes alone.
  const ControlStates states = EnabledControls(off, false, 0, false);
  EXPECT_FALSE(states.atBoot) << "at boot without starting automatically";
  EXPECT_FALSE(states.portField) << "the port field with the variable port";
  EXPECT_FALSE(states.loginFields) << "the login fields without the login box";
}

// Mode 0 is no automatic start, 1 is at login and 2 is at boot. Each row places at most one unit,
// loads a new ServerConfig and checks the mode found, whether its registration is invalid, and
// that the controls show the same mode.
TEST_F(ServerConfigTest, TheStartModeIsFoundFromTheUnitsLingerAndTheSettings) {
  // The units that the rows expect to be valid name the daemon by this path with its links
  // resolved. canonical throws when the file is missing, which ends the test here.
  const std::string real = std::filesystem::canonical(Daemon()).string();
  // Registers a unit by hand in the layout systemd uses: the unit file in the folder and, when
  // link is set, a link to it in the target's .wants folder. The link is relative, so "../" leads
  // from multi-user.target.wants back to the file. Without the link the unit is there but not
  // enabled.
  const auto place = [&](const std::string& folder, const std::string& target,
                         const std::string& unit, const std::string& text, bool link) {
    std::filesystem::create_directories(folder + "/" + target + ".wants");
    KsWriteFileAtomic(folder + "/" + unit, text, 0644);
    if (link)
      std::filesystem::create_symlink("../" + unit, folder + "/" + target + ".wants/" + unit);
  };
  const std::string unit = std::string(kServerStarterLabel) + ".service";
  const std::string older = std::string(kOlderServerStarterLabel) + ".service";
  const std::vector<std::string> launchd = {"-launcher", "launchd"};
  const std::string systemText = KsStartupUnitText(real, launchd, true);
  const std::string userText = KsStartupUnitText(real, launchd, false);
  // Built with the same arguments as userText except for the program, so in a user unit the path
  // alone makes the difference.
  const std::string otherProgram = KsStartupUnitText("/opt/old/KSServerStarter", launchd, false);

  struct Row {
    const char* what;
    std::function<void()> setUp;
    bool disabled;
    int mode;
    bool invalid;
  };
  // With no unit the setting decides between modes 1 and 0. A unit outweighs it: the last row
  // disables launching and still expects 2. A unit that is not enabled or starts another program
  // keeps its mode but is invalid.
  const Row rows[] = {
      {"nothing, launching allowed", [] {}, false, 1, false},
      {"nothing, launching disabled", [] {}, true, 0, false},
      {"our system unit",
       [&] { place(SystemUnitFolder(), "multi-user.target", unit, systemText, true); }, false, 2,
       false},
      {"our user unit", [&] { place(UserUnitFolder(), "default.target", unit, userText, true); },
       false, 1, false},
      {"our user unit with linger",
       [&] {
         place(UserUnitFolder(), "default.target", unit, userText, true);
         // systemd records linger as a file named after the user, and then starts that user's
         // units at boot. The same unit therefore moves from mode 1 to mode 2.
         KsWriteFileAtomic(Linger() + "/tester", "");
       },
       false, 2, false},
      {"a user unit not enabled",
       [&] { place(UserUnitFolder(), "default.target", unit, userText, false); }, false, 1, true},
      {"a user unit of another program",
       [&] { place(UserUnitFolder(), "default.target", unit, otherProgram, true); }, false, 1,
       true},
      {"the older label's unit",
       [&] { place(SystemUnitFolder(), "multi-user.target", older, otherProgram, true); }, true, 2,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The unit folders stay missing until place makes them, so the rows with nothing registered
    // also cover a Load without those folders.
    std::filesystem::remove_all(SystemUnitFolder());
    std::filesystem::remove_all(UserUnitFolder());
    std::filesystem::remove_all(Linger());
    std::filesystem::create_directories(Linger());
    // The user matters: settings without one open with pending changes, which would hide what
    // Changed() says about the registration.
    WriteSettings(OneUser() +
                  (row.disabled ? "<DisableLaunchAtStartup>1</DisableLaunchAtStartup>" : ""));
    row.setUp();
    ServerConfig config(Places());
    config.Load();
    EXPECT_EQ(config.FoundMode(), row.mode);
    EXPECT_EQ(config.ModeInvalid(), row.invalid);
    EXPECT_EQ(config.Changed(), row.invalid) << "a registration to repair counts as a change";
    EXPECT_EQ(config.Controls().StartMode(), row.mode);
  }
}

TEST_F(ServerConfigTest, LoadShowsThePortTheUsersAndTheLogs) {
  struct Row {
    const char* settings;
    bool fixed;
    const char* portText;
    bool addUser;
  };
  // A range of 0 to 0 is read as the variable port, with 50000 still shown in the field. The range
  // 50210 to 50219 is a fixed port, shown by its first number.
  const Row rows[] = {
      {"<StarterPortRangeFirst>0</StarterPortRangeFirst><StarterPortRangeLast>0</"
       "StarterPortRangeLast>",
       false, "50000", true},
      {"<StarterPortRangeFirst>50210</StarterPortRangeFirst><StarterPortRangeLast>50219</"
       "StarterPortRangeLast>",
       true, "50210", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings);
    WriteSettings(row.settings);
    ServerConfig config(Places());
    config.Load();
    EXPECT_EQ(config.Controls().fixedPort, row.fixed);
    EXPECT_EQ(config.Controls().portText.toStdString(), row.portText);
    EXPECT_EQ(config.Controls().addUser, row.addUser) << "settings without users";
    EXPECT_TRUE(config.Changed()) << "a fresh installation opens with pending changes";
    EXPECT_TRUE(config.Enabled().apply);
    EXPECT_FALSE(config.Enabled().start);
  }

  // The logs of an index: extractor logs 1 to 3 are three, whatever follows the gap.
  const std::string index = mHome.Root() + "/Main.ksindex";
  std::filesystem::create_directories(index);
  // Number 4 is left out, so 5 must not be listed. KestrunExtractorFiles-1.log must not pass for
  // an extractor log either.
  for (const char* name : {"KestrunIndexer.log", "KestrunCrawlerOnly.log", "KestrunExtractor-1.log",
                           "KestrunExtractor-2.log", "KestrunExtractor-3.log",
                           "KestrunExtractor-5.log", "KestrunExtractorFiles-1.log"}) {
    KsWriteFileAtomic(index + "/" + name, "log\n");
  }
  WriteSettings(OneUser() + "<Sources><Source><ID>1</ID><Kind>1</Kind><Name>Main</Name><Path>" +
                index + "</Path></Source></Sources>");
  ServerConfig config(Places());
  config.Load();
  // Stops the test here when the list is empty, since the next line reads its first entry.
  ASSERT_EQ(config.Sources().size(), 1u);
  EXPECT_EQ(config.Sources()[0].path.toStdString(), index);
  const QString folder = QString::fromStdString(index) + "/";
  // The first flag asks for the indexer's log, the next two add the crawler's and the extractors',
  // and the last asks for the ExtractorFiles logs.
  EXPECT_EQ(config.IndexLogs(0, true, false, false, false),
            QStringList{folder + "KestrunIndexer.log"});
  EXPECT_EQ(config.IndexLogs(0, true, true, true, false),
            (QStringList{folder + "KestrunIndexer.log", folder + "KestrunCrawlerOnly.log",
                         folder + "KestrunExtractor-1.log", folder + "KestrunExtractor-2.log",
                         folder + "KestrunExtractor-3.log"}));
  EXPECT_EQ(config.IndexLogs(0, false, false, false, true),
            QStringList{folder + "KestrunExtractorFiles-1.log"});
  // One source was loaded, so position 1 is past the end and gives an empty list whatever the
  // flags.
  EXPECT_TRUE(config.IndexLogs(1, true, true, true, true).isEmpty());
}
