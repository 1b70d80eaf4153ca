/*
 * Searches blocks for secrets at the moment a module frees them. The constructor sets up shared
 * state and patches the chosen imports of that module; each replacement finds the block's size,
 * passes it to Inspect and then calls the real routine. Inspect counts the block, keeps a copy if
 * asked and looks for the needles, and the accessors read the results. The state is global because
 * the replacements carry no object, so one search can be active at a time, and its findings and
 * copies are dropped when it ends.
 */
#include "testing/released_blocks.h"

#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "testing/memory_search.h"

namespace qvtest {
namespace {

// A copy is enough to search; a block larger than this holds no secret of a test.
constexpr size_t kMaxCopied = 1 << 20;
// Findings described in full; the rest are counted.
constexpr long kDescribed = 5;

// One freed block as it was just before its release, cut to kMaxCopied bytes. The routine points
// to a string literal, so it needs no owner.
struct Copy {
    const char* routine;
    std::string bytes;
};

std::atomic<long> g_inspected{0};
std::atomic<long> g_unwiped{0};
std::atomic<bool> g_searching{false};
// Set before the patches go in and cleared after they are out: read without the lock.
const std::vector<ReleasedBlockSearch::Needle>* g_needles = nullptr;
bool g_keepCopies = false;
// Base of the patched module's image, subtracted from return addresses to give the offsets in the
// findings.
HMODULE g_module = nullptr;
std::mutex g_lock;
std::vector<std::string> g_findings;
std::vector<Copy> g_copies;

// The real routines, filled in by the constructor; the replacements forward to them. A slot stays
// null until its option is first chosen.
void* g_free = nullptr;
void* g_heapFree = nullptr;
void* g_localFree = nullptr;
void* g_coTaskMemFree = nullptr;
void* g_sysFreeString = nullptr;
void* g_safeArrayDestroy = nullptr;
void* g_variantClear = nullptr;
void* g_malloc = nullptr;
void* g_realloc = nullptr;
void* g_heapAlloc = nullptr;
void* g_localAlloc = nullptr;
void* g_coTaskMemAlloc = nullptr;

using MsizeFn = size_t(__cdecl*)(void*);
// Looked up in msvcrt.dll itself, because the size must come from the same runtime that allocated
// the block. The result is kept after the first call.
MsizeFn Msize() {
    static const auto msize =
        reinterpret_cast<MsizeFn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"msvcrt.dll"), "_msize")));
    return msize;
}

// Must run before the real free, while the block is still readable. Sizes of 0 and -1, the latter
// HeapSize's failure value, are dropped without being counted.
void Inspect(const void* block, SIZE_T size, const char* routine, void* caller) {
    if (!block || size == 0 || size == static_cast<SIZE_T>(-1) || !g_searching) return;
    ++g_inspected;
    if (g_keepCopies) {
        Copy copy{routine, std::string(static_cast<const char*>(block), std::min<SIZE_T>(size, kMaxCopied))};
        const std::lock_guard<std::mutex> lock(g_lock);
        g_copies.push_back(std::move(copy));
    }
    if (!g_needles) return;
    const ReleasedBlockSearch::Needle* found = nullptr;
    for (const auto& needle : *g_needles) {
        if (Contains(block, size, reinterpret_cast<const BYTE*>(needle.bytes.data()), needle.bytes.size())) {
            found = &needle;
            // One match is enough: a block that holds two needles counts once and is described by
            // the first in the list.
            break;
        }
    }
    // The count goes up only when a needle was found. With 7 such blocks, unwiped() gives 7 while
    // findings() describes the first 5.
    if (!found || ++g_unwiped > kDescribed) return;
    char text[240];
    // The caller as an offset into the module's image, for a look in its map.
    std::snprintf(text, sizeof(text), "%s freed %lu bytes holding %s, called from image offset 0x%lx", routine,
                  static_cast<unsigned long>(size), found->what.c_str(),
                  static_cast<unsigned long>(static_cast<BYTE*>(caller) - reinterpret_cast<BYTE*>(g_module)));
    const std::lock_guard<std::mutex> lock(g_lock);
    g_findings.emplace_back(text);
}

void InspectVariant(const VARIANT* v, const char* routine, void* caller, int depth);

// The data of an array, and of the arrays its VARIANT elements hold.
void InspectArray(const SAFEARRAY* psa, const char* routine, void* caller, int depth) {
    // The depth limit ends the descent into arrays nested inside VARIANT elements.
    if (!psa || !psa->pvData || depth > 8) return;
    ULONG count = 1;
    // The dimensions multiply: 2 by 3 elements give 6. An empty dimension makes the count 0, and
    // Inspect then ignores the block.
    for (USHORT d = 0; d < psa->cDims; ++d) count *= psa->rgsabound[d].cElements;
    VARTYPE vt = VT_EMPTY;
    ::SafeArrayGetVartype(const_cast<SAFEARRAY*>(psa), &vt);
    // VARIANT elements own further arrays that are freed along with this one, so each is followed
    // instead of searching the element table itself.
    if (vt == VT_VARIANT) {
        for (ULONG i = 0; i < count; ++i)
            InspectVariant(static_cast<const VARIANT*>(psa->pvData) + i, routine, caller, depth + 1);
        return;
    }
    Inspect(psa->pvData, static_cast<SIZE_T>(count) * psa->cbElements, routine, caller);
}

void InspectVariant(const VARIANT* v, const char* routine, void* caller, int depth) {
    // Only arrays are followed. One held by reference belongs to someone else and is not freed
    // with the VARIANT.
    if (v && (v->vt & VT_ARRAY) && !(v->vt & VT_BYREF)) InspectArray(v->parray, routine, caller, depth);
}

void __cdecl InspectedFree(void* p) {
    // The return address is taken here, in the replacement itself, since this frame returns
    // straight into the module's calling code; inside Inspect it would name this function.
    if (p && Msize()) Inspect(p, Msize()(p), "free", __builtin_return_address(0));
    reinterpret_cast<void(__cdecl*)(void*)>(g_free)(p);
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
    IMalloc* allocator = nullptr;
    // The COM allocator knows the size of its blocks. CoGetMalloc hands out a reference, which is
    // released after the look.
    if (p && SUCCEEDED(::CoGetMalloc(1, &allocator)) && allocator) {
        Inspect(p, allocator->GetSize(p), "CoTaskMemFree", __builtin_return_address(0));
        allocator->Release();
    }
    reinterpret_cast<void(WINAPI*)(LPVOID)>(g_coTaskMemFree)(p);
}

void WINAPI InspectedSysFreeString(BSTR p) {
    // The byte length comes from the string's prefix and leaves out the terminating NUL.
    if (p) Inspect(p, ::SysStringByteLen(p), "SysFreeString", __builtin_return_address(0));
    reinterpret_cast<void(WINAPI*)(BSTR)>(g_sysFreeString)(p);
}

HRESULT WINAPI InspectedSafeArrayDestroy(SAFEARRAY* psa) {
    InspectArray(psa, "SafeArrayDestroy", __builtin_return_address(0), 0);
    return reinterpret_cast<HRESULT(WINAPI*)(SAFEARRAY*)>(g_safeArrayDestroy)(psa);
}

HRESULT WINAPI InspectedVariantClear(VARIANTARG* v) {
    InspectVariant(v, "VariantClear", __builtin_return_address(0), 0);
    return reinterpret_cast<HRESULT(WINAPI*)(VARIANTARG*)>(g_variantClear)(v);
}

// Clears new memory so that a needle seen at the free was written during this block's own use, not
// left there by an earlier owner.
void* __cdecl ZeroedMalloc(size_t size) {
    void* p = reinterpret_cast<void*(__cdecl*)(size_t)>(g_malloc)(size);
    if (p) std::memset(p, 0, size);
    return p;
}

void* __cdecl ZeroedRealloc(void* old, size_t size) {
    const size_t before = old && Msize() ? Msize()(old) : 0;
    void* p = reinterpret_cast<void*(__cdecl*)(void*, size_t)>(g_realloc)(old, size);
    // Only the grown part is new. From 16 to 40 bytes, bytes 16 to 39 are cleared and the first 16
    // keep their content; a shrinking block is left alone.
    if (p && size > before) std::memset(static_cast<BYTE*>(p) + before, 0, size - before);
    return p;
}

LPVOID WINAPI ZeroedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    return reinterpret_cast<LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T)>(g_heapAlloc)(heap, flags | HEAP_ZERO_MEMORY, size);
}

HLOCAL WINAPI ZeroedLocalAlloc(UINT flags, SIZE_T size) {
    return reinterpret_cast<HLOCAL(WINAPI*)(UINT, SIZE_T)>(g_localAlloc)(flags | LMEM_ZEROINIT, size);
}

LPVOID WINAPI ZeroedCoTaskMemAlloc(SIZE_T size) {
    void* p = reinterpret_cast<LPVOID(WINAPI*)(SIZE_T)>(g_coTaskMemAlloc)(size);
    if (p) std::memset(p, 0, size);
    return p;
}

}  // namespace

ReleasedBlockSearch::ReleasedBlockSearch(HMODULE module, unsigned options, std::vector<Needle> needles) {
    g_inspected = 0;
    g_unwiped = 0;
    g_module = module;
    g_keepCopies = (options & kKeepCopies) != 0;
    // An empty needle has nothing to find. If none remain, g_needles stays null and Inspect only
    // counts and copies.
    needles.erase(std::remove_if(needles.begin(), needles.end(), [](const Needle& n) { return n.bytes.empty(); }),
                  needles.end());
    g_needles = needles.empty() ? nullptr : new std::vector<Needle>(std::move(needles));
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        g_findings.clear();
        g_copies.clear();
    }
    struct Routine {
        unsigned option;
        const char* dll;
        const char* name;
        void* replacement;
        void** original;
    };
    // Each free routine has its own option, while kZeroAllocations selects all the allocation rows
    // together.
    const Routine routines[] = {
        {kFree, "msvcrt.dll", "free", reinterpret_cast<void*>(&InspectedFree), &g_free},
        {kHeapFree, "KERNEL32.dll", "HeapFree", reinterpret_cast<void*>(&InspectedHeapFree), &g_heapFree},
        {kLocalFree, "KERNEL32.dll", "LocalFree", reinterpret_cast<void*>(&InspectedLocalFree), &g_localFree},
        {kCoTaskMemFree, "ole32.dll", "CoTaskMemFree", reinterpret_cast<void*>(&InspectedCoTaskMemFree),
         &g_coTaskMemFree},
        {kSysFreeString, "OLEAUT32.dll", "SysFreeString", reinterpret_cast<void*>(&InspectedSysFreeString),
         &g_sysFreeString},
        {kSafeArrayDestroy, "OLEAUT32.dll", "SafeArrayDestroy", reinterpret_cast<void*>(&InspectedSafeArrayDestroy),
         &g_safeArrayDestroy},
        {kVariantClear, "OLEAUT32.dll", "VariantClear", reinterpret_cast<void*>(&InspectedVariantClear),
         &g_variantClear},
        {kZeroAllocations, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&ZeroedMalloc), &g_malloc},
        {kZeroAllocations, "msvcrt.dll", "realloc", reinterpret_cast<void*>(&ZeroedRealloc), &g_realloc},
        {kZeroAllocations, "KERNEL32.dll", "HeapAlloc", reinterpret_cast<void*>(&ZeroedHeapAlloc), &g_heapAlloc},
        {kZeroAllocations, "KERNEL32.dll", "LocalAlloc", reinterpret_cast<void*>(&ZeroedLocalAlloc), &g_localAlloc},
        {kZeroAllocations, "ole32.dll", "CoTaskMemAlloc", reinterpret_cast<void*>(&ZeroedCoTaskMemAlloc),
         &g_coTaskMemAlloc},
    };
    g_searching = true;
    for (const Routine& r : routines) {
        if (!(options & r.option)) continue;
        // The original is known before the first call can reach the replacement.
        *r.original = reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA(r.dll), r.name));
        m_patches.push_back(std::make_unique<ImportPatch>(module, r.dll, r.name, r.replacement));
        // The address the import really held takes precedence over the one looked up by name, so
        // calls go on to where they went before.
        if (m_patches.back()->applied()) *r.original = m_patches.back()->original();
    }
}

ReleasedBlockSearch::~ReleasedBlockSearch() {
    m_patches.clear();
    g_searching = false;
    delete g_needles;
    g_needles = nullptr;
    const std::lock_guard<std::mutex> lock(g_lock);
    g_findings.clear();
    g_copies.clear();
}

bool ReleasedBlockSearch::applied() const {
    // False when no routine was chosen, and also when the module lacks even one of the chosen
    // imports.
    return !m_patches.empty() && std::all_of(m_patches.begin(), m_patches.end(), [](const auto& p) { return p->applied(); });
}

long ReleasedBlockSearch::inspected() const { return g_inspected; }
long ReleasedBlockSearch::unwiped() const { return g_unwiped; }

std::vector<std::string> ReleasedBlockSearch::findings() const {
    const std::lock_guard<std::mutex> lock(g_lock);
    return g_findings;
}

// Lists the kept copies that contain at least one of the runs, as in "free (32 bytes), HeapFree
// (64 bytes)". A copy appears once however many runs it holds. The text is empty when nothing
// matches or when kKeepCopies was not set.
std::string ReleasedBlockSearch::Holding(const std::vector<std::string>& runs) const {
    const std::lock_guard<std::mutex> lock(g_lock);
    std::string found;
    for (const Copy& copy : g_copies) {
        const bool holds = std::any_of(runs.begin(), runs.end(), [&](const std::string& run) {
            // Runs under 8 bytes are ignored, as they could turn up in unrelated data by chance.
            return run.size() >= 8 && copy.bytes.find(run) != std::string::npos;
        });
        if (holds)
            found += std::string(found.empty() ? "" : ", ") + copy.routine + " (" + std::to_string(copy.bytes.size()) +
                     " bytes)";
    }
    return found;
}

// Takes 16 bytes from the start, middle and end, so a secret that was only partly overwritten can
// still be recognised. For 40 bytes the runs start at 0, 12 and 24; for 20 bytes they overlap, at
// 0, 2 and 4. A secret of up to 16 bytes is returned whole, so Holding passes over one shorter
// than 8.
std::vector<std::string> SecretRuns(const std::string& secret) {
    constexpr size_t kRun = 16;
    if (secret.size() <= kRun) return {secret};
    return {secret.substr(0, kRun), secret.substr((secret.size() - kRun) / 2, kRun), secret.substr(secret.size() - kRun)};
}

}  // namespace qvtest
