#include "common/wow64.h"

namespace qv {
namespace {

TickCount64Fn ResolveTickCount() noexcept {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto fn = kernel ? reinterpret_cast<TickCount64Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "GetTickCount64")))
                     : nullptr;
    return fn ? fn : reinterpret_cast<TickCount64Fn>(&TickCountFallback);
}

IsWow64ProcessFn LookUpIsWow64Process() noexcept {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process")))
                  : nullptr;
}

// Constant-initialised: usable from any static constructor.
CWow64Probe g_wow64(&LookUpIsWow64Process);

}  // namespace

ULONGLONG WINAPI TickCountFallback() noexcept { return ::GetTickCount(); }

// Resolved during static initialisation; a caller before that gets the fallback.
TickCount64Fn g_pfnTickCount64 = ResolveTickCount();

bool CWow64Probe::RunsUnderWow64() noexcept {
    const int known = m_known.load(std::memory_order_relaxed);
    if (known >= 0) return known != 0;
    const IsWow64ProcessFn fn = m_lookup();
    if (!fn) return false;  // not kept: a later call may find it
    BOOL wow64 = FALSE;
    if (!fn(::GetCurrentProcess(), &wow64)) wow64 = FALSE;
    m_known.store(wow64 ? 1 : 0, std::memory_order_relaxed);
    return wow64 != FALSE;
}

bool RunsUnderWow64() noexcept { return g_wow64.RunsUnderWow64(); }

}  // namespace qv
