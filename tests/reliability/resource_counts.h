// What the flat-resource tests count before and after a loop (handles, heap bytes,
// threads, free thread-local slots) and how they judge the difference; each judgement
// prints its figures ("[ figures  ]" lines) and counts into the soak's.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

namespace qvrel {

// Heap growth allowed over a loop: caches that fill once (the trace engine's, the
// platform's) stay below it; a loss of even a few bytes per operation over the loop goes
// beyond it at soak sizes.
constexpr int64_t kHeapSlack = 64 * 1024;
// Rounds before the first count: caches, lazily loaded libraries.
constexpr int kWarmUp = 8;

struct Counts {
    int64_t handles = 0, heap = 0, threads = 0, freeSlots = 0;
};

class Rig;

// The heap without what a rig's stand-in keeps for its records in a heap of its own.
Counts Measure(const Rig* rig = nullptr);
// Workers of per-operation requests end on their own: the thread count is given a few
// seconds to come back.
Counts MeasureSettled(const Counts& before, const Rig* rig = nullptr);
// Nothing may grow: handles +0, threads back to the start, TLS slots +0, heap within
// kHeapSlack (plus servicePerRound a round; kHeapNotJudged: the heap is not judged).
::testing::AssertionResult Flat(const char* what, int rounds, const Counts& before, const Counts& after,
                                int64_t servicePerRound = 0);

}  // namespace qvrel
