#include "shared/protected_store.h"

#include <wincrypt.h>

#include <vector>

#include "common/handle.h"

namespace qvstandin {

namespace {

LONG DeleteTree(HKEY parent, const wchar_t* path) {
    const LONG rc = ::RegDeleteTreeW(parent, path);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
    // Some versions leave the named key itself behind.
    const LONG left = ::RegDeleteKeyW(parent, path);
    if (left == ERROR_FILE_NOT_FOUND) return rc;
    return left;
}

}  // namespace

std::wstring ProtectedStore::PathOf(const std::wstring& folder) const { return std::wstring(m_root) + L"\\" + folder; }

HRESULT ProtectedStore::FromWin32(LONG rc) const noexcept {
    if (rc == ERROR_FILE_NOT_FOUND) return m_notFound;
    return HRESULT_FROM_WIN32(rc);
}

HRESULT ProtectedStore::Open(const std::wstring& folder, REGSAM access, HKEY* key) const {
    return FromWin32(::RegOpenKeyExW(HKEY_CURRENT_USER, PathOf(folder).c_str(), 0, access, key));
}

HRESULT ProtectedStore::Exists(const std::wstring& folder, const std::wstring& name) const {
    qv::unique_hkey key;
    HRESULT hr = Open(folder, KEY_QUERY_VALUE, key.put());
    if (hr == m_notFound) return S_FALSE;
    if (FAILED(hr)) return hr;
    DWORD type = 0;
    hr = FromWin32(::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, nullptr));
    if (hr == m_notFound) return S_FALSE;
    if (FAILED(hr)) return hr;
    return type == REG_BINARY ? S_OK : S_FALSE;
}

HRESULT ProtectedStore::Read(const std::wstring& folder, const std::wstring& name, WipedBytes& content) const {
    qv::unique_hkey key;
    HRESULT hr = Open(folder, KEY_QUERY_VALUE, key.put());
    if (FAILED(hr)) return hr;
    DWORD type = 0, size = 0;
    hr = FromWin32(::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size));
    if (FAILED(hr)) return hr;
    if (type != REG_BINARY) return m_notFound;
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

HRESULT ProtectedStore::Write(const std::wstring& folder, const std::wstring& name, const BYTE* data,
                              DWORD size) const {
    qv::unique_hkey key;
    HRESULT hr = FromWin32(::RegCreateKeyExW(HKEY_CURRENT_USER, PathOf(folder).c_str(), 0, nullptr, 0,
                                             KEY_SET_VALUE, nullptr, key.put(), nullptr));
    if (FAILED(hr)) return hr;
    if (size == 0) return FromWin32(::RegSetValueExW(key.get(), name.c_str(), 0, REG_BINARY, nullptr, 0));
    DATA_BLOB in{size, const_cast<BYTE*>(data)}, out{};
    if (!::CryptProtectData(&in, m_description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return HRESULT_FROM_WIN32(::GetLastError());
    const qv::unique_hlocal sealed(out.pbData);
    return FromWin32(::RegSetValueExW(key.get(), name.c_str(), 0, REG_BINARY, out.pbData, out.cbData));
}

HRESULT ProtectedStore::Delete(const std::wstring& folder, const std::wstring& name) const {
    qv::unique_hkey key;
    const HRESULT hr = Open(folder, KEY_SET_VALUE, key.put());
    if (FAILED(hr)) return hr;
    return FromWin32(::RegDeleteValueW(key.get(), name.c_str()));
}

HRESULT ProtectedStore::FolderExists(const std::wstring& folder) const {
    qv::unique_hkey key;
    const HRESULT hr = Open(folder, KEY_QUERY_VALUE, key.put());
    if (hr == m_notFound) return S_FALSE;
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ProtectedStore::CreateFolder(const std::wstring& folder) const {
    qv::unique_hkey key;
    return FromWin32(::RegCreateKeyExW(HKEY_CURRENT_USER, PathOf(folder).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                       nullptr, key.put(), nullptr));
}

HRESULT ProtectedStore::DeleteFolder(const std::wstring& folder) const {
    const HRESULT present = FolderExists(folder);
    if (present != S_OK) return present == S_FALSE ? m_notFound : present;
    return FromWin32(DeleteTree(HKEY_CURRENT_USER, PathOf(folder).c_str()));
}

HRESULT ProtectedStore::Clear() const {
    const LONG rc = DeleteTree(HKEY_CURRENT_USER, m_root);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(rc);
}

}  // namespace qvstandin
