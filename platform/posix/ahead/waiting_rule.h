// When a listing's file system counts as one whose requests wait: the one rule
// the status helper and the tree reader both judge by.
#pragma once

#include "platform/posix/tuning.h"

// A listing is judged by its first tuning::kTimedQueries status queries: it
// waits when at least tuning::kWaitingQueries of them took longer than the
// limit, and does not once the rest could no longer make it so. One query
// slowed by the machine (the thread preempted) does not make a local disk look
// waiting.
