// System figures of the benchmark log. The fixture trees under system-fixtures are copies
// of /proc and /sys with known answers: a laptop with every file, a virtual machine without
// cpufreq, DMI name or core topology, and one of values a reader must not take at face
// value. One smoke test reads this machine.
#include "runtime/SystemFigures.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::string kFixtures = std::string(KS_TEST_SOURCE_DIR) + "/system-fixtures";
const std::string kLaptop = kFixtures + "/laptop";
const std::string kVirtualMachine = kFixtures + "/vm";
const std::string kOdd = kFixtures + "/odd";
const std::string kNoSuchRoot = kFixtures + "/no-such-root";

int32_t ConfiguredProcessors() { return int32_t(sysconf(_SC_NPROCESSORS_CONF)); }

// Whether this machine states a figure at all: the file exists, or /proc/cpuinfo has a
// line that starts with the key. Only presence, so the reader's parsing is not repeated.
bool FileExists(const char* path) { return std::ifstream(path).good(); }
bool CPUInfoHas(const std::string& key) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, key.size(), key) == 0) return true;
  }
  return false;
}

template <typename T>
std::optional<T> NumberFigure(const char* name, const std::string& root) {
  T value{};
  if (!SimpleSysCtl(name, &value, sizeof value, root)) return std::nullopt;
  return value;
}

std::optional<std::string> TextFigure(const char* name, const std::string& root) {
  std::string value;
  if (!SimpleSysCtlString(name, value, root)) return std::nullopt;
  return value;
}

struct Swap {
  uint64_t total, available, used, unused;
  bool operator==(const Swap&) const = default;
};

std::optional<Swap> SwapFigure(const std::string& root) {
  uint64_t swap[4] = {1, 1, 1, 1};
  if (!SimpleSysCtl("vm.swapusage", swap, sizeof swap, root)) return std::nullopt;
  return Swap{swap[0], swap[1], swap[2], swap[3]};
}

// What every figure of a tree should read; nullopt where the figure must be unreadable.
struct Expected {
  const char* tree;
  std::string root;
  std::optional<std::string> model;
  std::optional<std::string> brand;
  std::optional<int32_t> physicalCores;  // compared with the configured count when unset
  std::optional<int64_t> frequency;
  std::optional<int64_t> maximumFrequency;
  std::optional<int64_t> minimumFrequency;
  std::optional<int64_t> memory;
  std::optional<Swap> swap;
};

const Expected kTrees[] = {
    // MemTotal 16384256 kB; SwapTotal 8388604 kB, SwapFree 8126460 kB; cpufreq in kHz;
    // two cores of two threads each.
    {"laptop", kLaptop, "20XW0055GE", "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz", 2,
     1797231000, 4700000000, 400000000, 16777478144, Swap{8589930496, 8321495040, 268435456, 0}},
    // No cpufreq: the clock is "cpu MHz" (2449.998); no topology: the cores are the
    // processors; the brand loses the blanks around it.
    {"vm", kVirtualMachine, std::nullopt, "AMD EPYC 7B13", std::nullopt, 2449998000, std::nullopt,
     std::nullopt, 4112269312, Swap{0, 0, 0, 0}},
    // A blank DMI name, an empty first model name, a processor without physical id,
    // "fast" as the current clock and a zero "cpu MHz", a negative and an overflowing bound,
    // a MemTotal that overflows in bytes, and more swap free than allocated (used 0).
    {"odd", kOdd, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, std::nullopt, Swap{1048576, 2097152, 0, 0}},
    // Nothing to read, as in a container without /proc and /sys.
    {"none", kNoSuchRoot, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, std::nullopt, std::nullopt},
};

TEST(SystemFigures, FixtureTreesGiveTheirKnownFigures) {
  for (const Expected& e : kTrees) {
    SCOPED_TRACE(e.tree);
    EXPECT_EQ(TextFigure("hw.model", e.root), e.model);
    EXPECT_EQ(TextFigure("machdep.cpu.brand_string", e.root), e.brand);
    EXPECT_EQ(NumberFigure<int32_t>("hw.physicalcpu_max", e.root),
              e.physicalCores.value_or(ConfiguredProcessors()));
    EXPECT_EQ(NumberFigure<int32_t>("hw.logicalcpu_max", e.root), ConfiguredProcessors())
        << "the processor count is this machine's whatever the root";
    EXPECT_EQ(NumberFigure<int64_t>("hw.cpufrequency", e.root), e.frequency);
    EXPECT_EQ(NumberFigure<int64_t>("hw.cpufrequency_max", e.root), e.maximumFrequency);
    EXPECT_EQ(NumberFigure<int64_t>("hw.cpufrequency_min", e.root), e.minimumFrequency);
    EXPECT_EQ(NumberFigure<int64_t>("hw.memsize", e.root), e.memory);
    EXPECT_EQ(SwapFigure(e.root), e.swap);
  }
}

TEST(SystemFigures, RootWithOrWithoutTrailingSlashReadsTheSameTree) {
  EXPECT_EQ(NumberFigure<int64_t>("hw.memsize", kLaptop + "/"), 16777478144);
  EXPECT_EQ(NumberFigure<int64_t>("hw.memsize", kLaptop), 16777478144);
}

TEST(SystemFigures, WrongSizesAndUnknownNamesLeaveTheBufferUntouched) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {
      {"hw.memsize", 4},        {"hw.memsize", 16},       {"hw.memsize", 0},
      {"hw.logicalcpu_max", 8}, {"hw.logicalcpu_max", 2}, {"hw.physicalcpu_max", 8},
      {"hw.cpufrequency", 4},   {"vm.swapusage", 24},     {"vm.swapusage", 8},
      {"vm.swapusage", 40},     {"hw.nosuchfigure", 8},   {"", 8},
      {"hw.memsize ", 8},       {"HW.MEMSIZE", 8},        {"hw", 4},
      {"hw.memsize.extra", 8},
  };
  // The laptop tree has every figure, so only the size or the name can be wrong.
  for (const std::string& root : {std::string("/"), kLaptop}) {
    for (const Case& c : cases) {
      unsigned char buffer[64];
      std::memset(buffer, 0xA5, sizeof buffer);
      EXPECT_FALSE(SimpleSysCtl(c.name, buffer, c.size, root))
          << c.name << " size " << c.size << " under " << root;
      for (unsigned char byte : buffer) {
        ASSERT_EQ(byte, 0xA5) << c.name << " size " << c.size << " wrote into the buffer";
      }
    }
  }
}

TEST(SystemFigures, NullNameOrBufferIsRefused) {
  int64_t value = 42;
  EXPECT_FALSE(SimpleSysCtl(nullptr, &value, sizeof value));
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(SimpleSysCtl("hw.memsize", nullptr, sizeof value));
  EXPECT_FALSE(SimpleSysCtl("hw.memsize", nullptr, sizeof value, kLaptop));
  std::string text = "kept";
  EXPECT_FALSE(SimpleSysCtlString(nullptr, text));
  EXPECT_EQ(text, "kept");
}

TEST(SystemFigures, UnreadableTextLeavesTheValueAsItWas) {
  for (const std::string& root : {kVirtualMachine, kOdd, kNoSuchRoot}) {
    std::string model = "untouched";
    EXPECT_FALSE(SimpleSysCtlString("hw.model", model, root)) << root;
    EXPECT_EQ(model, "untouched") << root;
  }
}

TEST(SystemFigures, TextThroughTheRawCallComesWithItsTerminator) {
  const std::string brand = "11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz";
  std::string raw(brand.size() + 1, 'X');
  EXPECT_FALSE(SimpleSysCtl("machdep.cpu.brand_string", raw.data(), brand.size(), kLaptop));
  EXPECT_EQ(raw, std::string(brand.size() + 1, 'X'));
  ASSERT_TRUE(SimpleSysCtl("machdep.cpu.brand_string", raw.data(), raw.size(), kLaptop));
  EXPECT_EQ(raw, brand + '\0');
}

TEST(SystemFigures, NumbersAreNoTexts) {
  for (const char* name : {"hw.memsize", "hw.logicalcpu_max", "vm.swapusage", "hw.unknown"}) {
    for (const std::string& root : {std::string("/"), kLaptop}) {
      std::string value = "untouched";
      EXPECT_FALSE(SimpleSysCtlString(name, value, root)) << name << " under " << root;
      EXPECT_EQ(value, "untouched") << name;
    }
  }
}

// This machine's own figures, by default: what every Linux states, and the shape of the
// others when it states them.
TEST(SystemFigures, ThisMachine) {
  EXPECT_EQ(NumberFigure<int32_t>("hw.logicalcpu_max", "/"), ConfiguredProcessors());
  const std::optional<int32_t> physical = NumberFigure<int32_t>("hw.physicalcpu_max", "/");
  ASSERT_TRUE(physical.has_value());
  EXPECT_GE(*physical, 1);
  EXPECT_LE(*physical, ConfiguredProcessors());

  int64_t memory = 0;
  ASSERT_TRUE(SimpleSysCtl("hw.memsize", &memory, sizeof memory));
  EXPECT_GT(memory, 0);

  uint64_t swap[4] = {1, 1, 1, 1};
  ASSERT_TRUE(SimpleSysCtl("vm.swapusage", swap, sizeof swap));
  EXPECT_GE(swap[0], swap[2]) << "more swap used than allocated";
  EXPECT_EQ(swap[3], 0u);
  // Free and used are read together, so they add up to the total.
  EXPECT_EQ(swap[1] + swap[2], swap[0]);

  int64_t hz = 0;
  const bool clockStated =
      FileExists("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq") || CPUInfoHas("cpu MHz");
  EXPECT_EQ(SimpleSysCtl("hw.cpufrequency", &hz, sizeof hz), clockStated);
  if (clockStated) {
    // Between 1 MHz and 20 GHz: kHz or MHz must have been turned into Hz.
    EXPECT_GT(hz, 1000000);
    EXPECT_LT(hz, 20000000000LL);
  }
  std::string brand;
  EXPECT_EQ(SimpleSysCtlString("machdep.cpu.brand_string", brand), CPUInfoHas("model name"));
  if (CPUInfoHas("model name")) {
    ASSERT_FALSE(brand.empty());
    EXPECT_EQ(brand.find_first_not_of(" \t\r\n"), 0u) << "the value keeps the blanks before it";
    EXPECT_EQ(brand.find_last_not_of(" \t\r\n"), brand.size() - 1) << "and after it";
  }
}

}  // namespace
