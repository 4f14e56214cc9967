// RunOnProgramThread: the main thread's part of a server program (the daemon, an indexer).
// The program's work runs on a thread of its own, and the main thread starts it, does the
// work that must be done on the main thread (an indexer's archive scripts), waits for the
// program thread's end and frees what OpenSSL keeps for the main thread.
//
// Threads: call it once, from main, after blocking the signals the program serves on a
// waiting thread (every thread inherits the mask of the thread that starts it).
#pragma once

#include <functional>

// Runs body on the program thread and returns its status: 1 instead when body throws or the
// thread cannot start, each failure printed on stderr as "name: what". mainWork, when given,
// runs on the main thread meanwhile and must return once stopMainWork has been called, which
// the program thread does as soon as body has returned or thrown.
int RunOnProgramThread(const char* name, std::function<int()> body,
                       const std::function<void()>& mainWork = nullptr,
                       const std::function<void()>& stopMainWork = nullptr);
