/*
 * Runs CPreferences against real files in a temporary folder, covering typed values, the text
 * format on disk, the order in which places are searched, and the errors thrown. The fixture
 * points the environment at that folder before each test body, so the objects built there find
 * their user file and defaults in it. Some tests write files by hand and read them through the
 * class; others set values, call Save, and then look at the file or at a second object. A setter
 * changes only its own object until Save, and several tests depend on that.
 */
#include "runtime/CPreferences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/HierarchicalException.h"
#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/FileServices.h"

namespace {

constexpr char kDomain[] = "com.velmordev.KestrunStarter";

class PreferencesTest : public ::testing::Test {
 protected:
  // The folders that hold preferences come from these variables, so they must be set before a test
  // constructs its first CPreferences.
  void SetUp() override {
    mEnvironment.Set("HOME", mDir / "home");
    mEnvironment.Set("XDG_CONFIG_HOME", mDir / "config");
    // The list is separated by colons and searched from the left, so etc1 comes before etc2. The /
    // operator binds tighter than +, so both paths are complete before they are joined. Neither
    // folder exists until WriteDefaults creates it, so the other tests run with missing defaults
    // folders.
    mEnvironment.Set("XDG_CONFIG_DIRS", mDir / "etc1" + ":" + mDir / "etc2");
  }

  // Spelled out here instead of asking GetUserFilePath, so that a change of the folder layout in
  // the class makes these tests fail.
  std::string UserFile(const std::string& domain) const {
    return mDir / "config/kestrun/" + domain + ".prefs";
  }
  void WriteFile(const std::string& path, const std::string& text) const {
    KsCreateFolder(KsParentFolder(path));
    KsWriteFileAtomic(path, text);
  }
  // The etc argument has to be one of the folder names listed in XDG_CONFIG_DIRS, or no lookup
  // will see the file.
  void WriteDefaults(const std::string& etc, const std::string& domain,
                     const std::string& text) const {
    WriteFile(mDir / etc + "/kestrun/" + domain + ".prefs", text);
  }

  // Members are destroyed in reverse order, so mEnvironment goes before the folder its variables
  // point to.
  ScopedTempDir mDir;
  ScopedEnvironment mEnvironment;
};

TEST_F(PreferencesTest, GettersAnswerOnlyForTheirOwnType) {
  CPreferences prefs(kDomain);
  prefs.SetString("s", "text");
  prefs.SetInt("i", -5);
  prefs.SetDouble("d", 2.5);
  prefs.SetBool("b", true);

  const struct {
    const char* key;
    bool isString, isInt, isDouble, isBool;
  } cases[] = {
      {"s", true, false, false, false},       {"i", false, true, false, false},
      {"d", false, false, true, false},       {"b", false, false, false, true},
      {"absent", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The start values differ from the stored ones, so a getter that answers false but still
    // writes to its output shows up for strings, ints and doubles.
    std::string s = "unchanged";
    int64_t i = 99;
    double d = 9.5;
    bool b = false;
    EXPECT_EQ(prefs.GetString(c.key, s), c.isString);
    EXPECT_EQ(prefs.GetInt(c.key, i), c.isInt);
    EXPECT_EQ(prefs.GetDouble(c.key, d), c.isDouble);
    EXPECT_EQ(prefs.GetBool(c.key, b), c.isBool);
    EXPECT_EQ(s, c.isString ? "text" : "unchanged");
    EXPECT_EQ(i, c.isInt ? -5 : 99);
    EXPECT_EQ(d, c.isDouble ? 2.5 : 9.5);
    EXPECT_EQ(b, c.isBool);
  }
  EXPECT_TRUE(prefs.Remove("s"));
  // The first Remove took the only value, and there are no defaults in this test, so nothing is
  // left to remove or to read.
  EXPECT_FALSE(prefs.Remove("s"));
  std::string s;
  EXPECT_FALSE(prefs.GetString("s", s));
}

TEST_F(PreferencesTest, SaveAndReloadRoundTripAwkwardKeysAndValues) {
  // The file holds lines of the form key = type:value, so these strings carry its own marks: line
  // ends, equals signs, colons, hashes, outer spaces and backslashes, in keys as well as values.
  // The length 8 of the control bytes counts the literal's closing zero, so that value has a zero
  // byte both inside and at its end.
  const std::pair<std::string, std::string> strings[] = {
      {"empty", ""},
      {"newlines", "line 1\nline 2\r\nline 3\n"},
      {"equals and colon", "a = b: c == d"},
      {"comment sign", "# not a comment"},
      {"spaces", "  both ends  "},
      {"backslashes", "C:\\path\\n is not a newline\\"},
      {"control bytes", std::string("\x01\t\x7f\0end", 8)},
      {"unicode", "Zürich 日本語 \xF0\x9F\x98\x80"},
      {"key = with equals", "v"},
      {"#key starting with a hash", "v"},
      {" key with spaces around ", "v"},
      {"ключ", "значение"},
      {"key\nwith newline", "v"},
  };
  // These are compared exactly after the reload, so the written text must carry enough digits to
  // give back the same double. 5e-324 is the smallest positive one, and rounding it down would
  // give 0.
  const std::pair<std::string, double> doubles[] = {
      {"tenth", 0.1},
      {"huge", 1e300},
      {"tiny", 5e-324},
      {"negative", -123.456},
      {"infinite", -std::numeric_limits<double>::infinity()},
  };
  // The magnitude of INT64_MIN is one more than INT64_MAX, so a parser that reads the digits first
  // and negates afterwards would overflow.
  const std::pair<std::string, int64_t> ints[] = {
      {"zero", 0}, {"max", INT64_MAX}, {"min", INT64_MIN}};
  {
    CPreferences prefs(kDomain);
    for (const auto& [key, value] : strings) prefs.SetString(key, value);
    for (const auto& [key, value] : doubles) prefs.SetDouble(key, value);
    for (const auto& [key, value] : ints) prefs.SetInt(key, value);
    // Kept out of the table because NaN is not equal to itself: EXPECT_EQ would fail even after a
    // perfect round trip, so std::isnan checks it below.
    prefs.SetDouble("not a number", std::numeric_limits<double>::quiet_NaN());
    prefs.SetBool("yes", true);
    prefs.SetBool("no", false);
    prefs.Save();
  }
  // Save had to create both the file and its folder, since this test makes neither, so these modes
  // are the ones it chose: access for the owner only.
  EXPECT_EQ(PermissionsOf(UserFile(kDomain)), 0600u);
  EXPECT_EQ(PermissionsOf(mDir / "config/kestrun"), 0700u);

  CPreferences prefs(kDomain);
  for (const auto& [key, value] : strings) {
    std::string read;
    EXPECT_TRUE(prefs.GetString(key, read)) << key;
    EXPECT_EQ(read, value) << key;
  }
  for (const auto& [key, value] : doubles) {
    double read = 0;
    EXPECT_TRUE(prefs.GetDouble(key, read)) << key;
    EXPECT_EQ(read, value) << key;
  }
  for (const auto& [key, value] : ints) {
    int64_t read = 0;
    EXPECT_TRUE(prefs.GetInt(key, read)) << key;
    EXPECT_EQ(read, value) << key;
  }
  double nan = 0;
  EXPECT_TRUE(prefs.GetDouble("not a number", nan));
  EXPECT_TRUE(std::isnan(nan));
  // Each variable starts at the opposite of the expected value, so a getter that returns true
  // without writing fails.
  bool yes = false, no = true;
  EXPECT_TRUE(prefs.GetBool("yes", yes) && yes);
  EXPECT_TRUE(prefs.GetBool("no", no) && !no);
}

// port is in all three places, name in both defaults folders and only2 in the last one, so each
// key is settled at a different level.
TEST_F(PreferencesTest, UserValuesWinOverDefaultsKeyByKey) {
  WriteDefaults("etc1", kDomain, "port = int:50000\nname = string:first dir\n");
  WriteDefaults("etc2", kDomain, "port = int:1\nname = string:second dir\nonly2 = bool:true\n");
  WriteFile(UserFile(kDomain), "port = int:50010\n");

  CPreferences prefs(kDomain);
  int64_t port = 0;
  std::string name;
  bool only2 = false;
  EXPECT_TRUE(prefs.GetInt("port", port));
  EXPECT_EQ(port, 50010);
  EXPECT_TRUE(prefs.GetString("name", name));
  EXPECT_EQ(name, "first dir");  // the earlier defaults folder wins
  EXPECT_TRUE(prefs.GetBool("only2", only2) && only2);

  // Only the user's 50010 is removed, so the next lookup falls to etc1 and gives 50000, not the 1
  // in etc2.
  EXPECT_TRUE(prefs.Remove("port"));
  EXPECT_TRUE(prefs.GetInt("port", port));
  EXPECT_EQ(port, 50000);              // the default shows through
  EXPECT_FALSE(prefs.Remove("name"));  // defaults are read-only

  prefs.SetString("added", "x");
  prefs.Save();
  // Save must write the user's own values only. Had it copied the merged view, port and name would
  // turn up here and hide later changes to the defaults.
  const std::string saved = KsReadFile(UserFile(kDomain));
  EXPECT_NE(saved.find("added"), std::string::npos);
  EXPECT_EQ(saved.find("port"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("name"), std::string::npos) << saved;
}

// The search order is the main domain's user file, its defaults, the shared suite, then
// com.example.Second. The shared suite's user value for mainDefault therefore loses to a mere
// default of the main domain.
TEST_F(PreferencesTest, SuitesAreConsultedAfterTheMainDomainInOrder) {
  WriteFile(UserFile(kDomain), "both = string:main\n");
  WriteDefaults("etc1", kDomain, "mainDefault = string:main default\n");
  WriteFile(UserFile(kKsSharedPrefsDomain),
            "both = string:shared\nshared = int:7\nmainDefault = string:shared user\n"
            "typed = string:text\n");
  WriteFile(UserFile("com.example.Second"), "shared = int:8\nsecond = int:9\ntyped = int:3\n");

  CPreferences prefs(kDomain);
  prefs.AddKestrunSharedPrefsSuite();
  prefs.AddSuite("com.example.Second");
  prefs.AddKestrunSharedPrefsSuite();  // a second time changes nothing

  const struct {
    const char* key;
    const char* expected;
  } strings[] = {
      {"both", "main"},
      {"mainDefault", "main default"},  // the main domain's defaults come before any suite
  };
  for (const auto& c : strings) {
    std::string value;
    EXPECT_TRUE(prefs.GetString(c.key, value)) << c.key;
    EXPECT_EQ(value, c.expected) << c.key;
  }
  // shared is 7 in the first suite and 8 in the second. If adding the shared suite again moved it
  // to the end, the answer would be 8.
  int64_t value = 0;
  EXPECT_TRUE(prefs.GetInt("shared", value));
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(prefs.GetInt("second", value));
  EXPECT_EQ(value, 9);
  // The first place holding the key decides, even with another type.
  EXPECT_FALSE(prefs.GetInt("typed", value));

  // Setters and Save touch only the main domain's file.
  prefs.SetInt("shared", 1);
  prefs.Save();
  EXPECT_EQ(KsReadFile(UserFile(kKsSharedPrefsDomain)).find("shared = int:1"), std::string::npos);
}

// Each bad line breaks a different step of parsing, such as the separator, the type name, the
// number, the escape or the key. A bad line costs only itself: good1 ends as 2, which stands on
// the last line, after all the junk.
TEST_F(PreferencesTest, GarbledLinesAreSkipped) {
  std::string text =
      "# comment\n"
      "\n"
      "good1 = int:1\r\n"
      "no separator here\n"
      "unknown = date:2026-01-01\n"
      "badint = int:12x\n"
      "overflow = int:99999999999999999999\n"
      "badbool = bool:yes\n"
      "badescape = string:bad\\q\n"
      "cut = string:end\\\n"
      "badhex = string:\\xZ1\n"
      " = string:empty key\n"
      "nocolon = string\n";
  // The explicit length is needed because the text contains a zero byte; without it the string
  // would stop after two bytes.
  text += std::string("\xFF\xFE\x00junk\n", 8);
  text += std::string(100000, 'z') + "\n";
  // Spaces around the key and the equals sign are dropped, but those after the colon belong to the
  // value, so two remain.
  text += "   good2   =   string:  kept spaces\n";
  text += "good1 = int:2\n";  // a later line wins
  WriteFile(UserFile(kDomain), text);

  CPreferences prefs(kDomain);
  int64_t good1 = 0;
  std::string good2;
  EXPECT_TRUE(prefs.GetInt("good1", good1));
  EXPECT_EQ(good1, 2);
  EXPECT_TRUE(prefs.GetString("good2", good2));
  EXPECT_EQ(good2, "  kept spaces");
  for (const char* key :
       {"unknown", "badint", "overflow", "badbool", "badescape", "cut", "badhex", "nocolon", ""}) {
    // The getters are tried in turn because a garbled line might be taken for another type. Only
    // their return values count, so i and b need no start value.
    std::string s;
    int64_t i;
    bool b;
    EXPECT_FALSE(prefs.GetString(key, s) || prefs.GetInt(key, i) || prefs.GetBool(key, b)) << key;
  }
}

TEST_F(PreferencesTest, ReloadDropsUnsavedChangesAndSeesOtherWriters) {
  CPreferences prefs(kDomain);
  prefs.SetInt("count", 1);
  prefs.Save();
  prefs.SetInt("count", 2);

  // This object loads the saved 1, not the 2 that prefs still holds in memory. Its Save then
  // writes count = 1 along with fromOther, and Reload replaces the unsaved 2 with that content.
  CPreferences other(kDomain);
  int64_t count = 0;
  EXPECT_TRUE(other.GetInt("count", count));
  EXPECT_EQ(count, 1);
  other.SetString("fromOther", "x");
  other.Save();

  prefs.Reload();
  EXPECT_TRUE(prefs.GetInt("count", count));
  EXPECT_EQ(count, 1);
  std::string fromOther;
  EXPECT_TRUE(prefs.GetString("fromOther", fromOther));
}

TEST_F(PreferencesTest, BadNamesAndUnreadableFilesThrow) {
  // The domain becomes part of a file name, so names that are empty, contain a slash or line
  // break, or stand for a folder are refused.
  for (const char* domain : {"", "a/b", "..", ".", "line\nbreak"}) {
    SCOPED_TRACE(domain);
    try {
      CPreferences prefs(domain);
      // ADD_FAILURE records the failure and goes on, so the remaining names are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const HierarchicalException& e) {
      EXPECT_TRUE(e.FirstIs(KsClassCode("pref"), 1));
    }
  }
  CPreferences prefs(kDomain);
  EXPECT_THROW(prefs.AddSuite("../x"), HierarchicalException);
  try {
    prefs.SetInt("", 1);
    ADD_FAILURE() << "empty key accepted";
  } catch (const HierarchicalException& e) {
    EXPECT_TRUE(e.FirstIs(KsClassCode("pref"), 2));
  }

  // A preferences "file" that cannot be read is an error, not an empty domain.
  KsCreateFolder(UserFile("com.example.Broken"));
  try {
    CPreferences broken("com.example.Broken");
    ADD_FAILURE() << "unreadable file accepted";
  } catch (const HierarchicalException& e) {
    // The error comes through with the class code of the file layer, not "pref", and its name
    // tells which file failed.
    EXPECT_EQ(e.First().classCode, KsClassCode("file"));
    EXPECT_NE(e.First().name.find("com.example.Broken.prefs"), std::string::npos);
  }
}

// With XDG_CONFIG_HOME unset the path is built from HOME. Nothing has created home/.config here,
// so Save must make the whole chain of folders.
TEST_F(PreferencesTest, ConfigHomeDefaultsToDotConfig) {
  mEnvironment.Unset("XDG_CONFIG_HOME");
  CPreferences prefs(kDomain);
  EXPECT_EQ(prefs.GetUserFilePath(), mDir / "home/.config/kestrun/" + kDomain + ".prefs");
  prefs.SetBool("b", true);
  prefs.Save();
  EXPECT_TRUE(KsFileExists(prefs.GetUserFilePath()));
}

// Each thread has its own key, so it must read back exactly the number it just set. What the
// threads share is the object's storage, which would be corrupted if one thread's insert were not
// guarded against another's lookup.
TEST_F(PreferencesTest, ConcurrentReadersAndWriters) {
  CPreferences prefs(kDomain);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; prefs is captured
    // by reference and outlives them thanks to the joins below.
    threads.emplace_back([&prefs, t] {
      for (int n = 0; n < 200; ++n) {
        prefs.SetInt("k" + std::to_string(t), n);
        int64_t value = -1;
        EXPECT_TRUE(prefs.GetInt("k" + std::to_string(t), value));
        EXPECT_EQ(value, n);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
