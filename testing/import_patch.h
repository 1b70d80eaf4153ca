// Replaces one imported function of a loaded module by walking its import descriptors
// and swapping the thunk (the module must keep its import names: MinGW sets
// OriginalFirstThunk). Restored when the patch goes out of scope.
#pragma once
#include <windows.h>

namespace qvtest {

class ImportPatch {
public:
    ImportPatch(HMODULE module, const char* importedDll, const char* function, void* replacement);
    ~ImportPatch();
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    bool applied() const { return m_slot != nullptr; }
    // Leaves the replacement in place when the patch goes: for a module that is unloaded
    // while patched, whose import slots are gone by then.
    void Leave() { m_slot = nullptr; }
    void* original() const { return m_original; }

private:
    void** m_slot = nullptr;
    void* m_original = nullptr;
};

}  // namespace qvtest
