// Facts about this process and machine. Functions; any thread.
#pragma once

#include <cstdint>
#include <string>

int32_t KsProcessID();
// The machine's boot time in seconds since the Unix epoch (the CDateTime scale); 0 when
// the system does not say.
int64_t KsBootTime();
// The machine's host name; empty when it cannot be read.
std::string KsHostName();
