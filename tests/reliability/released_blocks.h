// Looks into every block QVStoreMan.dll frees, through its own imports of free, HeapFree,
// LocalFree, CoTaskMemFree and SysFreeString: a block that still holds a test secret or
// the typed password (by their tags) when it is freed was released unwiped. The module's
// allocations (malloc, realloc, HeapAlloc, LocalAlloc, CoTaskMemAlloc) are handed out
// zeroed meanwhile, so what a block holds at its release was put there during its life.
// One at a time; the patches go with the object.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/import_patch.h"

namespace qvrel {

class ReleasedBlockSearch {
public:
    explicit ReleasedBlockSearch(HMODULE module);
    ~ReleasedBlockSearch();
    ReleasedBlockSearch(const ReleasedBlockSearch&) = delete;
    ReleasedBlockSearch& operator=(const ReleasedBlockSearch&) = delete;

    // Every routine's import found and patched.
    bool applied() const;
    long inspected() const;
    // Blocks that arrived holding a tag; the first few are described.
    long unwiped() const;
    std::vector<std::string> findings() const;

private:
    std::vector<std::unique_ptr<qvtest::ImportPatch>> m_patches;
};

}  // namespace qvrel
