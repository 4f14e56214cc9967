// Whether a process recorded by another program still runs.
//
// Threads: a free function, any thread.
#pragma once

#include <cstdint>

// True when a process with that identifier exists and has not ended: one that has exited
// but not been reaped by its parent yet (a zombie) counts as ended. Identifiers 0 and
// below never denote one process, so they are never running (the system would take them
// as process groups). Another user's process counts. Never throws.
bool KsProcessIsRunning(int32_t pid);
