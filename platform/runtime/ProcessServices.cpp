#include "runtime/ProcessServices.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

int32_t KsProcessID() { return int32_t(::getpid()); }

int64_t KsBootTime() {
  // "btime" in /proc/stat is the boot time in epoch seconds, stable for the whole boot,
  // unlike now minus uptime, which drifts with clock adjustments.
  FILE* stat = std::fopen("/proc/stat", "re");
  if (stat == nullptr) return 0;
  char line[256];
  long long bootTime = 0;
  while (std::fgets(line, sizeof line, stat) != nullptr) {
    if (std::sscanf(line, "btime %lld", &bootTime) == 1) break;
  }
  std::fclose(stat);
  return bootTime;
}

std::string KsHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}
