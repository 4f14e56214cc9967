// ExceptionQueue: where a thread that gives up leaves its failure for the thread of its
// owner (the starter or the indexer), which logs it.
//
// The queue owns what it holds: a failure is moved in, moved out by the taker and freed
// when the taker is done with it, or with the queue when nobody took it (an aborted or
// destroyed queue), so no path needs to free one by hand.
#pragma once

#include <exception>
#include <memory>

#include "foundation/CPipe.h"

using ExceptionQueue = CPipe<std::unique_ptr<std::exception>>;
