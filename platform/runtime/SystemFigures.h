// System figures for the benchmark log (the machine model, the processor, its cores and
// clock, the memory and the swap), read by the names the log has always used (hw.memsize,
// vm.swapusage, ...). Functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads a system figure by its name (hw.memsize, hw.logicalcpu_max, ...) into buffer;
// true only when the figure is known here and has exactly size bytes; buffer is left as it
// was otherwise. SystemFigures.cpp lists the names and where on this system each comes from.
// The files are read under root ("/" for this machine's own; a copy of /proc and /sys
// elsewhere gives that copy's figures); the processor count is always this machine's.
bool SimpleSysCtl(const char* name, void* buffer, size_t size, const std::string& root = "/");
// A text figure (hw.model, machdep.cpu.brand_string); false when unknown or empty, and
// value is then left as it was.
bool SimpleSysCtlString(const char* name, std::string& value, const std::string& root = "/");
// The processors online now; -1 when the system does not say.
int32_t KsOnlineProcessors();
// The running kernel's release ("6.1.0-18-amd64"); empty when the system does not say.
std::string KsKernelRelease();
