/*
 * Keeps one registry handle together with the WOW64 view bits it was opened with. Open and Create
 * both end in Attach, which sets the two as a pair, and the queries, writes and enumeration then
 * work on that held handle. Typed reads check the stored type once the system call has succeeded,
 * and failures come back as Win32 codes.
 */
#include "common/regkey.h"

#include <utility>

namespace qv {

CRegKey::CRegKey(CRegKey&& other) noexcept
    : m_hKey(std::move(other.m_hKey)), m_samWOW64(std::exchange(other.m_samWOW64, 0)) {}

CRegKey& CRegKey::operator=(CRegKey&& other) noexcept {
    if (this != &other) {
        m_hKey = std::move(other.m_hKey);
        m_samWOW64 = std::exchange(other.m_samWOW64, 0);
    }
    return *this;
}

void CRegKey::Attach(HKEY hKey, REGSAM sam) noexcept {
    m_hKey.reset(hKey);
    // Only the view bits stay: 0x20119 (KEY_READ with KEY_WOW64_64KEY) is kept as 0x100.
    m_samWOW64 = sam & kViewMask;
}

LONG CRegKey::Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired) noexcept {
    // Opened into a local, so the held key is replaced only after success and may itself serve as
    // hKeyParent.
    HKEY hKey = nullptr;
    LONG rc = ::RegOpenKeyExW(hKeyParent, lpszKeyName, 0, samDesired, &hKey);
    if (rc == ERROR_SUCCESS) Attach(hKey, samDesired);
    return rc;
}

LONG CRegKey::Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecAttr, LPDWORD lpdwDisposition) noexcept {
    HKEY hKey = nullptr;
    DWORD disposition = 0;
    LONG rc = ::RegCreateKeyExW(hKeyParent, lpszKeyName, 0, lpszClass, dwOptions, samDesired, lpSecAttr,
                                &hKey, &disposition);
    if (lpdwDisposition) *lpdwDisposition = disposition;
    if (rc == ERROR_SUCCESS) Attach(hKey, samDesired);
    return rc;
}

LONG CRegKey::Close() noexcept {
    m_samWOW64 = 0;
    return m_hKey.close();
}

LONG CRegKey::QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept {
    DWORD type = 0, size = sizeof(DWORD), value = 0;
    LONG rc = ::RegQueryValueExW(Get(), pszValueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_DWORD) return ERROR_INVALID_DATA;
    // Written only on full success, so a default the caller put in dwValue survives a missing or
    // mistyped value.
    dwValue = value;
    return ERROR_SUCCESS;
}

LONG CRegKey::QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept {
    if (!pnChars) return ERROR_INVALID_PARAMETER;
    const ULONG capacity = *pnChars;
    *pnChars = 0;
    // The stored size first, so the terminator check sees the value as stored, whatever
    // the platform adds in the caller's buffer.
    DWORD type = 0, stored = 0;
    LONG rc = ::RegQueryValueExW(Get(), pszValueName, nullptr, &type, nullptr, &stored);
    if (rc != ERROR_SUCCESS) return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    if (!pszValue) {
        *pnChars = stored / sizeof(WCHAR);
        return ERROR_SUCCESS;
    }
    DWORD size = capacity * sizeof(WCHAR);
    rc = ::RegQueryValueExW(Get(), pszValueName, nullptr, &type, reinterpret_cast<BYTE*>(pszValue), &size);
    if (rc != ERROR_SUCCESS) return rc;
    // The value can change between the two calls, so the type is checked again.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    // Data of zero bytes counts as an empty string, which still needs room for its terminator.
    if (stored == 0) {
        if (capacity == 0) return ERROR_MORE_DATA;
        pszValue[0] = L'\0';
        *pnChars = 1;
        return ERROR_SUCCESS;
    }
    // The order matters: odd sizes and a value that shrank since the size query are refused before
    // the last character is read. L"abc" stored with its NUL is 8 bytes, so index 3 must be NUL;
    // stored as 6 bytes, index 2 is 'c' and the value is refused.
    if (stored % sizeof(WCHAR) != 0 || stored > size || pszValue[stored / sizeof(WCHAR) - 1] != L'\0')
        return ERROR_INVALID_DATA;
    *pnChars = stored / sizeof(WCHAR);
    return ERROR_SUCCESS;
}

LONG CRegKey::QueryBinaryValue(LPCWSTR pszValueName, void* pValue, ULONG* pnBytes) noexcept {
    if (!pnBytes) return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    DWORD size = *pnBytes;
    LONG rc = ::RegQueryValueExW(Get(), pszValueName, nullptr, &type, static_cast<BYTE*>(pValue), &size);
    if (rc != ERROR_SUCCESS) return rc;
    // The type is known only after the copy, so pValue may already be overwritten here, while
    // *pnBytes still holds the capacity.
    if (type != REG_BINARY) return ERROR_INVALID_DATA;
    *pnBytes = size;
    return ERROR_SUCCESS;
}

LONG CRegKey::SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept {
    return ::RegSetValueExW(Get(), pszValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue),
                            sizeof(DWORD));
}

LONG CRegKey::SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept {
    return ::RegSetValueExW(Get(), pszValueName, 0, REG_BINARY, static_cast<const BYTE*>(pValue), nBytes);
}

LONG CRegKey::DeleteValue(LPCWSTR lpszValue) noexcept { return ::RegDeleteValueW(Get(), lpszValue); }

LONG CRegKey::EnumValueName(DWORD dwIndex, LPWSTR pszName, DWORD* pnChars) noexcept {
    if (!pnChars) return ERROR_INVALID_PARAMETER;
    return ::RegEnumValueW(Get(), dwIndex, pszName, pnChars, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace qv
