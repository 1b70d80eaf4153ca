// Whether this 32-bit process runs on 64-bit Windows. IsWow64Process is looked up at run
// time (older systems lack it); once it has answered, the answer is kept.
#pragma once
#include <windows.h>

#include <atomic>

namespace qv {

bool RunsUnderWow64() noexcept;

using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
// Finds IsWow64Process; null where the system has none.
using Wow64Lookup = IsWow64ProcessFn (*)() noexcept;

// The question and its cached answer, with the lookup as a parameter (the process-wide
// one behind RunsUnderWow64 asks kernel32). Without the function the answer is false but
// nothing is kept, so the next call asks again; a call that fails counts as false and is
// kept. Concurrent first calls compute the same answer; no lock is needed.
class CWow64Probe {
public:
    constexpr explicit CWow64Probe(Wow64Lookup lookup) noexcept : m_lookup(lookup) {}
    CWow64Probe(const CWow64Probe&) = delete;
    CWow64Probe& operator=(const CWow64Probe&) = delete;

    bool RunsUnderWow64() noexcept;

private:
    Wow64Lookup m_lookup;
    std::atomic<int> m_known{-1};  // -1 not yet known, else 0 or 1
};

// Milliseconds since system start, 64 bits wide (GetTickCount64, looked up at run time;
// GetTickCount where it is missing). Inline: every scope open asks for it.
using TickCount64Fn = ULONGLONG(WINAPI*)();
extern TickCount64Fn g_pfnTickCount64;
ULONGLONG WINAPI TickCountFallback() noexcept;
inline ULONGLONG TickCount64() noexcept { return g_pfnTickCount64 ? g_pfnTickCount64() : TickCountFallback(); }

// A clock of the same kind, for what a test must be able to move through time (the
// trace's refresh has its own, QVTraceNS::TickSource, as it lies below this library).
using TickSource = ULONGLONG (*)() noexcept;

}  // namespace qv
