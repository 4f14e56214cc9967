// setrlimit and /proc for the limits of ProcessLimits.h.
#include "runtime/ProcessLimits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

bool KsLimitAddressSpace(uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  // Without privilege a hard limit can't be raised, so a larger request is cut to it: 8 GiB asked
  // under a hard limit of 4 GiB sets 4 GiB.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) bytes = limit.rlim_max;
  limit.rlim_cur = rlim_t(bytes);
  // Lowering the hard limit too keeps an unprivileged process from undoing the cap later.
  limit.rlim_max = rlim_t(bytes);
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

uint64_t KsAddressSpaceLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return uint64_t(limit.rlim_cur);
}

uint64_t KsResidentBytes() {
  FILE* file = std::fopen("/proc/self/statm", "re");
  if (file == nullptr) return 0;
  unsigned long long total = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(file, "%llu %llu", &total, &resident);
  std::fclose(file);
  const long page = ::sysconf(_SC_PAGESIZE);
  // statm counts pages: 2560 resident pages of 4096 bytes give 10485760.
  if (read != 2 || page <= 0) return 0;
  return uint64_t(resident) * uint64_t(page);
}
