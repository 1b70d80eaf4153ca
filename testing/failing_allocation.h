// Makes allocations of a loaded module fail, to drive its out-of-memory paths. The
// module's import of the C runtime's malloc is replaced (with the static C++ runtime,
// operator new and so every string and container of the module allocates through it);
// once armed for a thread, the next allocation on that thread returns null.
//
// With kEveryAllocator the module's other allocators are replaced too (calloc, realloc,
// HeapAlloc, LocalAlloc, SysAllocString(Len), CoTaskMemAlloc): CountFrom counts every
// allocation the module makes from then on, on any thread, and fails the n-th. It keeps a
// ledger of the heap blocks (C runtime, HeapAlloc, LocalAlloc) handed out and not freed
// by the module since; strings and task memory are left out, as other modules free them
// (the automation runtime's own clears, a COM server). The ledger allocates from this
// executable's heap: count another module (the DLL), not this executable.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/import_patch.h"

namespace qvtest {

class FailingAllocation {
public:
    enum Allocators { kMalloc, kEveryAllocator };
    explicit FailingAllocation(HMODULE module, Allocators allocators = kMalloc);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    // Every replacement is in place.
    bool applied() const;
    // The next allocation of the module on that thread fails; callable from any thread.
    static void FailNextOn(DWORD threadId);
    // True once an armed allocation has failed.
    static bool Failed();

    // From now on count the module's allocations on every thread (or on threadId alone);
    // the failAt-th (1-based) returns null, 0: none fails. Forgets the ledger unless told
    // to keep it.
    static void CountFrom(long failAt = 0, bool keepLedger = false, DWORD threadId = 0);
    // Stops counting; the ledger stays as it is.
    static void StopCounting();
    static long Counted();
    // Blocks allocated while counting and not freed since, by any of the module's frees.
    static std::vector<const void*> LiveBlocks();
    // The first of them: allocator, size and thread.
    static std::string LiveBlockText(size_t most = 4);

private:
    std::vector<std::unique_ptr<ImportPatch>> m_patches;
};

}  // namespace qvtest
