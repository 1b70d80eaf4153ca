#include "common/wow64.h"

#include <atomic>

namespace qv {
namespace {

// A race computes the same answer twice; no lock needed.
std::atomic<int> g_wow64{-1};

TickCount64Fn ResolveTickCount() noexcept {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto fn = kernel ? reinterpret_cast<TickCount64Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "GetTickCount64")))
                     : nullptr;
    return fn ? fn : reinterpret_cast<TickCount64Fn>(&TickCountFallback);
}

}  // namespace

ULONGLONG WINAPI TickCountFallback() noexcept { return ::GetTickCount(); }

// Resolved during static initialisation; a caller before that gets the fallback.
TickCount64Fn g_pfnTickCount64 = ResolveTickCount();

bool RunsUnderWow64() noexcept {
    int known = g_wow64.load(std::memory_order_relaxed);
    if (known >= 0) return known != 0;
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto fn = kernel ? reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process"))) : nullptr;
    BOOL wow64 = FALSE;
    if (fn && !fn(::GetCurrentProcess(), &wow64)) wow64 = FALSE;
    g_wow64.store(wow64 ? 1 : 0, std::memory_order_relaxed);
    return wow64 != FALSE;
}


}  // namespace qv
