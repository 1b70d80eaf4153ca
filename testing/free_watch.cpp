/*
 * Points the test executable's own LocalFree or HeapFree import at a wrapper that looks at a block
 * just before the real routine releases it. The wrapper compares the pointer with the watched one,
 * notes in shared variables whether it arrived and was all zero, calls the saved original and then
 * overwrites the last error. That state is global because the replacements are plain functions
 * with no object to reach.
 */
#include "testing/free_watch.h"

#include <algorithm>
#include <atomic>

namespace qvtest {
namespace {

std::atomic<const void*> g_target{nullptr};
std::atomic<bool> g_seen{false};
std::atomic<bool> g_zeroed{false};
void* g_original = nullptr;

void Inspect(const void* block, SIZE_T size) {
    if (!block || block != g_target.load()) return;
    const BYTE* bytes = static_cast<const BYTE*>(block);
    // A size of 0 or -1 (HeapSize's failure value) counts as not zeroed, as no byte could be
    // checked.
    const bool zeroed = size != 0 && size != static_cast<SIZE_T>(-1) &&
                        std::all_of(bytes, bytes + size, [](BYTE b) { return b == 0; });
    g_zeroed = zeroed;
    g_seen = true;
}

HLOCAL WINAPI WatchedLocalFree(HLOCAL p) {
    Inspect(p, p ? ::LocalSize(p) : 0);
    const HLOCAL result = reinterpret_cast<HLOCAL(WINAPI*)(HLOCAL)>(g_original)(p);
    ::SetLastError(FreeWatch::kClobbered);
    return result;
}

BOOL WINAPI WatchedHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
    Inspect(p, p ? ::HeapSize(heap, 0, p) : 0);
    const BOOL result = reinterpret_cast<BOOL(WINAPI*)(HANDLE, DWORD, LPVOID)>(g_original)(heap, flags, p);
    ::SetLastError(FreeWatch::kClobbered);
    return result;
}

}  // namespace

FreeWatch::FreeWatch(Routine routine) {
    Watch(nullptr);
    const bool local = routine == kLocalFree;
    m_patch = std::make_unique<ImportPatch>(
        ::GetModuleHandleW(nullptr), "kernel32.dll", local ? "LocalFree" : "HeapFree",
        local ? reinterpret_cast<void*>(&WatchedLocalFree) : reinterpret_cast<void*>(&WatchedHeapFree));
    g_original = m_patch->original();
}

FreeWatch::~FreeWatch() {
    // The import is restored first, so later frees go straight to the real routine.
    m_patch.reset();
    Watch(nullptr);
}

void FreeWatch::Watch(const void* block) {
    g_seen = false;
    g_zeroed = false;
    g_target = block;
}

bool FreeWatch::Seen() const { return g_seen; }
bool FreeWatch::Zeroed() const { return g_zeroed; }

}  // namespace qvtest
