// Searches the memory of this process for leftovers of a secret: the heaps (used and
// freed blocks) and the committed stack of the calling thread.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace qvtest {

inline bool Contains(const void* block, size_t size, const BYTE* needle, size_t length) {
    const BYTE* p = static_cast<const BYTE*>(block);
    const BYTE* end = p + size;
    while (end - p >= static_cast<ptrdiff_t>(length)) {
        p = static_cast<const BYTE*>(std::memchr(p, needle[0], static_cast<size_t>(end - p) - length + 1));
        if (!p) return false;
        if (std::memcmp(p, needle, length) == 0) return true;
        ++p;
    }
    return false;
}

// The top of this thread's stack, NT_TIB::StackBase of its TEB (fs:[4] on x86; read
// directly, as the header's NtCurrentTeb trips the compiler's bounds check).
inline const BYTE* StackBase() {
    const BYTE* base = nullptr;
    asm("movl %%fs:4, %0" : "=r"(base));
    return base;
}

// True when the bytes occur anywhere in the committed part of this thread's stack: below
// the caller's frame too, where the frames of calls that have returned left what they
// held. Guard and inaccessible pages are skipped.
inline bool LeftOnStack(const BYTE* bytes, size_t length) {
    MEMORY_BASIC_INFORMATION region{};
    const BYTE here = 0;
    if (!::VirtualQuery(&here, &region, sizeof(region))) return false;
    const void* const stack = region.AllocationBase;
    // The thread's stack ends at its base; what the same reservation holds beyond it
    // (Wine's system-call stack) is not searched.
    const BYTE* const top = StackBase();
    for (const BYTE* at = static_cast<const BYTE*>(stack);
         at < top && ::VirtualQuery(at, &region, sizeof(region)) && region.AllocationBase == stack;
         at = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize) {
        const BYTE* from = static_cast<const BYTE*>(region.BaseAddress);
        const size_t size = static_cast<size_t>(std::min(from + region.RegionSize, top) - from);
        const bool readable = region.State == MEM_COMMIT && !(region.Protect & (PAGE_GUARD | PAGE_NOACCESS));
        if (readable && Contains(from, size, bytes, length)) return true;
    }
    return false;
}

// True when the bytes occur in a block of any heap of this process, used or freed, or
// anywhere in this thread's committed stack: where the code under test keeps what it
// handles. The needle itself must live in the image (a literal), which is not searched.
// Wine's own system-call stack (beyond the thread's stack) keeps pipe data it moved; it
// is not ours to wipe and is not searched.
inline bool LeftInMemory(const void* needle, size_t length) {
    const BYTE* bytes = static_cast<const BYTE*>(needle);
    if (LeftOnStack(bytes, length)) return true;
    HANDLE heaps[64];
    const DWORD count = ::GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!::HeapLock(heaps[i])) continue;
        bool found = false;
        PROCESS_HEAP_ENTRY entry{};
        while (!found && ::HeapWalk(heaps[i], &entry))
            if (!(entry.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE)))
                found = Contains(entry.lpData, entry.cbData, bytes, length);
        ::HeapUnlock(heaps[i]);
        if (found) return true;
    }
    return false;
}

}  // namespace qvtest
