/*
 * Takes a count of the process's resources before a loop and another after it, and judges the
 * difference. Both counts of a pair need the same rig, since its service's own heap is subtracted
 * from each. The second count waits for the thread number of the first, and the judgement feeds
 * the soak's figures as well as the test result.
 */
#include "tests/reliability/resource_counts.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>

#include "common/handle.h"
#include "testing/process_counts.h"
#include "testing/wait.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/figures.h"

namespace qvrel {
namespace {

int64_t Threads() {
    qv::unique_handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    int64_t count = 0;
    // The snapshot lists the threads of the whole system, so they are filtered by owning process.
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    return count;
}

}  // namespace

Counts Measure(const Rig* rig) {
    Counts c;
    c.threads = Threads();
    c.freeSlots = qvtest::FreeTlsSlots();
    c.handles = qvtest::OpenHandleCount();
    c.heap = static_cast<int64_t>(qvtest::BusyHeapBytes()) - (rig ? rig->ServiceHeapBytes() : 0);
    return c;
}

Counts MeasureSettled(const Counts& before, const Rig* rig) {
    // The wait's result is dropped: threads still running after five seconds are counted by
    // Measure and fail Flat.
    qvtest::WaitUntil([&] { return Threads() <= before.threads; }, 5000);
    return Measure(rig);
}

::testing::AssertionResult Flat(const char* what, int rounds, const Counts& before, const Counts& after,
                                int64_t servicePerRound) {
    const int64_t handles = after.handles - before.handles;
    const int64_t heap = after.heap - before.heap;
    const int64_t threads = after.threads - before.threads;
    // Subtracted the other way round, because free slots shrink as slots are taken: 1000 before
    // and 998 after give +2.
    const int64_t slots = before.freeSlots - after.freeSlots;
    std::printf("[ figures  ] %s x %d: handles %+lld, heap %+lld bytes, threads %+lld, TLS slots %+lld\n", what, rounds,
                static_cast<long long>(handles), static_cast<long long>(heap), static_cast<long long>(threads),
                static_cast<long long>(slots));
    Max(kHandleGrowth, handles);
    const bool judged = servicePerRound != kHeapNotJudged;
    // With 100 bytes a round over 10,000 rounds, 65,536 + 1,000,000 bytes are allowed.
    const int64_t heapAllowed = judged ? kHeapSlack + servicePerRound * rounds : INT64_MAX;
    if (judged) Max(kHeapGrowth, heap - servicePerRound * rounds);
    const bool flat = handles <= 0 && heap <= heapAllowed && threads <= 0 && slots <= 0;
    if (flat) return ::testing::AssertionSuccess();
    Count(kLost);
    return ::testing::AssertionFailure() << what << " x " << rounds << ": handles " << before.handles << " -> "
                                         << after.handles << ", heap " << heap << " bytes (allowed " << heapAllowed
                                         << "), threads " << before.threads
                                         << " -> " << after.threads << ", free TLS slots " << before.freeSlots
                                         << " -> " << after.freeSlots;
}

}  // namespace qvrel
