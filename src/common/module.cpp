/*
 * Holds the module handle in an atomic; while none is stored, each query looks it up afresh.
 */
#include "common/module.h"

#include <atomic>

namespace qv {
namespace {
std::atomic<HMODULE> g_hModule{nullptr};
}

void SetModuleHandle(HMODULE hModule) noexcept { g_hModule.store(hModule); }

HMODULE ModuleHandle() noexcept {
    if (HMODULE h = g_hModule.load()) return h;
    // The lookup adds no reference, so the caller has none to free.
    HMODULE h = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&g_hModule), &h);
    return h;
}

}  // namespace qv
