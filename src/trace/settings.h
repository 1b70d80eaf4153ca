// Trace settings: HKLM\SOFTWARE\Quorvant\Tracing, polled at most every 30 seconds, and the
// name and folder of the trace file.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "common/module.h"
#include "common/regkey.h"
#include "common/wow64.h"
#include "trace/codec.h"
#include "trace/trace.h"

namespace QVTraceNS {

class CTraceLock;

// Bits of the settings word.
constexpr DWORD kWordToFile = 0x04;       // TraceToFile is 1
constexpr DWORD kWordNewFile = 0x08;      // NewFileAlways
constexpr DWORD kWordTrace = 0x20;        // DoTrace
constexpr DWORD kWordProfiling = 0x40;    // DoProfiling
constexpr DWORD kWordInitial = 0x80000020; // only before the first refresh
constexpr ULONGLONG kRefreshPeriodMs = kTraceRefreshPeriodMs;

constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Quorvant\\Tracing";
constexpr wchar_t kPolicyKey[] = L"SOFTWARE\\Policies\\Quorvant";
constexpr size_t kPathChars = 260;  // 259 characters and the NUL

// Opens the settings key for reading; a 32-bit process on 64-bit Windows falls back to
// the 64-bit view. False when neither open succeeds.
bool OpenSettingsKey(qv::CRegKey& key) noexcept;

// The settings word as the registry gives it now (0 when the key cannot be opened). The
// one reader of DoTrace, TraceToFile, NewFileAlways and DoProfiling: the refresh and the
// choice of the output both take their flags from it.
DWORD ReadSettingsWord() noexcept;

// The record key as the registry gives it now (TraceKey; the built-in key when missing or
// not 16 binary bytes). Read when a trace file is opened and kept for that file, so that
// every record of one file is enciphered with one key.
TraceKey ReadTraceKey() noexcept;

// The full path of the trace file; false when none can be formed within 259 characters.
bool TraceFilePath(wchar_t (&path)[kPathChars]) noexcept;

// Creates every missing folder of the path, from the first component on.
HRESULT CreateTraceFolder(LPCWSTR pszPath) noexcept;

// Terminal Services session of this process, asked once (0 when the call fails).
DWORD SessionNumber() noexcept;

// True only when the policy value NetworkSupport is present and 0.
bool IsInstallationLocal() noexcept;

// Case-insensitive comparison of module names, through the system's Unicode comparison
// when it can be loaded.
bool ModuleNamesEqual(LPCWSTR a, LPCWSTR b) noexcept;

// Base name (no folder, no extension) of the component's module file.
bool ComponentBaseName(wchar_t (&name)[kPathChars]) noexcept;

// The process-wide trace state. Plain reads without the lock; every change of it happens
// under the trace lock.
class CTraceSettings {
public:
    // Reads the registry when due (at most every 30 s); applies a changed word under lock.
    // now: the tick count of the engine's clock. Once the process exits the settings stay
    // as they are: the lock may be held by a thread the system ended.
    void Refresh(CTraceLock& lock, ULONGLONG now) noexcept {
        if (now > m_nextRefresh.load(std::memory_order_relaxed) && !qv::ProcessExiting()) RefreshNow(lock, now);
    }
    // Makes the next Refresh read the registry, whatever the time.
    void ExpireRefresh() noexcept { m_nextRefresh.store(0); }
    // The tick count of the last reading (0 before the first).
    ULONGLONG RefreshedAt() const noexcept {
        const ULONGLONG next = m_nextRefresh.load(std::memory_order_relaxed);
        return next ? next - kRefreshPeriodMs : 0;
    }

    bool TracingOn() const noexcept { return (m_word.load(std::memory_order_relaxed) & kWordTrace) != 0; }
    bool ProfilingOn() const noexcept { return (m_word.load(std::memory_order_relaxed) & kWordProfiling) != 0; }
    bool ComponentEnabled() const noexcept { return m_enabled.load(std::memory_order_relaxed); }
    LONG Verbosity() const noexcept { return m_verbosity.load(std::memory_order_relaxed); }

private:
    void RefreshNow(CTraceLock& lock, ULONGLONG now) noexcept;
    void Apply(DWORD word) noexcept;

    std::atomic<DWORD> m_word{kWordInitial};
    std::atomic<bool> m_enabled{true};
    std::atomic<LONG> m_verbosity{0};
    std::atomic<ULONGLONG> m_nextRefresh{0};
};

}  // namespace QVTraceNS
