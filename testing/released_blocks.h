// Looks into every block a module hands back through its own imports, on every thread,
// while the search lives: a block that still holds a secret when it goes was released
// unwiped. The arrays a VARIANT or an array of VARIANTs holds are looked into at
// VariantClear and SafeArrayDestroy, at any depth: the platform frees those without
// coming back through an import. One search at a time, and not with a FreeWatch of the
// same routine.
//
// Two ways to name the secrets: needles given up front are searched for as each block
// goes (nothing is kept, so it suits long loads); with kKeepCopies every block is copied
// as it goes and searched afterwards (Holding) for secrets the code under test made
// during the search.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/import_patch.h"

namespace qvtest {

class ReleasedBlockSearch {
public:
    enum Options : unsigned {
        kFree = 1u << 0,  // msvcrt's free
        kHeapFree = 1u << 1,
        kLocalFree = 1u << 2,
        kCoTaskMemFree = 1u << 3,
        kSysFreeString = 1u << 4,
        kSafeArrayDestroy = 1u << 5,
        kVariantClear = 1u << 6,
        // The module's allocations (malloc, realloc, HeapAlloc, LocalAlloc,
        // CoTaskMemAlloc) are handed out zeroed meanwhile: the heap is shared, and copies
        // of the secrets the rest of the process freed would otherwise show through in
        // the part of a reused block the module never writes.
        kZeroAllocations = 1u << 7,
        // Copies of every block kept for Holding (up to 1 MiB of each).
        kKeepCopies = 1u << 8,
        // What a DLL under test frees: every routine, its allocations zeroed.
        kDll = kFree | kHeapFree | kLocalFree | kCoTaskMemFree | kSysFreeString | kSafeArrayDestroy | kVariantClear |
               kZeroAllocations,
        // Code linked into the test executable: only the routines the test's own code and
        // the test framework do not hand their strings to (free and HeapFree they do).
        kLinkedIn = kLocalFree | kCoTaskMemFree | kSafeArrayDestroy | kVariantClear | kKeepCopies,
    };
    struct Needle {
        std::string what;   // how a finding names it ("a test secret")
        std::string bytes;  // at least one byte
    };

    // Patches the module's imports of the routines options name.
    ReleasedBlockSearch(HMODULE module, unsigned options, std::vector<Needle> needles = {});
    ~ReleasedBlockSearch();
    ReleasedBlockSearch(const ReleasedBlockSearch&) = delete;
    ReleasedBlockSearch& operator=(const ReleasedBlockSearch&) = delete;

    // Every routine's import found and patched.
    bool applied() const;
    // Blocks looked into so far (those of no bytes aside).
    long inspected() const;
    // Blocks that held a needle when they went; the first few are described (routine,
    // size, needle, the caller as an offset into the module's image).
    long unwiped() const;
    std::vector<std::string> findings() const;
    // kKeepCopies: the blocks that held one of these runs of bytes (each at least 8 bytes
    // long) when they went, as "routine (N bytes)" joined by ", "; empty when none did.
    std::string Holding(const std::vector<std::string>& runs) const;

private:
    std::vector<std::unique_ptr<ImportPatch>> m_patches;
};

// Runs of 16 bytes from the start, the middle and the end of a secret (all of it when
// shorter): a block that kept any of them was not wiped.
std::vector<std::string> SecretRuns(const std::string& secret);

}  // namespace qvtest
