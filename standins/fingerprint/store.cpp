// The secret store: HKEY_CURRENT_USER\QVFP_STANDIN_STORE_KEY\<SID>, a REG_BINARY value
// per name holding the content protected for the Windows user (an empty content is an
// empty value: there is nothing to protect). The registry is shared by every process, so
// secrets outlive the process that wrote them; each value is written in one call.
#include <windows.h>
#include <wincrypt.h>

#include "common/handle.h"
#include "state.h"

namespace qvfp {

namespace {

std::wstring UserKeyPath(const std::wstring& sid) { return std::wstring(QVFP_STANDIN_STORE_KEY) + L"\\" + sid; }

HRESULT FromWin32(LONG rc) noexcept {
    if (rc == ERROR_FILE_NOT_FOUND) return QVFP_E_NOT_FOUND;
    return HRESULT_FROM_WIN32(rc);
}

HRESULT OpenUser(const std::wstring& sid, REGSAM access, qv::unique_hkey& key) {
    return FromWin32(::RegOpenKeyExW(HKEY_CURRENT_USER, UserKeyPath(sid).c_str(), 0, access, key.put()));
}

}  // namespace

HRESULT StoreExists(const std::wstring& sid, const std::wstring& name) {
    qv::unique_hkey key;
    HRESULT hr = OpenUser(sid, KEY_QUERY_VALUE, key);
    if (hr == QVFP_E_NOT_FOUND) return S_FALSE;
    if (FAILED(hr)) return hr;
    DWORD type = 0;
    hr = FromWin32(::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, nullptr));
    if (hr == QVFP_E_NOT_FOUND) return S_FALSE;
    if (FAILED(hr)) return hr;
    return type == REG_BINARY ? S_OK : S_FALSE;
}

HRESULT StoreRead(const std::wstring& sid, const std::wstring& name, WipedBytes& content) {
    qv::unique_hkey key;
    HRESULT hr = OpenUser(sid, KEY_QUERY_VALUE, key);
    if (FAILED(hr)) return hr;
    DWORD type = 0, size = 0;
    hr = FromWin32(::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size));
    if (FAILED(hr)) return hr;
    if (type != REG_BINARY) return QVFP_E_NOT_FOUND;
    if (size == 0) {
        content.Assign(nullptr, 0);
        return S_OK;
    }
    std::vector<BYTE> stored(size);
    hr = FromWin32(::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, stored.data(), &size));
    if (FAILED(hr)) return hr;
    DATA_BLOB in{size, stored.data()}, out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return HRESULT_FROM_WIN32(::GetLastError());
    const qv::unique_secret_local plain(out.pbData);
    content.Assign(out.pbData, out.cbData);
    return S_OK;
}

HRESULT StoreWrite(const std::wstring& sid, const std::wstring& name, const BYTE* data, DWORD size) {
    qv::unique_hkey key;
    HRESULT hr = FromWin32(::RegCreateKeyExW(HKEY_CURRENT_USER, UserKeyPath(sid).c_str(), 0, nullptr, 0,
                                             KEY_SET_VALUE, nullptr, key.put(), nullptr));
    if (FAILED(hr)) return hr;
    if (size == 0) return FromWin32(::RegSetValueExW(key.get(), name.c_str(), 0, REG_BINARY, nullptr, 0));
    DATA_BLOB in{size, const_cast<BYTE*>(data)}, out{};
    if (!::CryptProtectData(&in, L"QVFP stand-in secret", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return HRESULT_FROM_WIN32(::GetLastError());
    const qv::unique_hlocal sealed(out.pbData);
    return FromWin32(::RegSetValueExW(key.get(), name.c_str(), 0, REG_BINARY, out.pbData, out.cbData));
}

HRESULT StoreDelete(const std::wstring& sid, const std::wstring& name) {
    qv::unique_hkey key;
    const HRESULT hr = OpenUser(sid, KEY_SET_VALUE, key);
    if (FAILED(hr)) return hr;
    return FromWin32(::RegDeleteValueW(key.get(), name.c_str()));
}

HRESULT StoreClear() {
    const LONG rc = ::RegDeleteTreeW(HKEY_CURRENT_USER, QVFP_STANDIN_STORE_KEY);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(rc);
    // Some versions leave the named key itself behind.
    const LONG left = ::RegDeleteKeyW(HKEY_CURRENT_USER, QVFP_STANDIN_STORE_KEY);
    return left == ERROR_SUCCESS || left == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(left);
}

}  // namespace qvfp
