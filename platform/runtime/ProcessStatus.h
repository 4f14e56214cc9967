// Whether a process recorded by another program still runs, and which program it is.
//
// Threads: free functions, any thread.
#pragma once

#include <cstdint>
#include <string>

// True when a process with that identifier exists and has not ended: one that has exited
// but not been reaped by its parent yet (a zombie) counts as ended. Identifiers 0 and
// below never denote one process, so they are never running (the system would take them
// as process groups). Another user's process counts. Never throws.
bool KsProcessIsRunning(int32_t pid);

// Whether the process with that identifier runs the program called name (a file name,
// no folder): its executable file has that name, or, for a script (whose executable is
// its interpreter) and for a process whose executable may not be examined, the system's
// name of the process is that name (cut to the 15 bytes the system keeps) and the program
// path of its command line (its first or, for a script, second word) has that name. So an
// identifier that was recorded for one program and has since been reused by another is
// told apart. False for a process of another user (its names are whatever that user
// chose), for a process that is gone or cannot be examined, for identifiers 0 and below
// and for an empty name. Never throws.
bool KsProcessHasProgramName(int32_t pid, const std::string& name);
