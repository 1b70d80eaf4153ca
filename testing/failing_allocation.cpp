/*
 * Patches one module's allocator imports with functions that can refuse a request and record the
 * blocks still live. Refuse() decides in two ways: an armed thread loses its next allocation, and
 * counting mode numbers the allocations and refuses a chosen one. Other requests go to the
 * original functions saved during patching. In counting mode blocks from the heap-style allocators
 * enter a ledger, and the patched free functions take them out. All this state is global, so
 * constructing a second FailingAllocation disarms the first.
 */
#include "testing/failing_allocation.h"

#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <map>
#include <string>

namespace qvtest {
namespace {

using Malloc = void*(__cdecl*)(size_t);
using Calloc = void*(__cdecl*)(size_t, size_t);
using Realloc = void*(__cdecl*)(void*, size_t);
using Free = void(__cdecl*)(void*);
using HeapAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapFreeFn = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);
using LocalAllocFn = HLOCAL(WINAPI*)(UINT, SIZE_T);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);
using SysAllocStringFn = BSTR(WINAPI*)(const OLECHAR*);
using SysAllocStringLenFn = BSTR(WINAPI*)(const OLECHAR*, UINT);
using CoTaskMemAllocFn = LPVOID(WINAPI*)(SIZE_T);

// Atomic because a thread of the patched module may read a pointer while the constructor stores
// it. The pointers are kept after the patches go, so a call already inside a replacement still
// finds its original.
struct Originals {
    std::atomic<Malloc> malloc{nullptr};
    std::atomic<Calloc> calloc{nullptr};
    std::atomic<Realloc> realloc{nullptr};
    std::atomic<Free> free{nullptr};
    std::atomic<HeapAllocFn> heapAlloc{nullptr};
    std::atomic<HeapFreeFn> heapFree{nullptr};
    std::atomic<LocalAllocFn> localAlloc{nullptr};
    std::atomic<LocalFreeFn> localFree{nullptr};
    std::atomic<SysAllocStringFn> sysAllocString{nullptr};
    std::atomic<SysAllocStringLenFn> sysAllocStringLen{nullptr};
    std::atomic<CoTaskMemAllocFn> coTaskMemAlloc{nullptr};
} g_original;

// Zero means that no thread is armed; Windows does not use 0 as a thread's identifier.
std::atomic<DWORD> g_armedThread{0};
std::atomic<bool> g_failed{false};

// Counting mode. The ledger lives in this executable's heap, which is not patched.
std::atomic<bool> g_counting{false};
std::atomic<long> g_counted{0};
// Numbering starts at 1, so 0 refuses nothing and merely counts.
std::atomic<long> g_failAt{0};
std::atomic<DWORD> g_countedThread{0};  // 0: every thread
std::mutex g_ledgerLock;
struct Allocated {
    const char* allocator;
    size_t size;
    DWORD thread;
};
std::map<const void*, Allocated>& Ledger() {
    static auto* ledger = new std::map<const void*, Allocated>;  // outlives the module's last free
    return *ledger;
}

// True when this allocation is to fail.
bool Refuse() {
    DWORD me = ::GetCurrentThreadId();
    // The exchange clears the arming, so one arming refuses one allocation. The plain comparison
    // comes first because a failed exchange overwrites me, which the thread filter below still
    // needs.
    if (g_armedThread.load() == me && g_armedThread.compare_exchange_strong(me, 0)) {
        g_failed = true;
        return true;
    }
    if (!g_counting) return false;
    const DWORD only = g_countedThread.load();
    if (only && only != me) return false;
    // Refused allocations take a number too. With g_failAt at 3, calls 1 and 2 pass, call 3 is
    // refused and call 4 passes again. Threads left out by the filter do not advance the count.
    const long n = ++g_counted;
    if (n == g_failAt.load()) {
        g_failed = true;
        return true;
    }
    return false;
}

template <class P>
P Noted(P block, const char* allocator, size_t size) {
    // Only blocks obtained while counting are recorded, with the size requested. A failed
    // allocation has no block to record.
    if (block && g_counting) {
        std::lock_guard<std::mutex> lock(g_ledgerLock);
        Ledger()[reinterpret_cast<const void*>(block)] = {allocator, size, ::GetCurrentThreadId()};
    }
    return block;
}

// Does not look at g_counting, so a block freed after counting stopped still leaves the ledger.
// Erasing an address that was never noted has no effect.
void Forget(const void* block) {
    if (!block) return;
    std::lock_guard<std::mutex> lock(g_ledgerLock);
    Ledger().erase(block);
}

void* __cdecl FailingMalloc(size_t size) {
    if (Refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    return Noted(g_original.malloc.load()(size), "malloc", size);
}

void* __cdecl FailingCalloc(size_t count, size_t size) {
    if (Refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    return Noted(g_original.calloc.load()(count, size), "calloc", count * size);
}

void* __cdecl FailingRealloc(void* block, size_t size) {
    if (Refuse()) {
        errno = ENOMEM;
        return nullptr;  // the old block stays the caller's
    }
    void* moved = g_original.realloc.load()(block, size);
    // A null result for a nonzero size means the old block is still valid, so its entry stays. A
    // size of 0 frees the block and may return null: the old entry goes and nothing new is noted.
    if (moved || size == 0) Forget(block);
    return Noted(moved, "realloc", size);
}

void __cdecl NotedFree(void* block) {
    // Forgotten before the real free: afterwards another thread could receive the same address and
    // note it, and a late erase would drop that new entry.
    Forget(block);
    g_original.free.load()(block);
}

LPVOID WINAPI FailingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    if (Refuse()) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Noted(g_original.heapAlloc.load()(heap, flags, size), "HeapAlloc", size);
}

BOOL WINAPI NotedHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
    Forget(block);
    return g_original.heapFree.load()(heap, flags, block);
}

HLOCAL WINAPI FailingLocalAlloc(UINT flags, SIZE_T size) {
    if (Refuse()) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Noted(g_original.localAlloc.load()(flags, size), "LocalAlloc", size);
}

HLOCAL WINAPI NotedLocalFree(HLOCAL block) {
    Forget(block);
    return g_original.localFree.load()(block);
}

// Strings are counted and can be refused but are not entered in the ledger, because their release
// function is not patched and the entries would never leave. The same holds for CoTaskMemAlloc
// below.
BSTR WINAPI FailingSysAllocString(const OLECHAR* text) {
    if (Refuse()) return nullptr;
    return g_original.sysAllocString.load()(text);
}

BSTR WINAPI FailingSysAllocStringLen(const OLECHAR* text, UINT length) {
    if (Refuse()) return nullptr;
    return g_original.sysAllocStringLen.load()(text, length);
}


LPVOID WINAPI FailingCoTaskMemAlloc(SIZE_T size) {
    if (Refuse()) return nullptr;
    return g_original.coTaskMemAlloc.load()(size);
}


// The shared type F makes a replacement whose signature differs from the saved original fail to
// compile. When the import was not patched, the stored original is left as it was.
template <class F>
void Replace(std::vector<std::unique_ptr<ImportPatch>>& patches, HMODULE module, const char* dll, const char* name,
             F replacement, std::atomic<F>& original) {
    patches.push_back(std::make_unique<ImportPatch>(module, dll, name, reinterpret_cast<void*>(replacement)));
    if (patches.back()->applied()) original = reinterpret_cast<F>(patches.back()->original());
}

}  // namespace

FailingAllocation::FailingAllocation(HMODULE module, Allocators allocators) {
    g_armedThread = 0;
    g_failed = false;
    g_counting = false;
    // Room for every patch first: where the module is this executable, growing the list
    // would allocate through a replacement whose original is not yet known.
    m_patches.reserve(16);
    Replace(m_patches, module, "msvcrt.dll", "malloc", &FailingMalloc, g_original.malloc);
    // With malloc alone patched, free goes unseen and counted blocks stay in the ledger; the
    // live-block lists need kEveryAllocator.
    if (allocators != kEveryAllocator) return;
    Replace(m_patches, module, "msvcrt.dll", "calloc", &FailingCalloc, g_original.calloc);
    Replace(m_patches, module, "msvcrt.dll", "realloc", &FailingRealloc, g_original.realloc);
    Replace(m_patches, module, "msvcrt.dll", "free", &NotedFree, g_original.free);
    Replace(m_patches, module, "kernel32.dll", "HeapAlloc", &FailingHeapAlloc, g_original.heapAlloc);
    Replace(m_patches, module, "kernel32.dll", "HeapFree", &NotedHeapFree, g_original.heapFree);
    Replace(m_patches, module, "kernel32.dll", "LocalAlloc", &FailingLocalAlloc, g_original.localAlloc);
    Replace(m_patches, module, "kernel32.dll", "LocalFree", &NotedLocalFree, g_original.localFree);
    Replace(m_patches, module, "oleaut32.dll", "SysAllocString", &FailingSysAllocString, g_original.sysAllocString);
    Replace(m_patches, module, "oleaut32.dll", "SysAllocStringLen", &FailingSysAllocStringLen,
            g_original.sysAllocStringLen);
    Replace(m_patches, module, "ole32.dll", "CoTaskMemAlloc", &FailingCoTaskMemAlloc, g_original.coTaskMemAlloc);
}

FailingAllocation::~FailingAllocation() {
    // Disarmed before the patches go, so calls arriving meanwhile are passed on to the originals.
    g_armedThread = 0;
    g_counting = false;
    m_patches.clear();
}

bool FailingAllocation::applied() const {
    // An empty list would otherwise pass the loop and report success. One import that could not be
    // patched makes the whole result false.
    if (m_patches.empty()) return false;
    for (const auto& patch : m_patches)
        if (!patch->applied()) return false;
    return true;
}

// Replaces an earlier arming, and 0 disarms. Failed() is not cleared here, so it can still be true
// from an earlier refusal.
void FailingAllocation::FailNextOn(DWORD threadId) { g_armedThread = threadId; }

bool FailingAllocation::Failed() { return g_failed; }

void FailingAllocation::CountFrom(long failAt, bool keepLedger, DWORD threadId) {
    // Keeping the ledger carries blocks of an earlier run into this one, so those still unfreed
    // remain listed.
    if (!keepLedger) {
        std::lock_guard<std::mutex> lock(g_ledgerLock);
        Ledger().clear();
    }
    g_failed = false;
    g_counted = 0;
    g_failAt = failAt;
    g_countedThread = threadId;
    // Switched on last, so that an allocation on another thread is not judged by the previous
    // run's count, limit or thread.
    g_counting = true;
}

void FailingAllocation::StopCounting() { g_counting = false; }

long FailingAllocation::Counted() { return g_counted; }

std::vector<const void*> FailingAllocation::LiveBlocks() {
    std::lock_guard<std::mutex> lock(g_ledgerLock);
    std::vector<const void*> blocks;
    // Ordered by address, not by time of allocation.
    for (const auto& entry : Ledger()) blocks.push_back(entry.first);
    return blocks;
}

std::string FailingAllocation::LiveBlockText(size_t most) {
    std::lock_guard<std::mutex> lock(g_ledgerLock);
    std::string text;
    for (const auto& entry : Ledger()) {
        // Tested before it is decremented: with most at 2 and five live blocks, two are described,
        // and with 0 none. An entry reads like "malloc of 24 bytes on thread 512; ".
        if (most-- == 0) break;
        text += std::string(entry.second.allocator) + " of " + std::to_string(entry.second.size) + " bytes on thread " +
                std::to_string(entry.second.thread) + "; ";
    }
    return text;
}

}  // namespace qvtest
