#include "common/module.h"

#include <atomic>

namespace qv {
namespace {
std::atomic<HMODULE> g_hModule{nullptr};
// One thread at a time holds the loader lock: the one in the entry routine.
std::atomic<DWORD> g_loaderThread{0};
std::atomic<bool> g_exiting{false};
}  // namespace

void SetModuleHandle(HMODULE hModule) noexcept { g_hModule.store(hModule); }

HMODULE ModuleHandle() noexcept {
    if (HMODULE h = g_hModule.load()) return h;
    // The lookup adds no reference, so the caller has none to free.
    HMODULE h = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&g_hModule), &h);
    return h;
}

void EnterLoaderCall() noexcept { g_loaderThread.store(::GetCurrentThreadId()); }
void LeaveLoaderCall() noexcept { g_loaderThread.store(0); }
bool InLoaderCall() noexcept { return g_loaderThread.load() == ::GetCurrentThreadId(); }
void SetProcessExiting() noexcept { g_exiting.store(true); }
bool ProcessExiting() noexcept { return g_exiting.load(); }

}  // namespace qv
