#include "credman/encryption_key.h"

#include <algorithm>
#include <cstring>

#include "common/guard.h"
#include "common/heap.h"
#include "common/result.h"
#include "core/sid.h"

namespace qv {
namespace {

constexpr wchar_t kBaseProviderName[] = L"Microsoft Base Cryptographic Provider v1.0";
constexpr DWORD kSha1Size = 20;

void CheckHr(HRESULT hr) {
    if (FAILED(hr)) ThrowComError(hr);
}

// A few bytes of key on the stack, zeroed on every way out.
template <size_t N>
struct CWipedBytes {
    BYTE ab[N] = {};
    ~CWipedBytes() { ::SecureZeroMemory(ab, sizeof(ab)); }
};

}  // namespace

std::wstring KeyMaterialLockName(LPCWSTR pszUserSid) {
    std::wstring name = L"Local\\QVStoreMan.KeyMaterial.";
    const size_t prefix = name.size();
    name += pszUserSid ? pszUserSid : L"";
    // Letter case as CompareStringOrdinal folds it; a backslash would name a namespace.
    ::CharUpperBuffW(&name[prefix], static_cast<DWORD>(name.size() - prefix));
    for (size_t i = prefix; i < name.size(); ++i)
        if (name[i] == L'\\') name[i] = L'/';
    return name;
}

HRESULT CheckCredentialManagerUser(CRequestThread& thread, const QVTraceNS::CTraceScope& scope, LPCWSTR pszUserSid,
                                   unique_bstr* pbstrUserName) noexcept {
    return Guarded(kNoResultLine, [&]() -> HRESULT {
        unique_bstr bstrUser;
        const HRESULT hr = thread.RequestCurrentUser(bstrUser.put());
        if (FAILED(hr)) return hr;
        const CBstr bstrSid = StringSidOrName(bstrUser.get());
        const LPCWSTR pszCmSid = bstrSid ? bstrSid.get() : L"";
        QVTraceNS::TraceMessage(scope, "Current SID: %ls", pszUserSid ? pszUserSid : L"(null)");
        QVTraceNS::TraceMessage(scope, "CM User SID: %ls", pszCmSid);
        if (!pszUserSid) return E_UNEXPECTED;
        if (::CompareStringOrdinal(pszUserSid, -1, pszCmSid, -1, TRUE) != CSTR_EQUAL) return E_ACCESSDENIED;
        if (pbstrUserName) *pbstrUserName = std::move(bstrUser);
        return S_OK;
    });
}

CRc4Cipher::CRc4Cipher(const BYTE* pbKey, DWORD cbKey) noexcept {
    // RC4 takes 1 to 256 key bytes; no key at all runs as one zero byte.
    m_cbKey = std::min<DWORD>(std::max<DWORD>(cbKey, 1), kMaxKey);
    if (pbKey && cbKey) std::memcpy(m_key.data(), pbKey, std::min<DWORD>(cbKey, kMaxKey));
}

CRc4Cipher::~CRc4Cipher() { ::SecureZeroMemory(m_key.data(), m_key.size()); }

void CRc4Cipher::Apply(BYTE* pb, DWORD cb) const noexcept {
    CWipedBytes<256> state;
    BYTE* const s = state.ab;
    for (unsigned i = 0; i < 256; ++i) s[i] = static_cast<BYTE>(i);
    for (unsigned i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + m_key[i % m_cbKey]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    unsigned i = 0, j = 0;
    for (DWORD n = 0; n < cb; ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        pb[n] ^= s[(s[i] + s[j]) & 0xFF];
    }
}

BOOL AcquireBaseProvider(HCRYPTPROV* phProv) noexcept {
    return ::CryptAcquireContextW(phProv, nullptr, kBaseProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
}

CZXEncryptionKey::CZXEncryptionKey(KeyProviderSource source) noexcept
    : m_source(source ? source : &AcquireBaseProvider) {}

CZXEncryptionKey::~CZXEncryptionKey() = default;

HRESULT CZXEncryptionKey::AcquireProvider(const QVTraceNS::CTraceScope* pScope) {
    if (m_hCryptProv) return S_OK;
    if (m_source(m_hCryptProv.put())) return S_OK;
    const HRESULT hrBase = HResultFromLastError();
    if (pScope) QVTraceNS::TraceMessage(*pScope, "Base provider: 0x%08X, own RC4", static_cast<unsigned>(hrBase));
    // Any provider serves for the random bytes and the hash; the key is then built as
    // the Base provider builds it, so secrets stored with it stay readable.
    for (const DWORD type : {static_cast<DWORD>(PROV_RSA_AES), static_cast<DWORD>(PROV_RSA_FULL)}) {
        if (::CryptAcquireContextW(m_hCryptProv.put(), nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) {
            m_bBaseMissing = true;
            return S_OK;
        }
    }
    return hrBase;
}

HRESULT CZXEncryptionKey::Derive(const BYTE* pbMaterial, DWORD cbMaterial, ALG_ID algid, DWORD dwFlags) noexcept {
    return Guarded(kNoResultLine, [&] { return DeriveKey(pbMaterial, cbMaterial, algid, dwFlags); });
}

HRESULT CZXEncryptionKey::DeriveKey(const BYTE* pbMaterial, DWORD cbMaterial, ALG_ID algid, DWORD dwFlags) {
    CheckHr(AcquireProvider(nullptr));
    m_hKey.reset();
    m_rc4.reset();
    unique_hcrypthash hHash;
    CheckWin32Bool(::CryptCreateHash(m_hCryptProv.get(), CALG_SHA1, 0, 0, hHash.put()));
    CheckWin32Bool(::CryptHashData(hHash.get(), pbMaterial, cbMaterial, 0));
    if (!m_bBaseMissing) {
        CheckWin32Bool(::CryptDeriveKey(m_hCryptProv.get(), algid, hHash.get(), dwFlags, m_hKey.put()));
        return S_OK;
    }
    // Only what the callers ask for is rebuilt: RC4 of the default length, default salt.
    if (algid != CALG_RC4) return NTE_BAD_ALGID;
    if ((dwFlags & 0xFFFF0000u) != 0 || (dwFlags & (CRYPT_CREATE_SALT | CRYPT_NO_SALT)) != 0) return NTE_BAD_FLAGS;
    CWipedBytes<kSha1Size> hash;
    DWORD cbHash = sizeof(hash.ab);
    CheckWin32Bool(::CryptGetHashParam(hHash.get(), HP_HASHVAL, hash.ab, &cbHash, 0));
    if (cbHash != kSha1Size) return NTE_BAD_HASH;
    CWipedBytes<kBaseRc4KeyBytes + kBaseRc4SaltBytes> key;  // the salt bytes stay 0
    std::memcpy(key.ab, hash.ab, kBaseRc4KeyBytes);
    m_rc4.emplace(key.ab, static_cast<DWORD>(sizeof(key.ab)));
    return S_OK;
}

HRESULT CZXEncryptionKey::Initialize(CRequestThread& thread, LPCWSTR pszUserSid, bool bAllowCreate, HWND hWnd,
                                     ALG_ID algid, DWORD dwFlags) noexcept {
    QVTraceNS::CTraceScope scope("CZXEncryptionKey::Initialize()");
    return Guarded(ResultLine(scope), [&]() -> HRESULT {
        unique_bstr bstrUser;
        CheckHr(CheckCredentialManagerUser(thread, scope, pszUserSid, &bstrUser));
        CheckHr(AcquireProvider(&scope));

        // A failed query says nothing about the material: creating new material then
        // could replace the user's, and every secret stored with it would be lost.
        bool bExists = false;
        CheckHr(thread.QuerySecretExists(bstrUser.get(), &bExists));

        std::optional<CNamedMutexLock> lock;
        if (!bExists) {
            if (!bAllowCreate) return NTE_BAD_KEYSET;
            lock.emplace(KeyMaterialLockName(pszUserSid).c_str(), m_dwLockTimeoutMs, hWnd && ::IsWindow(hWnd));
            if (lock->Abandoned()) QVTraceNS::TraceMessage(scope, "Material lock abandoned");
            // Another writer may have stored it while this one waited.
            CheckHr(thread.QuerySecretExists(bstrUser.get(), &bExists));
            if (!bExists) {
                unique_secret_cotaskmem created(static_cast<BYTE*>(::CoTaskMemAlloc(kKeyMaterialSize)));
                if (!created) return E_OUTOFMEMORY;
                CheckWin32Bool(::CryptGenRandom(m_hCryptProv.get(), kKeyMaterialSize, created.get()));
                CheckHr(thread.RequestWriteSecretContent(hWnd, bstrUser.get(), kKeyMaterialSize, created.get()));
            }
        }

        // Read back also after storing: the key is made from what the credential manager
        // keeps, whoever stored it.
        unique_secret_cotaskmem material;
        DWORD cbMaterial = 0;
        BYTE* pb = nullptr;
        DWORD dwAuthFlags = 0;
        const HRESULT hr =
            thread.RequestAuthenticateAndGetSecret(nullptr, bstrUser.get(), &cbMaterial, &pb, &dwAuthFlags);
        material.reset(pb);
        CheckHr(hr);
        // Empty material would give a key anyone can make.
        if (!material || cbMaterial == 0) return NTE_BAD_KEY;
        return DeriveKey(material.get(), cbMaterial, algid, dwFlags);
    });
}

LONG CZXEncryptionKey::Read(CSecretStoreKey& store, LPCWSTR pszName, CSecretContent& out) {
    out.Reset();
    if (m_rc4) return store.ReadSecretValue(pszName, out, *m_rc4);
    // A zero key handle would select the data-protection mode of the store.
    if (!m_hKey) return ERROR_INVALID_FUNCTION;
    return store.ReadSecretValue(pszName, out, m_hKey.get());
}

LONG CZXEncryptionKey::Write(CSecretStoreKey& store, LPCWSTR pszName, const BYTE* pb, DWORD cb) {
    if (m_rc4) return store.WriteSecretValue(pszName, pb, cb, *m_rc4);
    if (!m_hKey) return ERROR_INVALID_FUNCTION;
    return store.WriteSecretValue(pszName, pb, cb, m_hKey.get());
}

}  // namespace qv
