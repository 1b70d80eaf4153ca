// The memory of this process searched for leftovers of a secret: every heap block, used
// or freed, and the calling thread's stack.
#pragma once
#include <windows.h>

#include <malloc.h>

#include <cstddef>
#include <cstring>
#include <functional>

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

// True when the bytes occur in a block of any heap of this process, used or freed, or
// anywhere in this thread's stack: where the code under test keeps what it handles.
// The needle itself must live in the image (a literal), which is not searched. Wine's
// own system-call stack (beyond the thread's stack) keeps pipe data it moved; it is not
// ours to wipe and is not searched.
inline bool LeftInMemory(const void* needle, size_t length) {
    const BYTE* bytes = static_cast<const BYTE*>(needle);
    // The committed part of this thread's stack: from the page holding a local upwards to
    // the region's end.
    MEMORY_BASIC_INFORMATION stack{};
    const BYTE here = 0;
    ::VirtualQuery(&here, &stack, sizeof(stack));
    const BYTE* stackLow = static_cast<const BYTE*>(stack.BaseAddress);
    if (Contains(stackLow, stack.RegionSize, bytes, length)) return true;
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

// Runs work 32 KB below the caller's frame, so that a search that follows (whose own
// frames lie right below the caller's) does not overwrite what the work left.
__attribute__((noinline)) inline void RunDeep(const std::function<void()>& work) {
    // A size the compiler cannot know, so the block is not shrunk away.
    volatile size_t size = 32 * 1024;
    auto* pad = static_cast<volatile BYTE*>(_alloca(size));
    pad[0] = 0;
    pad[size - 1] = pad[0];
    work();
    pad[1] = pad[0];  // not a tail call: the work runs below the pad
}

}  // namespace qvtest
