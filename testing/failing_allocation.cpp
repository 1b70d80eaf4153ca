#include "testing/failing_allocation.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace qvtest {
namespace {

using Malloc = void*(__cdecl*)(size_t);
std::atomic<Malloc> g_original{nullptr};
std::atomic<DWORD> g_armedThread{0};
std::atomic<bool> g_failed{false};

void* __cdecl FailingMalloc(size_t size) {
    DWORD me = ::GetCurrentThreadId();
    if (g_armedThread.load() == me && g_armedThread.compare_exchange_strong(me, 0)) {
        g_failed = true;
        errno = ENOMEM;
        return nullptr;
    }
    return g_original.load()(size);
}

}  // namespace

FailingAllocation::FailingAllocation(HMODULE module) {
    g_armedThread = 0;
    g_failed = false;
    m_patch = std::make_unique<ImportPatch>(module, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&FailingMalloc));
    if (m_patch->applied()) g_original = reinterpret_cast<Malloc>(m_patch->original());
}

FailingAllocation::~FailingAllocation() {
    g_armedThread = 0;
    m_patch.reset();
}

void FailingAllocation::FailNextOn(DWORD threadId) { g_armedThread = threadId; }

bool FailingAllocation::Failed() { return g_failed; }

}  // namespace qvtest
