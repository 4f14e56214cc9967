// RunOnProgramThread: the main thread's part of a server program (the daemon, an indexer).
// The program's work runs on a thread of its own, and the main thread only starts it, waits
// for its end and frees what OpenSSL keeps for the main thread.
//
// Threads: call it once, from main, after blocking the signals the program serves on a
// waiting thread (every thread inherits the mask of the thread that starts it).
#pragma once

#include <functional>

// Runs body on the program thread and returns its status: 1 instead when body throws or the
// thread cannot start, each failure printed on stderr as "name: what".
int RunOnProgramThread(const char* name, std::function<int()> body);
