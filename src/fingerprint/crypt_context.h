// The CryptoAPI provider context the envelope's key is hashed in, and the once-per-process
// repair of the RSA-full providers' registration that runs before the first one.
#pragma once
#include <windows.h>
#include <wincrypt.h>

#include "common/handle.h"

namespace LegacyQVFPApi {

constexpr wchar_t kBaseProviderName[] = L"Microsoft Base Cryptographic Provider v1.0";
constexpr wchar_t kEnhancedProviderName[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
// Named by the service's installations that run the same repair: they serialise with us.
constexpr wchar_t kCheckProviderMutexName[] = L"Tessaly_VerifyCriptoprovider";
constexpr wchar_t kProvidersKeyPath[] = L"Software\\Microsoft\\Cryptography\\Defaults\\Provider";

// Where the repair looks and how it probes a provider: the system's key and
// CryptAcquireContextW (no container, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) unless a test
// stands in its own. A probe returns FALSE with the last error set when it fails.
struct ProviderRepair {
    using Probe = BOOL (*)(HCRYPTPROV* phProv, LPCWSTR pszProvider);
    HKEY hRoot;
    LPCWSTR pszProvidersKey;
    Probe probe;
};
BOOL ProbeProvider(HCRYPTPROV* phProv, LPCWSTR pszProvider) noexcept;
inline const ProviderRepair kSystemProviders{HKEY_LOCAL_MACHINE, kProvidersKeyPath, &ProbeProvider};

class CCryptContext {
public:
    CCryptContext() noexcept = default;
    CCryptContext(const CCryptContext&) = delete;
    CCryptContext& operator=(const CCryptContext&) = delete;

    // Runs CheckProvider first if this process has not; then acquires the Enhanced
    // provider when preferred and present, else the Base one. Raises the last error as a
    // _com_error when that fails with verify-only or fail-if-missing set (without
    // either, the context stays 0). An empty container counts as none.
    void AcquireContext(LPCWSTR pszContainer, bool bFailIfMissing, bool bVerifyOnly, bool bPreferEnhanced);

    HCRYPTPROV Get() const noexcept { return m_hProv.get(); }
    // The provider the last AcquireContext asked for.
    LPCWSTR ProviderName() const noexcept { return m_pszProvider; }

    // Once per process, under the named mutex (threads and processes in turn): when a
    // probe of the Base or the Enhanced provider fails with NTE_BAD_SIGNATURE, calls
    // DllRegisterServer of the library of every Type-1 provider entry. Failures of the
    // repair are ignored (a registration that fails, raises or faults is traced with its
    // code, and the next library is registered); only a mutex that cannot be created
    // raises, and the check is then tried again by the next acquisition.
    static void CheckProvider() { CheckProviderWith(kSystemProviders); }
    static void CheckProviderWith(const ProviderRepair& repair);
    static bool ProviderChecked() noexcept;

private:
    qv::unique_hcryptprov m_hProv;
    LPCWSTR m_pszProvider = nullptr;
};

// The library named by a provider entry's "Image Path": a bare file name from the
// system folder only (never the current or the application folder), an absolute path
// as given; anything else (a relative path) is not loaded. Null when not loaded.
HMODULE LoadProviderLibrary(LPCWSTR pszImagePath) noexcept;

}  // namespace LegacyQVFPApi
