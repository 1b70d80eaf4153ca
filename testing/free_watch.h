// Watches this executable's own LocalFree or HeapFree: the component's code linked into
// the test calls the platform through these imports. For one block of interest it tells
// whether the block arrived with every byte zero; after each real free it changes the
// last error, as a free on an error path may, so a test also sees whether the caller's
// code survives. One watch at a time.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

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

namespace qvtest {

// Records the bytes of every block this executable's own code hands back through
// CoTaskMemFree, LocalFree, SafeArrayDestroy or VariantClear (the arrays a VARIANT or an
// array of VARIANTs holds, at any depth: the platform destroys those without coming back
// through an import), on every thread, while it lives. A test then asks whether any block
// still held a secret when it went. One recorder at a time, and not with a FreeWatch of
// LocalFree.
class ReleaseRecorder {
public:
    ReleaseRecorder();
    ~ReleaseRecorder();
    ReleaseRecorder(const ReleaseRecorder&) = delete;
    ReleaseRecorder& operator=(const ReleaseRecorder&) = delete;

    bool applied() const;
    // How many blocks were recorded so far.
    size_t Count() const;
    // The routines ("CoTaskMemFree", ...) of the blocks that held one of these runs of
    // bytes (each at least 8 bytes long) when they went; empty when none did.
    std::string ReleasedHolding(const std::vector<std::string>& runs) const;

private:
    std::unique_ptr<ImportPatch> m_patches[4];
};

// Runs of 16 bytes from the start, the middle and the end of a secret (all of it when
// shorter): a block that kept any of them was not wiped.
std::vector<std::string> SecretRuns(const std::string& secret);

}  // namespace qvtest
