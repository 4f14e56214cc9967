// Bounded waits of tests for what another thread or process does. Any thread.
#pragma once

#include <functional>

// Upper bound of every wait; generous, since the sanitizer builds run several times slower.
// A wait that reaches it means the awaited thing will not come.
inline constexpr int kWaitSeconds = 30;

// Polls condition every 10 ms until it holds or seconds have passed; returns its last
// answer, so a condition that comes true at the very end still counts.
bool WaitUntil(const std::function<bool()>& condition, double seconds = kWaitSeconds);
