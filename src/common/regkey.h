// The key holder through which all registry work goes. Every operation returns a Win32
// error code and never throws; a value of the wrong type or shape gives
// ERROR_INVALID_DATA (13), so callers treat it exactly like a missing value.
#pragma once
#include <windows.h>

#include "common/handle.h"

namespace qv {

// Registry views, as kept by a holder.
constexpr REGSAM kViewMask = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
constexpr REGSAM kView64 = KEY_WOW64_64KEY;
constexpr REGSAM kView32 = KEY_WOW64_32KEY;

class CRegKey {
public:
    CRegKey() noexcept = default;
    CRegKey(CRegKey&& other) noexcept;
    CRegKey& operator=(CRegKey&& other) noexcept;

    // On failure the holder is unchanged (a key held before stays open).
    LONG Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired = KEY_READ | KEY_WRITE) noexcept;
    LONG Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass = nullptr,
                DWORD dwOptions = REG_OPTION_NON_VOLATILE, REGSAM samDesired = KEY_READ | KEY_WRITE,
                LPSECURITY_ATTRIBUTES lpSecAttr = nullptr, LPDWORD lpdwDisposition = nullptr) noexcept;
    // RegCloseKey's result, 0 when nothing was held; clears the view bits. The caller's
    // last error survives.
    LONG Close() noexcept;

    LONG QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept;
    // pnChars: capacity in characters in, length with the terminating NUL out (0 on failure).
    LONG QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept;
    // pnBytes: capacity in, bytes read out.
    LONG QueryBinaryValue(LPCWSTR pszValueName, void* pValue, ULONG* pnBytes) noexcept;
    LONG SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept;
    LONG SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept;
    LONG DeleteValue(LPCWSTR lpszValue) noexcept;
    // Name of the value at dwIndex; pnChars: capacity in characters in, length without
    // the NUL out. ERROR_NO_MORE_ITEMS past the last value.
    LONG EnumValueName(DWORD dwIndex, LPWSTR pszName, DWORD* pnChars) noexcept;

    HKEY Get() const noexcept { return m_hKey.get(); }
    operator HKEY() const noexcept { return m_hKey.get(); }
    REGSAM View() const noexcept { return m_samWOW64; }

private:
    void Attach(HKEY hKey, REGSAM sam) noexcept;

    unique_hkey m_hKey;
    REGSAM m_samWOW64 = 0;
};

}  // namespace qv
