#include "fingerprint/service_support.h"

#include <cstdint>
#include <new>

#include "core/sid.h"
#include "winpwd/secretman_win.h"

namespace qv {

CSecretBunchEntries::~CSecretBunchEntries() {
    for (DWORD i = 0; i < m_count; ++i) {
        SecretBunchEntry& entry = m_entries[i];
        if (entry.size > 0 && entry.data) ::SecureZeroMemory(entry.data, entry.size);
        // Null data too: the service's free ignores it, and every entry goes back alike.
        ServiceRelease<PFN_QVFPBufferFree>{m_pfnBufferFree, "QVFPBufferFree"}(entry.data);
        entry.data = nullptr;
        entry.size = 0;
    }
}

HRESULT CSecretBunchEntries::Allocate(LONG lSecretCount) noexcept {
    if (lSecretCount <= 0) return E_INVALIDARG;
    // 16 bytes per entry: a count from the caller's array bounds can overflow a 32-bit size.
    if (static_cast<uintmax_t>(lSecretCount) > SIZE_MAX / sizeof(SecretBunchEntry)) return E_OUTOFMEMORY;
    m_entries.reset(new (std::nothrow) SecretBunchEntry[static_cast<size_t>(lSecretCount)]());
    if (!m_entries) return E_OUTOFMEMORY;
    m_count = static_cast<DWORD>(lSecretCount);
    return S_OK;
}

HRESULT CSecretBunchEntries::Allocate(const CBunchNames& names) noexcept {
    const HRESULT hr = Allocate(names.Count());
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < m_count; ++i) m_entries[i].name = names.Bstr(static_cast<LONG>(i));
    return S_OK;
}

void CSecretBunchEntries::AddTo(CBunchResult& result) const {
    for (DWORD i = 0; i < m_count; ++i) {
        const SecretBunchEntry& entry = m_entries[i];
        if (FAILED(entry.status))
            result.AddMissing();
        else
            result.Add(entry.data, entry.size);  // no data: not read
    }
}

BYTE* EmptySecretBuffer() noexcept {
    static BYTE s_empty[1];
    return s_empty;
}

HRESULT HandOutSecret(const QVFP_BLOB& blob, DWORD* pcbSecretContent, BYTE** ppbSecretContent) noexcept {
    if (blob.cbData != 0 && !blob.pbData) return E_UNEXPECTED;
    *pcbSecretContent = blob.cbData;
    *ppbSecretContent = blob.pbData ? blob.pbData : EmptySecretBuffer();
    return S_OK;
}

HRESULT MoveFromWinPwdStoreWith(LPCWSTR pszUserSid, LPCWSTR pszSecretName,
                                HRESULT (*write)(void* pContext, const QVFP_BLOB& blob), void* pContext) noexcept {
    try {
        // The store is the hive of the user this process runs as: another user's SID has
        // nothing there, and the caller's secret must not move to that user.
        if (!IsCurrentUserSid(pszUserSid)) return S_OK;
        CSecretManWin store;
        if (store.DoesSecretExist(pszUserSid, pszSecretName) != QV_S_SECRET_EXISTS) return S_OK;
        CSecretContent content;  // wiped before LocalFree, on every path
        if (FAILED(store.ReadStoredSecret(pszUserSid, pszSecretName, content))) return S_OK;
        const QVFP_BLOB blob{content.Size(), content.Data()};
        if (FAILED(write(pContext, blob))) return S_OK;
        store.DeleteSecret(nullptr, nullptr, nullptr, pszUserSid, pszSecretName);
        return QV_S_SECRET_EXISTS;
    } catch (...) {
        // A failed move keeps the store's copy; the secret is reported absent.
        return S_OK;
    }
}

}  // namespace qv
