// Makes one allocation of a loaded module fail, to drive its out-of-memory paths. The
// module's import of the C runtime's malloc is replaced (with the static C++ runtime,
// operator new and so every string and container of the module allocates through it);
// once armed for a thread, the next allocation on that thread returns null.
#pragma once
#include <windows.h>

#include <memory>

#include "testing/import_patch.h"

namespace qvtest {

class FailingAllocation {
public:
    explicit FailingAllocation(HMODULE module);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    bool applied() const { return m_patch && m_patch->applied(); }
    // The next allocation of the module on that thread fails; callable from any thread.
    static void FailNextOn(DWORD threadId);
    // True once an armed allocation has failed.
    static bool Failed();

private:
    std::unique_ptr<ImportPatch> m_patch;
};

}  // namespace qvtest
