// Tests that touch the component's fixed registry paths derive from this fixture: it
// removes HKCU and HKLM\SOFTWARE\Quorvant in both views before and after each test.
// Such tests are also serialised by CTest (they share the prefix's registry).
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace qvtest {

// Deletes HKCU\SOFTWARE\Quorvant and HKLM\SOFTWARE\Quorvant in the 32- and 64-bit views.
void ClearQuorvantKeys();

// Sets a text value with its terminating NUL; another type (REG_EXPAND_SZ, REG_BINARY,
// REG_DWORD) stores the same bytes under that type. The registry's code.
LONG SetTextValue(HKEY key, LPCWSTR name, const std::wstring& text, DWORD type = REG_SZ);

// QuorvantPath, the installation folder, under HKLM\SOFTWARE\Quorvant in the given view
// (the component reads the 64-bit one): a text, or any bytes under any type.
void SetInstallFolder(const std::wstring& folder, REGSAM view = KEY_WOW64_64KEY, DWORD type = REG_SZ);
void SetInstallFolderBytes(REGSAM view, DWORD type, const void* data, DWORD size);

// The kind of Wine prefix the suite runs in, as testing/wine-run made it (QV_WINE_ARCH):
// a 64-bit prefix runs this 32-bit process under WOW64 with two registry views; a pure
// 32-bit prefix has one view, and the view flags name that one.
enum class Prefix { Wow64, Pure32 };
Prefix ExpectedPrefix();
const char* PrefixName(Prefix prefix);

class RegistrySandbox : public ::testing::Test {
protected:
    void SetUp() override { ClearQuorvantKeys(); }
    void TearDown() override { ClearQuorvantKeys(); }
};

}  // namespace qvtest
