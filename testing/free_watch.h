// Watches this executable's own LocalFree or HeapFree: the component's code linked into
// the test calls the platform through these imports. For one block of interest it tells
// whether the block arrived with every byte zero; after each real free it changes the
// last error, as a free on an error path may, so a test also sees whether the caller's
// code survives. One watch at a time.
#pragma once
#include <windows.h>

#include <memory>

#include "testing/import_patch.h"

namespace qvtest {

class FreeWatch {
public:
    enum Routine { kLocalFree, kHeapFree };
    // The last error each watched free leaves behind.
    static constexpr DWORD kClobbered = ERROR_INVALID_HANDLE;

    explicit FreeWatch(Routine routine);
    ~FreeWatch();
    FreeWatch(const FreeWatch&) = delete;
    FreeWatch& operator=(const FreeWatch&) = delete;

    bool applied() const { return m_patch && m_patch->applied(); }
    // The block to look at from now on; forgets what was seen of the last one.
    void Watch(const void* block);
    bool Seen() const;
    bool Zeroed() const;

private:
    std::unique_ptr<ImportPatch> m_patch;
};

}  // namespace qvtest
