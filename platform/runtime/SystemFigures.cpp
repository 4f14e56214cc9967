// System figures for the benchmark log. They keep the names the benchmark log has always
// used (hw.memsize, vm.swapusage, ...), which are BSD system-control names; on this system
// each comes from a file under /proc or /sys. The table below is the one place that says
// which.
#include "runtime/SystemFigures.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/HierarchicalException.h"
#include "base/Text.h"
#include "runtime/FileServices.h"

namespace {

// Paths below the root folder of the figures.
constexpr char kProductNameFile[] = "sys/devices/virtual/dmi/id/product_name";
constexpr char kCPUInfoFile[] = "proc/cpuinfo";
constexpr char kMemInfoFile[] = "proc/meminfo";
constexpr char kCurrentFrequencyFile[] = "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
constexpr char kMaximumFrequencyFile[] = "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
constexpr char kMinimumFrequencyFile[] = "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq";

// The 32-byte record of "vm.swapusage", laid out as the benchmark log reads it.
struct SwapUsage {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
  uint64_t unused = 0;  // always 0
};
static_assert(sizeof(SwapUsage) == 32);

// A figure as read: a text, a 32-bit or 64-bit integer, or the swap record.
using Figure = std::variant<std::string, int32_t, int64_t, SwapUsage>;

// The content of the file at path below root; nothing when it cannot be read (missing in a
// container, say).
std::optional<std::string> ReadSmallFile(const std::string& root, const char* path) {
  try {
    return KsReadFile(!root.empty() && root.back() == '/' ? root + path : root + '/' + path);
  } catch (const HierarchicalException&) {
    return std::nullopt;
  }
}

// A whole text as a non-negative decimal integer; nothing when it is not one.
std::optional<int64_t> WholeNumber(std::string_view text) {
  text = KsTrim(text);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// value * factor, or nothing when it does not fit: a corrupt file must not wrap round
// to a plausible small figure.
std::optional<int64_t> Scaled(std::optional<int64_t> value, int64_t factor) {
  if (!value || *value > INT64_MAX / factor) return std::nullopt;
  return *value * factor;
}

// "key : value" lines of /proc/cpuinfo and /proc/meminfo, in file order.
std::vector<std::pair<std::string_view, std::string_view>> KeyedLines(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      lines.emplace_back(KsTrim(line), std::string_view());  // a blank line ends a block
    } else {
      lines.emplace_back(KsTrim(line.substr(0, colon)), KsTrim(line.substr(colon + 1)));
    }
  }
  return lines;
}

// The first value of key in a keyed file; nothing when the file or the key is missing.
std::optional<std::string> FirstValue(const std::string& root, const char* path,
                                      std::string_view key) {
  const std::optional<std::string> content = ReadSmallFile(root, path);
  if (!content) return std::nullopt;
  for (const auto& [name, value] : KeyedLines(*content)) {
    if (name == key) return std::string(value);
  }
  return std::nullopt;
}

// A /proc/meminfo amount in bytes ("MemTotal:  24678056 kB").
std::optional<int64_t> MemInfoBytes(const std::string& content, std::string_view key) {
  for (const auto& [name, value] : KeyedLines(content)) {
    if (name != key) continue;
    std::string_view number = value;
    int64_t factor = 1;
    if (number.size() > 2 && number.substr(number.size() - 2) == "kB") {
      number.remove_suffix(2);
      factor = 1024;
    }
    return Scaled(WholeNumber(number), factor);
  }
  return std::nullopt;
}

// A cpufreq file in kHz, as Hz.
std::optional<int64_t> FrequencyFileHz(const std::string& root, const char* path) {
  const std::optional<std::string> content = ReadSmallFile(root, path);
  if (!content) return std::nullopt;
  return Scaled(WholeNumber(*content), 1000);
}

// A figure that was read. Built in place: GCC 12 under -fsanitize=address takes the move of
// a temporary variant for a read of its string alternative (-Wmaybe-uninitialized).
template <typename T>
std::optional<Figure> Known(T value) {
  return std::optional<Figure>(std::in_place, std::move(value));
}

// ---- One reader per figure -------------------------------------------------------------

std::optional<Figure> MachineModel(const std::string& root) {
  const std::optional<std::string> content = ReadSmallFile(root, kProductNameFile);
  if (!content) return std::nullopt;
  const std::string_view model = KsTrim(*content);
  if (model.empty()) return std::nullopt;
  return Known(std::string(model));
}

std::optional<Figure> ProcessorBrand(const std::string& root) {
  const std::optional<std::string> brand = FirstValue(root, kCPUInfoFile, "model name");
  if (!brand || brand->empty()) return std::nullopt;
  return Known(*brand);
}

std::optional<int32_t> ConfiguredProcessors() {
  const long count = sysconf(_SC_NPROCESSORS_CONF);
  if (count <= 0 || count > INT32_MAX) return std::nullopt;
  return int32_t(count);
}

std::optional<Figure> LogicalCores(const std::string& /*root*/) {
  const std::optional<int32_t> count = ConfiguredProcessors();
  if (!count) return std::nullopt;
  return Known(*count);
}

// Hyper-threads of one core share its (physical id, core id); a processor listed without
// either field leaves only the logical count to go by.
std::optional<Figure> PhysicalCores(const std::string& root) {
  std::set<std::pair<std::string, std::string>> cores;
  bool complete = false;
  if (const std::optional<std::string> content = ReadSmallFile(root, kCPUInfoFile)) {
    std::optional<std::string> package, core;
    bool inProcessor = false;
    complete = true;
    auto endProcessor = [&] {
      if (!inProcessor) return;
      if (package && core) {
        cores.emplace(*package, *core);
      } else {
        complete = false;
      }
      inProcessor = false;
      package.reset();
      core.reset();
    };
    for (const auto& [name, value] : KeyedLines(*content)) {
      if (name == "processor") {
        endProcessor();
        inProcessor = true;
      } else if (name.empty()) {
        endProcessor();
      } else if (name == "physical id") {
        package = std::string(value);
      } else if (name == "core id") {
        core = std::string(value);
      }
    }
    endProcessor();
  }
  if (complete && !cores.empty() && cores.size() <= size_t(INT32_MAX)) {
    return Known(int32_t(cores.size()));
  }
  return LogicalCores(root);
}

std::optional<Figure> CurrentFrequency(const std::string& root) {
  if (const std::optional<int64_t> hz = FrequencyFileHz(root, kCurrentFrequencyFile)) {
    return Known(*hz);
  }
  // Virtual machines often have no cpufreq folder; the kernel still states a clock.
  const std::optional<std::string> megahertz = FirstValue(root, kCPUInfoFile, "cpu MHz");
  if (!megahertz) return std::nullopt;
  double value = 0.0;
  const char* begin = megahertz->data();
  const char* end = begin + megahertz->size();
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end || !(value > 0.0) || value > 1e12) {
    return std::nullopt;
  }
  return Known(int64_t(value * 1e6 + 0.5));
}

std::optional<Figure> MaximumFrequency(const std::string& root) {
  const std::optional<int64_t> hz = FrequencyFileHz(root, kMaximumFrequencyFile);
  if (!hz) return std::nullopt;
  return Known(*hz);
}

std::optional<Figure> MinimumFrequency(const std::string& root) {
  const std::optional<int64_t> hz = FrequencyFileHz(root, kMinimumFrequencyFile);
  if (!hz) return std::nullopt;
  return Known(*hz);
}

std::optional<Figure> MemorySize(const std::string& root) {
  const std::optional<std::string> content = ReadSmallFile(root, kMemInfoFile);
  if (!content) return std::nullopt;
  const std::optional<int64_t> bytes = MemInfoBytes(*content, "MemTotal");
  if (!bytes) return std::nullopt;
  return Known(*bytes);
}

std::optional<Figure> SwapFigures(const std::string& root) {
  const std::optional<std::string> content = ReadSmallFile(root, kMemInfoFile);
  if (!content) return std::nullopt;
  const std::optional<int64_t> total = MemInfoBytes(*content, "SwapTotal");
  const std::optional<int64_t> free = MemInfoBytes(*content, "SwapFree");
  if (!total || !free) return std::nullopt;
  SwapUsage usage;
  usage.total = uint64_t(*total);
  usage.available = uint64_t(*free);
  // The two lines are not read at one instant; never report more used than allocated.
  usage.used = *free < *total ? uint64_t(*total - *free) : 0;
  return Known(usage);
}

// Every figure this system knows, by name, with where it comes from:
//   hw.model                  text   product_name of the DMI table (absent in most
//                                    containers and virtual machines)
//   machdep.cpu.brand_string  text   "model name" of /proc/cpuinfo
//   hw.physicalcpu_max        int32  distinct (physical id, core id) pairs of /proc/cpuinfo,
//                                    else the logical count
//   hw.logicalcpu_max         int32  processors configured (sysconf; this machine's whatever
//                                    the root)
//   hw.cpufrequency           int64  Hz: cpu0's scaling_cur_freq (kHz), else "cpu MHz" of
//                                    /proc/cpuinfo
//   hw.cpufrequency_max/_min  int64  Hz: cpu0's cpuinfo_max_freq / cpuinfo_min_freq (kHz)
//   hw.memsize                int64  bytes: MemTotal of /proc/meminfo
//   vm.swapusage              32 bytes: total, available, used, 0 (SwapTotal, SwapFree of
//                                    /proc/meminfo)
struct FigureSource {
  const char* name;
  std::optional<Figure> (*read)(const std::string& root);
};
constexpr FigureSource kFigureSources[] = {
    {"hw.model", MachineModel},
    {"machdep.cpu.brand_string", ProcessorBrand},
    {"hw.physicalcpu_max", PhysicalCores},
    {"hw.logicalcpu_max", LogicalCores},
    {"hw.cpufrequency", CurrentFrequency},
    {"hw.cpufrequency_max", MaximumFrequency},
    {"hw.cpufrequency_min", MinimumFrequency},
    {"hw.memsize", MemorySize},
    {"vm.swapusage", SwapFigures},
};

std::optional<Figure> ReadFigure(const char* name, const std::string& root) {
  if (name == nullptr) return std::nullopt;
  for (const FigureSource& source : kFigureSources) {
    if (std::strcmp(source.name, name) == 0) return source.read(root);
  }
  return std::nullopt;
}

// The bytes a system-control call would deliver: integers and the swap record in memory
// order, a text with its terminating NUL.
std::string FigureBytes(const Figure& figure) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::string(value.c_str(), value.size() + 1);
        } else {
          return std::string(reinterpret_cast<const char*>(&value), sizeof value);
        }
      },
      figure);
}

}  // namespace

bool SimpleSysCtl(const char* name, void* buffer, size_t size, const std::string& root) {
  if (buffer == nullptr) return false;
  const std::optional<Figure> figure = ReadFigure(name, root);
  if (!figure) return false;
  const std::string bytes = FigureBytes(*figure);
  if (bytes.size() != size) return false;
  std::memcpy(buffer, bytes.data(), size);
  return true;
}

bool SimpleSysCtlString(const char* name, std::string& value, const std::string& root) {
  const std::optional<Figure> figure = ReadFigure(name, root);
  const std::string* text = figure ? std::get_if<std::string>(&*figure) : nullptr;
  if (text == nullptr || text->empty()) return false;
  value = *text;
  return true;
}

int32_t KsOnlineProcessors() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 0) return -1;
  return count > INT32_MAX ? INT32_MAX : int32_t(count);
}

std::string KsKernelRelease() {
  struct utsname names {};
  if (uname(&names) != 0) return std::string();
  return names.release;
}
