// An index's logs through the client engine and ks-admin, against the real daemon: the list
// of its logs, a limited tail that grows on request, and a log that is not there.
#include <regex>

#include "client/daemon/DaemonFixture.h"

namespace engine_test {
namespace {

// The server command result of tag, pumping the engine; none when it never came.
std::optional<bool> ServerResult(KSSearchCenterRef center, KSServerSettingsRef settings,
                                 KSCommandTag tag) {
  std::optional<bool> outcome;
  WaitUntil([&] {
    KSIdle(center);
    KSServerSettingsRef from = nullptr;
    KSCommandTag got = 0;
    bool succeeded = false;
    while (KSGetNextServerCommandResult(center, &from, &got, &succeeded)) {
      if (from == settings && got == tag) outcome = succeeded;
    }
    return outcome.has_value();
  });
  return outcome;
}

// The folder of the default index, from the daemon's settings file.
std::string IndexFolder(const PrivateHome& home) {
  const std::string text =
      ReadText(home.DataHome() + "/Kestrun Server/Kestrun Starter Settings.kssstg");
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("<Path>([^<]+)</Path>"))) return "";
  return match[1];
}

struct TailCase {
  int32_t limit;
  size_t longest;  // the most the tail may hold
};

TEST_F(ClientEngineDaemon, IndexLogsAreListedAndTheirTailsGrowOnRequest) {
  KSSourceRef local = nullptr;
  KSSearchCenterRef center = LocalCenter(local, kAdmin, kPassword);
  KSConnectSource(local, true, false);
  ASSERT_TRUE(WaitForState(local, kKSStateConnected));
  KSSourceRef index = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    index = KSCountSources(center) > 1 ? KSGetSourceAt(center, 1) : nullptr;
    return index && Describe(index).running;  // its indexer has made the index folder
  }));
  KSServerSettingsRef settings = Describe(local).serverSettings;
  const std::string indexName = Describe(index).name;

  // A log of 25,000 bytes in numbered lines of 100 bytes.
  const std::string folder = IndexFolder(mHome);
  ASSERT_FALSE(folder.empty());
  std::string log;
  for (int line = 0; line < 250; ++line) {
    char text[101];
    std::snprintf(text, sizeof text, "%-99d\n", line);
    log += text;
  }
  ASSERT_EQ(log.size(), 25000u);
  std::ofstream(folder + "/KestrunBenchmark.log", std::ios::binary) << log;
  ASSERT_EQ(ReadText(folder + "/KestrunBenchmark.log"), log);

  const KSCommandTag listTag = KSRequestSourceLogList(index);
  ASSERT_NE(listTag, 0);
  ASSERT_EQ(ServerResult(center, settings, listTag), std::optional<bool>(true));
  std::vector<std::string> names;
  EXPECT_GE(KSGetSourceLogList(index, &names), 1);
  EXPECT_NE(std::find(names.begin(), names.end(), "KestrunBenchmark.log"), names.end());

  // The window's first request holds 10,000 bytes at most, its "more" 100,000.
  const TailCase tails[] = {{10000, 10000}, {100000, 25000}};
  for (const TailCase& c : tails) {
    SCOPED_TRACE(c.limit);
    const KSCommandTag tag = KSRequestSourceLog(index, "KestrunBenchmark.log", c.limit);
    ASSERT_NE(tag, 0);
    ASSERT_EQ(ServerResult(center, settings, tag), std::optional<bool>(true));
    int32_t total = 0;
    const char* text = nullptr;
    ASSERT_TRUE(KSGetSourceLog(index, &total, &text));
    const std::string tail = text;
    EXPECT_EQ(total, 25000);
    EXPECT_LE(tail.size(), c.longest);
    // The log's end, from a whole line on.
    EXPECT_GE(tail.size(), c.longest - 100);
    EXPECT_EQ(tail.size() % 100, 0u);
    EXPECT_EQ(log.compare(log.size() - tail.size(), tail.size(), tail), 0);
  }

  // A log that is not there: the request fails and leaves no text.
  const KSCommandTag missing = KSRequestSourceLog(index, "KestrunExtractor-9.log", 10000);
  ASSERT_EQ(ServerResult(center, settings, missing), std::optional<bool>(false));
  int32_t total = -1;
  const char* text = nullptr;
  EXPECT_FALSE(KSGetSourceLog(index, &total, &text));
  EXPECT_EQ(total, 0);
  EXPECT_STREQ(text, "");
  // A server has no logs of its own to list.
  EXPECT_EQ(KSRequestSourceLogList(local), 0);
  KSReleaseSearchCenter(center);

  // ks-admin lists the logs and shows the tail of one.
  const auto [status, out] =
      RunAdmin("--user admin --password-stdin index '" + indexName + "' logs");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("KestrunBenchmark.log\n"), std::string::npos) << out;
  const auto [logStatus, logOut] =
      RunAdmin("--user admin --password-stdin index '" + indexName + "' logs KestrunBenchmark.log");
  EXPECT_EQ(logStatus, 0) << logOut;
  EXPECT_EQ(logOut, "KestrunBenchmark.log: the last 25000 of 25000 bytes\n" + log);
  const auto [badStatus, badOut] =
      RunAdmin("--user admin --password-stdin index '" + indexName + "' logs nothing.log");
  EXPECT_EQ(badStatus, 1);
  EXPECT_EQ(badOut, "no log named nothing.log\n");
}

}  // namespace
}  // namespace engine_test
