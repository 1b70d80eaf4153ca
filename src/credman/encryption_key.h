// The per-user key of the credential-manager back-end. Secrets in the FPA store are
// encrypted with a key derived from 48 random bytes (the key material), which the
// credential manager keeps for each user as a secret of the component's application,
// named after the user. Reading the material needs the credential manager's own
// verification of the user, so a stored secret opens only after that proof.
//
// The key is the one the Base provider's CryptDeriveKey makes from the SHA-1 hash of the
// material (RC4, 40 bits: hash bytes 0..4 followed by 11 zero salt bytes). Where the
// Base provider cannot be had, the same key is built here and run with our own RC4, so
// that secrets stored earlier stay readable.
#pragma once
#include <windows.h>
#include <wincrypt.h>

#include <array>
#include <optional>
#include <string>

#include "common/handle.h"
#include "credman/request_thread.h"
#include "store/secret_store.h"
#include "trace/trace.h"

namespace qv {

constexpr DWORD kKeyMaterialSize = 48;
// The length and salt of the Base provider's RC4 key made from a hash: 40 bits, then 11
// zero salt bytes.
constexpr DWORD kBaseRc4KeyBytes = 5;
constexpr DWORD kBaseRc4SaltBytes = 11;

// Checks that the credential manager's current user has the SID pszUserSid (letter case
// ignored); traces "Current SID: %ls" and "CM User SID: %ls" in the caller's scope. A
// user name that does not convert to a SID is compared as it is. S_OK with the user
// name in *pbstrUserName; E_UNEXPECTED for a null pszUserSid, E_ACCESSDENIED for another
// user, or the failure of the request. *pbstrUserName is written only on success.
HRESULT CheckCredentialManagerUser(CRequestThread& thread, const QVTraceNS::CTraceScope& scope, LPCWSTR pszUserSid,
                                   unique_bstr* pbstrUserName) noexcept;

// RC4 with a key of its own; every Apply starts the key stream afresh. The key is zeroed
// when the object goes.
class CRc4Cipher final : public IStoreStreamCipher {
public:
    CRc4Cipher(const BYTE* pbKey, DWORD cbKey) noexcept;
    ~CRc4Cipher();
    CRc4Cipher(const CRc4Cipher&) = delete;
    CRc4Cipher& operator=(const CRc4Cipher&) = delete;
    void Apply(BYTE* pb, DWORD cb) const noexcept override;

private:
    static constexpr DWORD kMaxKey = 256;
    std::array<BYTE, kMaxKey> m_key{};
    DWORD m_cbKey = 0;
};

// A user's first writes race for the material: each would store material of its own, the
// last stored would stay, and what the others encrypted could never be read again. The
// look-up, creation and storing of the material is therefore one section per user, across
// threads and processes, under a session-wide mutex named after the user's SID (letter
// case folded, as the SID is compared). A writer waits at most kKeyMaterialLockTimeoutMs
// for it; a time-out gives HRESULT_FROM_WIN32(ERROR_TIMEOUT) with nothing created or
// written. An abandoned mutex is taken: the material is looked up afresh inside.
constexpr DWORD kKeyMaterialLockTimeoutMs = 60000;
std::wstring KeyMaterialLockName(LPCWSTR pszUserSid);

// How the key's provider context is acquired: the Base provider ("Microsoft Base
// Cryptographic Provider v1.0", PROV_RSA_FULL, no container, CRYPT_VERIFYCONTEXT) unless
// a test stands in another. FALSE with the last error when it cannot be had.
using KeyProviderSource = BOOL (*)(HCRYPTPROV* phProv);
BOOL AcquireBaseProvider(HCRYPTPROV* phProv) noexcept;

class CZXEncryptionKey {
public:
    explicit CZXEncryptionKey(KeyProviderSource source = &AcquireBaseProvider) noexcept;
    ~CZXEncryptionKey();
    CZXEncryptionKey(const CZXEncryptionKey&) = delete;
    CZXEncryptionKey& operator=(const CZXEncryptionKey&) = delete;

    // Proves the credential manager's user (CheckCredentialManagerUser), reads the user's
    // material from the credential manager (without a window) or, with bAllowCreate and
    // none there yet, creates it and stores it there with hWnd as the owner of its
    // dialogs; then derives the key. NTE_BAD_KEYSET when there is no material and
    // creation is not allowed. A query for the material that fails is never taken for
    // absent material: its failure is the result and nothing is created, so existing
    // material is never replaced. Material is created under the user's material lock
    // (above) and read back from the credential manager after storing, so every writer
    // derives its key from what the credential manager keeps. Traces its scope and
    // result; never throws.
    HRESULT Initialize(CRequestThread& thread, LPCWSTR pszUserSid, bool bAllowCreate, HWND hWnd, ALG_ID algid,
                       DWORD dwFlags) noexcept;

    // The last steps of Initialize, for a material the caller has: the SHA-1 hash of the
    // material and the key derived from it. Never throws.
    HRESULT Derive(const BYTE* pbMaterial, DWORD cbMaterial, ALG_ID algid, DWORD dwFlags) noexcept;

    // How long Initialize waits for the material lock (kKeyMaterialLockTimeoutMs).
    void SetLockTimeout(DWORD dwTimeoutMs) noexcept { m_dwLockTimeoutMs = dwTimeoutMs; }

    // The CryptoAPI key; 0 until derived, and 0 when our own RC4 serves.
    HCRYPTKEY Key() const noexcept { return m_hKey.get(); }
    bool Ready() const noexcept { return m_hKey || m_rc4; }
    // True when the Base provider could not be had and our own RC4 serves.
    bool OwnCipher() const noexcept { return m_rc4.has_value(); }

    // The store's read and write with this key (CryptoAPI or our own RC4). Win32 codes as
    // CSecretStoreKey's; ERROR_INVALID_FUNCTION before the key is derived.
    LONG Read(CSecretStoreKey& store, LPCWSTR pszName, CSecretContent& out);
    LONG Write(CSecretStoreKey& store, LPCWSTR pszName, const BYTE* pb, DWORD cb);

private:
    // Both raise _com_error, or return a failure the caller passes on.
    HRESULT AcquireProvider(const QVTraceNS::CTraceScope* pScope);
    HRESULT DeriveKey(const BYTE* pbMaterial, DWORD cbMaterial, ALG_ID algid, DWORD dwFlags);

    // Members go in reverse order: the key is destroyed before its provider context.
    unique_hcryptprov m_hCryptProv;
    unique_hcryptkey m_hKey;
    // Without the Base provider: m_hCryptProv is another provider, used for the random
    // bytes and the hash only, and the key runs in our own RC4.
    bool m_bBaseMissing = false;
    std::optional<CRc4Cipher> m_rc4;
    KeyProviderSource m_source;
    DWORD m_dwLockTimeoutMs = kKeyMaterialLockTimeoutMs;
};

}  // namespace qv
