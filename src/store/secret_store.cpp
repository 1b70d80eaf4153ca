#include "store/secret_store.h"

#include <vector>

#include "common/heap.h"

namespace qv {
namespace {
const BYTE kEntropy[64] = {0x51, 0x56, 0x53, 0x4D};
DATA_BLOB Entropy() { return DATA_BLOB{sizeof(kEntropy), const_cast<BYTE*>(kEntropy)}; }
}  // namespace

void CSecretContent::Reset() {
    FreeLocalSecret(m_blob.pbData);
    m_blob = {};
}

std::wstring SecretValueName(LPCWSTR pszName) { return std::wstring(L"PSS_") + (pszName ? pszName : L""); }

CSecretStoreKey::CSecretStoreKey(LPCWSTR pszSubKey, REGSAM access) {
    std::wstring path = L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan";
    if (pszSubKey && *pszSubKey) path += std::wstring(L"\\") + pszSubKey;
    if (m_key.Open(HKEY_CURRENT_USER, path.c_str(), access) == ERROR_SUCCESS) return;
    if (m_key.Create(HKEY_CURRENT_USER, path.c_str(), nullptr, 0, KEY_READ | KEY_WRITE) != ERROR_SUCCESS)
        throw static_cast<DWORD>(::GetLastError());
}

LONG CSecretStoreKey::ReadSecretValue(LPCWSTR pszName, CSecretContent& out, HCRYPTKEY) {
    out.Reset();
    const std::wstring name = SecretValueName(pszName);
    DWORD type = 0, size = 0;
    LONG rc = ::RegQueryValueExW(m_key, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS && type != REG_BINARY) return ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS || size == 0) return rc;
    std::vector<BYTE> data(size);
    rc = ::RegQueryValueExW(m_key, name.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) return rc;
    DATA_BLOB in{size, data.data()};
    DATA_BLOB entropy = Entropy();
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out.Receive()))
        return static_cast<LONG>(::GetLastError());
    return ERROR_SUCCESS;
}

LONG CSecretStoreKey::WriteSecretValue(LPCWSTR pszName, const BYTE* pb, DWORD cb, HCRYPTKEY) {
    DATA_BLOB in{cb, const_cast<BYTE*>(pb)};
    DATA_BLOB entropy = Entropy();
    CSecretContent protectedBlob;
    if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, protectedBlob.Receive()))
        return static_cast<LONG>(::GetLastError());
    return ::RegSetValueExW(m_key, SecretValueName(pszName).c_str(), 0, REG_BINARY, protectedBlob.Data(),
                            protectedBlob.Size());
}

LONG CSecretStoreKey::DeleteSecretValue(LPCWSTR pszName) { return m_key.DeleteValue(SecretValueName(pszName).c_str()); }

DWORD CSecretStoreKey::SecretValueExists(LPCWSTR pszName) {
    DWORD size = 0;
    ::RegQueryValueExW(m_key, SecretValueName(pszName).c_str(), nullptr, nullptr, nullptr, &size);
    return size ? 1 : 0;
}

}  // namespace qv
