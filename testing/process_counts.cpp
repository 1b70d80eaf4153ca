/*
 * Takes the counts for a leak check by asking the system or by probing it, with no help from the
 * code being measured. Each function works on its own, and ProcessCounts::Now calls them in turn
 * for one snapshot.
 */
#include "testing/process_counts.h"

#include <vector>

namespace qvtest {

DWORD FreeTlsSlots() {
    std::vector<DWORD> taken;
    for (DWORD slot; (slot = ::TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
    for (const DWORD slot : taken) ::TlsFree(slot);
    return static_cast<DWORD>(taken.size());
}

DWORD OpenHandleCount() {
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count) return count;
    DWORD unused = 0;
    // 2048 misses in a row end the probe: with the last open handle at 64, it stops after trying
    // 64 + 2048 * 4 = 8256.
    for (ULONG_PTR value = 4; unused < 2048; value += 4) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            unused = 0;
        } else {
            ++unused;
        }
    }
    return count;
}

SIZE_T BusyHeapBytes(HANDLE heap) {
    // The lock keeps other threads from changing the heap during the walk; a heap that cannot be
    // locked counts as 0.
    if (!::HeapLock(heap)) return 0;
    SIZE_T total = 0;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
    ::HeapUnlock(heap);
    return total;
}

SIZE_T BusyHeapBytes() {
    HANDLE heaps[64];
    const DWORD count = ::GetProcessHeaps(64, heaps);
    SIZE_T total = 0;
    for (DWORD i = 0; i < count && i < 64; ++i) total += BusyHeapBytes(heaps[i]);
    return total;
}

ProcessCounts ProcessCounts::Now() {
    ProcessCounts counts;
    counts.freeTlsSlots = FreeTlsSlots();
    counts.handles = OpenHandleCount();
    counts.heapBytes = BusyHeapBytes();
    return counts;
}

}  // namespace qvtest
