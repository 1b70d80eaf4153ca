/*
 * Swaps a module's imported release and allocation routines for replacements that search or zero
 * memory and then use the real routine. A release replacement measures the block and passes it to
 * Inspect while it is still readable, then forwards the call. An allocation replacement clears
 * what it hands out. The replacements must keep the platform's signatures and so carry no object
 * pointer, which is why the originals, counters and findings are globals shared by one search at a
 * time. The constructor prepares that state before patching, and the destructor takes the patches
 * out before dropping the list.
 */
#include "tests/reliability/released_blocks.h"

#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <mutex>

#include "testing/memory_search.h"
#include "tests/reliability/backends.h"
#include "tests/reliability/load.h"

namespace qvrel {
namespace {

// Atomic because the module may free blocks on several threads at once, and counting takes no
// lock.
std::atomic<long> g_inspected{0};
std::atomic<long> g_unwiped{0};
std::mutex g_findingsLock;
// Null while no search lives; read and changed only under g_findingsLock.
std::vector<std::string>* g_findings = nullptr;

// The needles live in the image, never in a block.
const BYTE* const kTypedWide = reinterpret_cast<const BYTE*>(kTypedPassword);
// Leaves out the terminating null, so the password is also found in the middle of longer text: 8
// characters take 18 bytes with the terminator and are searched for as 16.
constexpr size_t kTypedWideSize = sizeof(kTypedPassword) - sizeof(wchar_t);

// Base address from which Inspect works out the caller's offset.
HMODULE g_module = nullptr;
// The routines that the replacements forward to, set by the constructor through its table.
void* g_free = nullptr;
void* g_malloc = nullptr;
void* g_realloc = nullptr;
void* g_heapAlloc = nullptr;
void* g_localAlloc = nullptr;
void* g_coTaskMemAlloc = nullptr;
void* g_heapFree = nullptr;
void* g_localFree = nullptr;
void* g_coTaskMemFree = nullptr;
void* g_sysFreeString = nullptr;

using MsizeFn = size_t(__cdecl*)(void*);
MsizeFn Msize() {
    // Looked up once, on the first call. The result may be null, so callers test it before use.
    static const auto msize =
        reinterpret_cast<MsizeFn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"msvcrt.dll"), "_msize")));
    return msize;
}

// Has to run before the block is released. The caller is a return address inside the module:
// 0x10001234 in a module loaded at 0x10000000 is reported as offset 0x1234.
void Inspect(const void* block, SIZE_T size, const char* routine, void* caller) {
    // HeapSize reports failure as -1 and LocalSize as 0; neither is a length that can be searched.
    if (!block || size == 0 || size == static_cast<SIZE_T>(-1)) return;
    ++g_inspected;
    // The first match decides the description, so a block holding several needles still counts
    // once.
    const char* what = nullptr;
    if (qvtest::Contains(block, size, reinterpret_cast<const BYTE*>(kSecretTag), sizeof(kSecretTag) - 1))
        what = "a test secret";
    else if (qvtest::Contains(block, size, kTypedWide, kTypedWideSize))
        what = "the typed password (UTF-16)";
    else if (qvtest::Contains(block, size, reinterpret_cast<const BYTE*>(kTypedPasswordUtf8),
                              sizeof(kTypedPasswordUtf8) - 1))
        what = "the typed password";
    if (!what) return;
    // The count goes on past five, but only the first five are described. The atomic increment
    // gives each thread its own number, so no more than five get through.
    if (++g_unwiped > 5) return;
    char text[200];
    // The caller as an offset into the module's image, for a look in its map.
    std::snprintf(text, sizeof(text), "%s freed %lu bytes holding %s, called from image offset 0x%lx", routine,
                  static_cast<unsigned long>(size), what,
                  static_cast<unsigned long>(static_cast<BYTE*>(caller) - reinterpret_cast<BYTE*>(g_module)));
    const std::lock_guard<std::mutex> lock(g_findingsLock);
    // The list may already be gone if a call was still under way when the search ended.
    if (g_findings) g_findings->push_back(text);
}

void __cdecl InspectedFree(void* p) {
    // The return address is taken here because inside Inspect it could point into this replacement
    // instead of the module's code.
    if (p && Msize()) Inspect(p, Msize()(p), "free", __builtin_return_address(0));
    reinterpret_cast<void(__cdecl*)(void*)>(g_free)(p);
}

// The module's allocations arrive zeroed: the heap is shared with the test, whose own
// freed copies of the secrets would otherwise show through in the part of a reused block
// the component never writes.
void* __cdecl ZeroedMalloc(size_t size) {
    void* p = reinterpret_cast<void*(__cdecl*)(size_t)>(g_malloc)(size);
    if (p) std::memset(p, 0, size);
    return p;
}

void* __cdecl ZeroedRealloc(void* old, size_t size) {
    // The old size must be read before the call, since realloc may release the old block. Growing
    // 16 bytes to 40 clears bytes 16 to 39, shrinking clears nothing, and a null old block counts
    // as 0 bytes, so all of the new one is cleared.
    const size_t before = old && Msize() ? Msize()(old) : 0;
    void* p = reinterpret_cast<void*(__cdecl*)(void*, size_t)>(g_realloc)(old, size);
    if (p && size > before) std::memset(static_cast<BYTE*>(p) + before, 0, size - before);
    return p;
}

LPVOID WINAPI ZeroedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    // The heap does the clearing itself; the caller's other flags are kept.
    return reinterpret_cast<LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T)>(g_heapAlloc)(heap, flags | HEAP_ZERO_MEMORY, size);
}

HLOCAL WINAPI ZeroedLocalAlloc(UINT flags, SIZE_T size) {
    return reinterpret_cast<HLOCAL(WINAPI*)(UINT, SIZE_T)>(g_localAlloc)(flags | LMEM_ZEROINIT, size);
}

LPVOID WINAPI ZeroedCoTaskMemAlloc(SIZE_T size) {
    void* p = reinterpret_cast<LPVOID(WINAPI*)(SIZE_T)>(g_coTaskMemAlloc)(size);
    // CoTaskMemAlloc has no flag for zeroed memory, so the block is cleared by hand.
    if (p) std::memset(p, 0, size);
    return p;
}

BOOL WINAPI InspectedHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
    if (p) Inspect(p, ::HeapSize(heap, 0, p), "HeapFree", __builtin_return_address(0));
    return reinterpret_cast<BOOL(WINAPI*)(HANDLE, DWORD, LPVOID)>(g_heapFree)(heap, flags, p);
}

HLOCAL WINAPI InspectedLocalFree(HLOCAL p) {
    if (p) Inspect(p, ::LocalSize(p), "LocalFree", __builtin_return_address(0));
    return reinterpret_cast<HLOCAL(WINAPI*)(HLOCAL)>(g_localFree)(p);
}

void WINAPI InspectedCoTaskMemFree(LPVOID p) {
    // The task allocator is asked for the size, and the reference CoGetMalloc gives must be
    // released. Without an allocator the block goes unsearched but is still freed.
    IMalloc* allocator = nullptr;
    if (p && SUCCEEDED(::CoGetMalloc(1, &allocator)) && allocator) {
        Inspect(p, allocator->GetSize(p), "CoTaskMemFree", __builtin_return_address(0));
        allocator->Release();
    }
    reinterpret_cast<void(WINAPI*)(LPVOID)>(g_coTaskMemFree)(p);
}

void WINAPI InspectedSysFreeString(BSTR p) {
    // The byte length comes from the string's own prefix, so embedded nulls do not cut the search
    // short.
    if (p) Inspect(p, ::SysStringByteLen(p), "SysFreeString", __builtin_return_address(0));
    reinterpret_cast<void(WINAPI*)(BSTR)>(g_sysFreeString)(p);
}

}  // namespace

ReleasedBlockSearch::ReleasedBlockSearch(HMODULE module) {
    // Reset before the first patch goes in, because calls from other threads can arrive from then
    // on.
    g_inspected = 0;
    g_unwiped = 0;
    g_module = module;
    {
        const std::lock_guard<std::mutex> lock(g_findingsLock);
        g_findings = new std::vector<std::string>();
    }
    struct Routine {
        const char* dll;
        const char* name;
        void* replacement;
        // Points at the global that the matching replacement forwards to.
        void** original;
    };
    const Routine routines[] = {
        {"msvcrt.dll", "free", reinterpret_cast<void*>(&InspectedFree), &g_free},
        {"KERNEL32.dll", "HeapFree", reinterpret_cast<void*>(&InspectedHeapFree), &g_heapFree},
        {"KERNEL32.dll", "LocalFree", reinterpret_cast<void*>(&InspectedLocalFree), &g_localFree},
        {"ole32.dll", "CoTaskMemFree", reinterpret_cast<void*>(&InspectedCoTaskMemFree), &g_coTaskMemFree},
        {"OLEAUT32.dll", "SysFreeString", reinterpret_cast<void*>(&InspectedSysFreeString), &g_sysFreeString},
        {"msvcrt.dll", "malloc", reinterpret_cast<void*>(&ZeroedMalloc), &g_malloc},
        {"msvcrt.dll", "realloc", reinterpret_cast<void*>(&ZeroedRealloc), &g_realloc},
        {"KERNEL32.dll", "HeapAlloc", reinterpret_cast<void*>(&ZeroedHeapAlloc), &g_heapAlloc},
        {"KERNEL32.dll", "LocalAlloc", reinterpret_cast<void*>(&ZeroedLocalAlloc), &g_localAlloc},
        {"ole32.dll", "CoTaskMemAlloc", reinterpret_cast<void*>(&ZeroedCoTaskMemAlloc), &g_coTaskMemAlloc},
    };
    for (const Routine& r : routines) {
        // The original is known before the first call can reach the replacement.
        *r.original = reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA(r.dll), r.name));
        m_patches.push_back(std::make_unique<qvtest::ImportPatch>(module, r.dll, r.name, r.replacement));
        // Whatever the import held is preferred to the exported address, so an earlier patch of
        // the same slot stays in the chain.
        if (m_patches.back()->applied()) *r.original = m_patches.back()->original();
    }
}

ReleasedBlockSearch::~ReleasedBlockSearch() {
    // Members are destroyed only after this body, so without the explicit clear the replacements
    // would still be in place while the list is deleted. The saved originals stay set, so a call
    // already inside a replacement can still forward.
    m_patches.clear();
    const std::lock_guard<std::mutex> lock(g_findingsLock);
    delete g_findings;
    g_findings = nullptr;
}

bool ReleasedBlockSearch::applied() const {
    // One import that could not be patched makes the whole search count as not applied.
    for (const auto& p : m_patches)
        if (!p->applied()) return false;
    return !m_patches.empty();
}

long ReleasedBlockSearch::inspected() const { return g_inspected; }
long ReleasedBlockSearch::unwiped() const { return g_unwiped; }

std::vector<std::string> ReleasedBlockSearch::findings() const {
    // Returns a copy made under the lock, so the caller can walk it while other threads add
    // findings.
    const std::lock_guard<std::mutex> lock(g_findingsLock);
    return g_findings ? *g_findings : std::vector<std::string>();
}

}  // namespace qvrel
