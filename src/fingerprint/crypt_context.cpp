/*
 * Hands out a CryptoAPI context, after checking once per process that the RSA providers can be
 * acquired at all. AcquireContext reads a process-wide flag and, while it is unset, runs the check
 * under a named mutex. The check probes the Base and the Enhanced provider and, on a bad
 * signature, walks the provider entries in the registry, loads each RSA-full library and has it
 * register itself. Only then is the requested context acquired, so the repair can take effect
 * first.
 */
#include "fingerprint/crypt_context.h"

#include <atomic>
#include <string>
#include <utility>

#include "common/heap.h"
#include "common/outside_call.h"
#include "common/regkey.h"
#include "common/result.h"
#include "trace/trace.h"

namespace LegacyQVFPApi {

namespace {

// Shared by all callers, whichever ProviderRepair they pass: once one check has finished, later
// ones do nothing. It is never cleared.
std::atomic<bool> g_bProviderChecked{false};

// Write access is requested although this code only reads: an account without it ends the repair
// at the first Open, before any library is loaded.
constexpr DWORD kProviderKeyAccess = KEY_READ | KEY_WRITE;  // 0x2001F
// The same number as PROV_RSA_FULL, the type that ProbeProvider and AcquireContext ask for.
constexpr DWORD kRsaFullType = 1;
constexpr ULONG kPathChars = 261;

[[noreturn]] void RaiseLastError() {
    const DWORD error = ::GetLastError();
    qv::ThrowComError(error ? static_cast<LONG>(error) : E_FAIL);
}

// The colon is refused as well, so "C:lib.dll", relative to a drive's current folder, is not bare.
// An empty string would pass; LoadProviderLibrary rejects it beforehand.
bool IsBareName(LPCWSTR psz) noexcept {
    for (; *psz; ++psz)
        if (*psz == L'\\' || *psz == L'/' || *psz == L':') return false;
    return true;
}

// "X:\..." or a UNC path "\\server\...".
bool IsAbsolutePath(LPCWSTR psz) noexcept {
    // Setting bit 0x20 folds case: 'C' (0x43) becomes 'c' (0x63). Each test stops at the first
    // mismatch, so a short string is not read past its NUL.
    const bool drive = ((psz[0] | 0x20) >= L'a' && (psz[0] | 0x20) <= L'z') && psz[1] == L':' &&
                       (psz[2] == L'\\' || psz[2] == L'/');
    const bool unc = (psz[0] == L'\\' || psz[0] == L'/') && (psz[1] == L'\\' || psz[1] == L'/');
    return drive || unc;
}

void RegisterProviderLibraries(const ProviderRepair& repair, const QVTraceNS::CTraceScope& scope) {
    qv::CRegKey providers;
    if (providers.Open(repair.hRoot, repair.pszProvidersKey, kProviderKeyAccess) != ERROR_SUCCESS) return;
    wchar_t szName[kPathChars];
    // Any enumeration error ends the loop, the normal end of the list included; an unsuitable
    // entry is merely skipped.
    for (DWORD index = 0; ::RegEnumKeyW(providers, index, szName, kPathChars) == ERROR_SUCCESS; ++index) {
        qv::CRegKey entry;
        if (entry.Open(providers, szName, kProviderKeyAccess) != ERROR_SUCCESS) continue;
        DWORD dwType = 0;
        if (entry.QueryDWORDValue(L"Type", dwType) != ERROR_SUCCESS || dwType != kRsaFullType) continue;
        wchar_t szImagePath[kPathChars];
        // In: the buffer's capacity, out: the length read; so it is set afresh for each entry.
        ULONG nChars = kPathChars;
        if (entry.QueryStringValue(L"Image Path", szImagePath, &nChars) != ERROR_SUCCESS) continue;
        // Held until the end of the iteration, since the library must stay loaded while its
        // function runs.
        qv::unique_hmodule library(LoadProviderLibrary(szImagePath));
        if (!library) continue;
        using RegisterFn = HRESULT(STDAPICALLTYPE*)();
        const auto pfnRegister = reinterpret_cast<RegisterFn>(::GetProcAddress(library.get(), "DllRegisterServer"));
        if (!pfnRegister) continue;
        // A provider's registration that fails, raises or faults is that provider's: the
        // others are still registered.
        const HRESULT hr = qv::CallOutsideForResult("DllRegisterServer", [pfnRegister] { return pfnRegister(); });
        if (FAILED(hr))
            QVTraceNS::TraceMessage(scope, "DllRegisterServer of %ls: 0x%08X", szImagePath, static_cast<unsigned>(hr));
    }
}

}  // namespace

// On failure the last error is left for the caller, which tells a bad signature from other causes
// by it.
BOOL ProbeProvider(HCRYPTPROV* phProv, LPCWSTR pszProvider) noexcept {
    return ::CryptAcquireContextW(phProv, nullptr, pszProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
}

HMODULE LoadProviderLibrary(LPCWSTR pszImagePath) noexcept {
    if (!pszImagePath || !*pszImagePath) return nullptr;
    if (IsAbsolutePath(pszImagePath)) return ::LoadLibraryW(pszImagePath);
    if (!IsBareName(pszImagePath)) return nullptr;
    // Building the string may throw, which must not leave a noexcept function.
    try {
        wchar_t szSystem[MAX_PATH];
        const UINT n = ::GetSystemDirectoryW(szSystem, MAX_PATH);
        // A result of MAX_PATH or more is the size needed, not a length written, so szSystem would
        // not hold the path.
        if (n == 0 || n >= MAX_PATH) return nullptr;
        std::wstring path(szSystem, n);
        path += L'\\';
        path += pszImagePath;
        return ::LoadLibraryW(path.c_str());
    } catch (...) {
        return nullptr;
    }
}

bool CCryptContext::ProviderChecked() noexcept { return g_bProviderChecked.load(std::memory_order_acquire); }

void CCryptContext::CheckProviderWith(const ProviderRepair& repair) {
    QVTraceNS::CTraceScope scope("CCryptContext::CheckProvider");
    QVTraceNS::TraceMessage(scope, "Start...");
    qv::CNamedMutexLock lock(kCheckProviderMutexName);
    // Looked at again under the mutex: a thread that waited here finds the work done by the one
    // before it.
    if (ProviderChecked()) return;
    for (LPCWSTR pszProvider : {kBaseProviderName, kEnhancedProviderName}) {
        // Inside the loop, so that an exception while handling the Base provider still lets the
        // Enhanced one be probed.
        try {
            qv::unique_hcryptprov hProbe;
            if (!repair.probe(hProbe.put(), pszProvider) &&
                ::GetLastError() == static_cast<DWORD>(NTE_BAD_SIGNATURE))
                RegisterProviderLibraries(repair, scope);
        } catch (...) {
            // The repair is best effort: the acquisition that follows tells.
        }
    }
    // Set even when the repair achieved nothing, so this process does not attempt it again.
    g_bProviderChecked.store(true, std::memory_order_release);
    QVTraceNS::TraceMessage(scope, "Finished...");
}

void CCryptContext::AcquireContext(LPCWSTR pszContainer, bool bFailIfMissing, bool bVerifyOnly,
                                   bool bPreferEnhanced) {
    // Released first, so a failure below leaves Get() at 0 and not at an earlier context.
    m_hProv.reset();
    if (!ProviderChecked()) CheckProvider();
    m_pszProvider = kBaseProviderName;
    const DWORD dwFlags = bVerifyOnly ? CRYPT_VERIFYCONTEXT : CRYPT_MACHINE_KEYSET;
    // Done before the test below, so an empty container can also be served by the probe.
    if (pszContainer && !*pszContainer) pszContainer = nullptr;
    if (bPreferEnhanced) {
        qv::unique_hcryptprov hProbe;
        if (ProbeProvider(hProbe.put(), kEnhancedProviderName)) {
            m_pszProvider = kEnhancedProviderName;
            // A verify context without a container is the probe itself: kept, not asked
            // for twice.
            if (bVerifyOnly && !pszContainer) {
                m_hProv = std::move(hProbe);
                return;
            }
        }
    }
    // Reached by a verify-only call without a container when Enhanced is not preferred or its
    // probe failed; the Base provider is then asked for. With both flags false a failure passes
    // silently, so such a caller must test Get() for 0.
    if (!::CryptAcquireContextW(m_hProv.put(), pszContainer, m_pszProvider, PROV_RSA_FULL, dwFlags) &&
        (bVerifyOnly || bFailIfMissing))
        RaiseLastError();
}

}  // namespace LegacyQVFPApi
