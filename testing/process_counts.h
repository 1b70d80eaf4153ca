// What this process holds, counted from outside the code under test: free TLS slots,
// open handles and busy heap bytes. A leak check compares two counts taken around many
// cycles of an operation. No test framework: the bench counts with it too.
#pragma once
#include <windows.h>

namespace qvtest {

// TLS slots TlsAlloc can still hand out (all taken, counted, given back).
DWORD FreeTlsSlots();
// Open handles. Wine's GetProcessHandleCount succeeds but reports 0, so the count falls
// back to probing handle values (multiples of 4) until a long run of unused ones.
DWORD OpenHandleCount();
// Bytes in busy blocks of every heap of the process, or of one heap.
SIZE_T BusyHeapBytes();
SIZE_T BusyHeapBytes(HANDLE heap);

struct ProcessCounts {
    DWORD freeTlsSlots = 0;
    DWORD handles = 0;
    SIZE_T heapBytes = 0;

    static ProcessCounts Now();
};

}  // namespace qvtest
