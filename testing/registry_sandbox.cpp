/*
 * Clears and fills the registry keys the tests share, and tells which kind of prefix they run in.
 * The setters go through InstallKey, which creates the key in the chosen view, and report failures
 * as non-fatal test expectations.
 */
#include "testing/registry_sandbox.h"

#include "common/handle.h"
#include "common/regkey.h"
#include "store/cleanup.h"

namespace qvtest {

void ClearQuorvantKeys() {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        // Where both flags name one view, the second pass finds the key gone, which is no error
        // here.
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            qv::unique_hkey software;
            if (::RegOpenKeyExW(root, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, software.put()) != ERROR_SUCCESS) continue;
            LONG rc = ::RegDeleteTreeW(software.get(), L"Quorvant");
            if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
                // RegDeleteTree leaves the named key itself on some versions.
                ::RegDeleteKeyExW(software.get(), L"Quorvant", view, 0);
            }
        }
    }
}

Prefix ExpectedPrefix() {
    wchar_t arch[16] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"QV_WINE_ARCH", arch, 16);
    // GetEnvironmentVariable returns 0 for an unset variable and the needed size, 16 or more, for
    // one that does not fit. Both cases give Wow64, as does any text but win32.
    return n > 0 && n < 16 && ::lstrcmpW(arch, L"win32") == 0 ? Prefix::Pure32 : Prefix::Wow64;
}

const char* PrefixName(Prefix prefix) { return prefix == Prefix::Wow64 ? "64-bit (WOW64)" : "pure 32-bit"; }

namespace {

// The installation key in the view, created when missing.
qv::CRegKey InstallKey(REGSAM view) {
    qv::CRegKey key;
    EXPECT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, qv::kInstallKeyPath, nullptr, 0, KEY_ALL_ACCESS | view));
    return key;
}

}  // namespace

void SetInstallFolder(const std::wstring& folder, REGSAM view, DWORD type) {
    EXPECT_EQ(ERROR_SUCCESS, SetTextValue(InstallKey(view), qv::kInstallFolderValue, folder, type));
}

void SetInstallFolderBytes(REGSAM view, DWORD type, const void* data, DWORD size) {
    EXPECT_EQ(ERROR_SUCCESS, ::RegSetValueExW(InstallKey(view), qv::kInstallFolderValue, 0, type,
                                              static_cast<const BYTE*>(data), size));
}

LONG SetTextValue(HKEY key, LPCWSTR name, const std::wstring& text, DWORD type) {
    // The size is in bytes and includes the NUL: "ab" is stored as (2 + 1) * 2 = 6 bytes.
    return ::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace qvtest
