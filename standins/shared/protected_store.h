// The stand-ins' persistent secrets: HKEY_CURRENT_USER\<root>\<folder>, a REG_BINARY value
// per name holding the content protected for the Windows user (an empty content is an
// empty value: there is nothing to protect). The registry is shared by every process of
// the user, so what one process stores outlives it and the unloading of the stand-in;
// each value is written in one call, so a reader sees a whole content or none.
#pragma once
#include <windows.h>

#include <string>

#include "shared/standin_support.h"

namespace qvstandin {

class ProtectedStore {
public:
    // root: the key under HKEY_CURRENT_USER; description: what CryptProtectData records;
    // notFound: what a missing folder or name gives.
    ProtectedStore(const wchar_t* root, const wchar_t* description, HRESULT notFound) noexcept
        : m_root(root), m_description(description), m_notFound(notFound) {}

    // S_OK when the folder holds a value of that name, S_FALSE when it does not.
    HRESULT Exists(const std::wstring& folder, const std::wstring& name) const;
    HRESULT Read(const std::wstring& folder, const std::wstring& name, WipedBytes& content) const;
    // Creates the folder when it is missing.
    HRESULT Write(const std::wstring& folder, const std::wstring& name, const BYTE* data, DWORD size) const;
    HRESULT Delete(const std::wstring& folder, const std::wstring& name) const;

    // Folders on their own: S_OK or S_FALSE; created (again: S_OK); removed with their values.
    HRESULT FolderExists(const std::wstring& folder) const;
    HRESULT CreateFolder(const std::wstring& folder) const;
    HRESULT DeleteFolder(const std::wstring& folder) const;

    // Removes every folder and value.
    HRESULT Clear() const;

private:
    std::wstring PathOf(const std::wstring& folder) const;
    HRESULT FromWin32(LONG rc) const noexcept;
    HRESULT Open(const std::wstring& folder, REGSAM access, HKEY* key) const;

    const wchar_t* m_root;
    const wchar_t* m_description;
    HRESULT m_notFound;
};

}  // namespace qvstandin
