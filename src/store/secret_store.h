// The per-user registry store of secrets (interim form; the full store replaces it).
#pragma once
#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "common/regkey.h"

namespace qv {

constexpr wchar_t kWinPwdSubKey[] = L"PWA";
constexpr wchar_t kCredManSubKey[] = L"FPA";

class CSecretContent {
public:
    CSecretContent() = default;
    ~CSecretContent() { Reset(); }
    CSecretContent(const CSecretContent&) = delete;
    CSecretContent& operator=(const CSecretContent&) = delete;
    DWORD Size() const { return m_blob.cbData; }
    BYTE* Data() const { return m_blob.pbData; }
    BYTE* Detach() {
        BYTE* p = m_blob.pbData;
        m_blob = {};
        return p;
    }
    void Reset();
    DATA_BLOB* Receive() {
        Reset();
        return &m_blob;
    }

private:
    DATA_BLOB m_blob{};
};

std::wstring SecretValueName(LPCWSTR pszName);

class CSecretStoreKey {
public:
    CSecretStoreKey(LPCWSTR pszSubKey, REGSAM access);
    LONG ReadSecretValue(LPCWSTR pszName, CSecretContent& out, HCRYPTKEY hKey = 0);
    LONG WriteSecretValue(LPCWSTR pszName, const BYTE* pb, DWORD cb, HCRYPTKEY hKey = 0);
    LONG DeleteSecretValue(LPCWSTR pszName);
    DWORD SecretValueExists(LPCWSTR pszName);

private:
    CRegKey m_key;
};

}  // namespace qv
