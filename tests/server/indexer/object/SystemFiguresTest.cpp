// System figures of the benchmark log, checked against the files and calls they come
// from. Virtual machines and containers lack some of those files; a figure whose source
// is missing must then be reported as unreadable.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "indexer/Indexer.h"

namespace {

// Reads the same facts twice, once through SimpleSysCtl or SimpleSysCtlString and once directly
// from /proc, /sys or sysconf, and compares them. The small helpers do the direct reading. Where a
// source may be absent, its presence decides what a test expects: the figure itself, or a refusal.
// Refused calls are also checked for leaving the caller's buffer or string as it was, so outputs
// are filled with a known value beforehand.
constexpr char kCPUFreq[] = "/sys/devices/system/cpu/cpu0/cpufreq/";

// Keeps a file that cannot be opened (no value) apart from one that is empty (an empty string),
// since callers treat the first as a missing source.
std::optional<std::string> Contents(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  // For "  a b\n" the first kept character is at 2 and the last at 4, which gives a length of 3
  // and the text "a b". Blanks inside the text stay.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A /proc/meminfo line in bytes.
std::optional<uint64_t> MemInfo(const char* key) {
  std::ifstream file("/proc/meminfo");
  for (std::string line; std::getline(file, line);) {
    unsigned long long kilobytes = 0;
    // The search from position 0 accepts the key only at the start of the line, and the colon
    // keeps it from matching a longer key. The number is read from just after that colon; sscanf
    // skips the padding.
    if (line.rfind(std::string(key) + ":", 0) == 0 &&
        std::sscanf(line.c_str() + std::strlen(key) + 1, "%llu", &kilobytes) == 1) {
      // The file states its sizes in units of 1024 bytes, so 16 becomes 16384.
      return uint64_t(kilobytes) * 1024;
    }
  }
  return std::nullopt;
}

bool CPUInfoHas(const char* key) {
  std::ifstream file("/proc/cpuinfo");
  for (std::string line; std::getline(file, line);) {
    const size_t colon = line.find(':');
    // Keys in /proc/cpuinfo are padded with tabs before the colon, so the part before it is
    // trimmed and then compared whole.
    if (colon != std::string::npos && Trim(line.substr(0, colon)) == key) return true;
  }
  return false;
}

// The value is 0 when the figure is refused, so callers must look at found before they use it.
int64_t Int64Figure(const char* name, bool& found) {
  int64_t value = 0;
  found = SimpleSysCtl(name, &value, sizeof value);
  return value;
}

TEST(SystemFigures, WrongSizesAndUnknownNamesLeaveTheBufferUntouched) {
  struct Case {
    const char* name;
    size_t size;
  };
  // The size must fit exactly: 8 bytes for the memory size and the clock, 4 for the core counts,
  // 32 for the swap record, which is tried with 24 and 40 on either side. Names must match exactly
  // too; a trailing blank, capitals, a bare prefix or an added part is refused.
  const Case cases[] = {
      {"hw.memsize", 4},          {"hw.memsize", 16},        {"hw.memsize", 0},
      {"hw.logicalcpu_max", 8},   {"hw.logicalcpu_max", 2},  {"hw.physicalcpu_max", 8},
      {"hw.cpufrequency", 4},     {"vm.swapusage", 24},      {"vm.swapusage", 8},
      {"vm.swapusage", 40},       {"hw.nosuchfigure", 8},    {"", 8},
      {"hw.memsize ", 8},         {"HW.MEMSIZE", 8},         {"hw", 4},
      {"hw.memsize.extra", 8},
  };
  for (const Case& c : cases) {
    // Larger than the largest size in the table (40), so a wrong write would land inside the
    // buffer and show up in the loop below.
    unsigned char buffer[64];
    std::memset(buffer, 0xA5, sizeof buffer);
    EXPECT_FALSE(SimpleSysCtl(c.name, buffer, c.size)) << c.name << " size " << c.size;
    for (unsigned char byte : buffer) {
      ASSERT_EQ(byte, 0xA5) << c.name << " size " << c.size << " wrote into the buffer";
    }
  }
}

TEST(SystemFigures, NullNameOrBufferIsRefused) {
  int64_t value = 42;
  EXPECT_FALSE(SimpleSysCtl(nullptr, &value, sizeof value));
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(SimpleSysCtl("hw.memsize", nullptr, sizeof value));
  std::string text = "kept";
  EXPECT_FALSE(SimpleSysCtlString(nullptr, text));
  EXPECT_EQ(text, "kept");
}

TEST(SystemFigures, MemorySizeIsMemTotal) {
  const std::optional<uint64_t> total = MemInfo("MemTotal");
  ASSERT_TRUE(total.has_value()) << "no MemTotal in /proc/meminfo";
  bool found = false;
  const int64_t memory = Int64Figure("hw.memsize", found);
  ASSERT_TRUE(found);
  EXPECT_EQ(uint64_t(memory), *total);
}

TEST(SystemFigures, CoreCounts) {
  int32_t logical = 0;
  ASSERT_TRUE(SimpleSysCtl("hw.logicalcpu_max", &logical, sizeof logical));
  // Counts the configured processors, including those that are switched off at the moment.
  EXPECT_EQ(logical, int32_t(sysconf(_SC_NPROCESSORS_CONF)));

  int32_t physical = 0;
  ASSERT_TRUE(SimpleSysCtl("hw.physicalcpu_max", &physical, sizeof physical));
  EXPECT_GE(physical, 1);
  EXPECT_LE(physical, logical);

  // The kernel's topology folders give the same cores by another road.
  std::set<std::pair<std::string, std::string>> cores;
  bool topologyComplete = true;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu")) {
    const std::string name = entry.path().filename().string();
    // Keeps "cpu" followed by digits alone: "cpu12" passes, "cpufreq" and "cpuidle" do not. The
    // length test drops a bare "cpu", in which the search from position 3 would find nothing to
    // object to.
    if (name.size() < 4 || name.rfind("cpu", 0) != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    const std::optional<std::string> online = Contents(entry.path() / "online");
    // A folder without an "online" file counts as online, as is common for cpu0.
    if (online && Trim(*online) == "0") continue;  // /proc/cpuinfo lists online ones only
    const auto package = Contents(entry.path() / "topology/physical_package_id");
    const auto core = Contents(entry.path() / "topology/core_id");
    if (!package || !core) {
      topologyComplete = false;
      break;
    }
    // Core ids repeat from one package to the next, so the pair identifies a core. Threads of one
    // core collapse into one entry: two packages with two cores each and two threads per core give
    // 8 folders but 4 pairs.
    cores.emplace(Trim(*package), Trim(*core));
  }
  // The exact count is compared only when both sources are complete. Otherwise the bounds tested
  // above are all that can be said.
  if (topologyComplete && !cores.empty() && CPUInfoHas("physical id") &&
      CPUInfoHas("core id")) {
    EXPECT_EQ(physical, int32_t(cores.size()));
  }
}

TEST(SystemFigures, SwapUsageRecord) {
  // In order: total, free, used and a last field that must be 0. Starting from 1 shows that this
  // zero was really written.
  uint64_t swap[4] = {1, 1, 1, 1};
  ASSERT_TRUE(SimpleSysCtl("vm.swapusage", swap, sizeof swap));
  EXPECT_GE(swap[0], swap[2]) << "more swap used than allocated";
  EXPECT_EQ(swap[3], 0u);
  const std::optional<uint64_t> total = MemInfo("SwapTotal");
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(swap[0], *total);
  // Free and used are read together, so they add up to the total.
  EXPECT_EQ(swap[1] + swap[2], swap[0]);
}

TEST(SystemFigures, CurrentFrequencyWhenTheSystemStatesOne) {
  bool found = false;
  const int64_t hz = Int64Figure("hw.cpufrequency", found);
  const auto scaling = Contents(std::string(kCPUFreq) + "scaling_cur_freq");
  // The clock may come from the cpufreq file or from /proc/cpuinfo. Only when both are missing
  // must the figure be refused.
  if (!scaling && !CPUInfoHas("cpu MHz")) {
    EXPECT_FALSE(found);
    GTEST_SKIP() << "no processor clock stated on this system";
  }
  ASSERT_TRUE(found);
  // Between 1 MHz and 20 GHz: kHz or MHz must have been turned into Hz.
  EXPECT_GT(hz, 1000000);
  EXPECT_LT(hz, 20000000000LL);
}

TEST(SystemFigures, FrequencyBoundsAreCPUFreqFiles) {
  for (const auto& [name, file] : {std::pair{"hw.cpufrequency_max", "cpuinfo_max_freq"},
                                   std::pair{"hw.cpufrequency_min", "cpuinfo_min_freq"}}) {
    bool found = false;
    const int64_t hz = Int64Figure(name, found);
    const auto kilohertz = Contents(std::string(kCPUFreq) + file);
    // A file that cannot be read must make the figure unreadable, not 0. The other bound is still
    // tested.
    if (!kilohertz) {
      EXPECT_FALSE(found) << name << " without " << file;
      continue;
    }
    ASSERT_TRUE(found) << name;
    // The files hold kilohertz: 3600000 there must come back as 3600000000. stoll stops at the
    // line end, so the text needs no trimming.
    EXPECT_EQ(hz, std::stoll(*kilohertz) * 1000) << name;
  }
}

TEST(SystemFigures, TextFigures) {
  std::string model = "untouched";
  const auto product = Contents("/sys/devices/virtual/dmi/id/product_name");
  // A product name made up of blanks counts as missing, the same as no file at all.
  if (product && !Trim(*product).empty()) {
    ASSERT_TRUE(SimpleSysCtlString("hw.model", model));
    EXPECT_EQ(model, Trim(*product));
  } else {
    EXPECT_FALSE(SimpleSysCtlString("hw.model", model));
    EXPECT_EQ(model, "untouched");
  }

  std::string brand = "untouched";
  if (CPUInfoHas("model name")) {
    ASSERT_TRUE(SimpleSysCtlString("machdep.cpu.brand_string", brand));
    EXPECT_FALSE(brand.empty());
    EXPECT_EQ(brand, Trim(brand)) << "the value keeps the blanks around it";
  } else {
    EXPECT_FALSE(SimpleSysCtlString("machdep.cpu.brand_string", brand));
    EXPECT_EQ(brand, "untouched");
  }
}

TEST(SystemFigures, TextThroughTheRawCallComesWithItsTerminator) {
  std::string brand;
  if (!SimpleSysCtlString("machdep.cpu.brand_string", brand)) {
    GTEST_SKIP() << "no processor name on this system";
  }
  std::string raw(brand.size() + 1, 'X');
  // The size leaves no room for the terminator, so the call must refuse instead of cutting the
  // text short. The next line checks that nothing was written.
  EXPECT_FALSE(SimpleSysCtl("machdep.cpu.brand_string", raw.data(), brand.size()));
  EXPECT_EQ(raw, std::string(brand.size() + 1, 'X'));
  ASSERT_TRUE(SimpleSysCtl("machdep.cpu.brand_string", raw.data(), raw.size()));
  // Appending the '\0' makes it part of the std::string, so the comparison covers the terminator
  // as well.
  EXPECT_EQ(raw, brand + '\0');
}

TEST(SystemFigures, NumbersAreNoTexts) {
  // The first three names are valid for SimpleSysCtl. They are refused here because their values
  // are numbers, which the string call does not turn into text.
  for (const char* name : {"hw.memsize", "hw.logicalcpu_max", "vm.swapusage", "hw.unknown"}) {
    std::string value = "untouched";
    EXPECT_FALSE(SimpleSysCtlString(name, value)) << name;
    EXPECT_EQ(value, "untouched") << name;
  }
}

}  // namespace
