#include <gtest/gtest.h>

#include <string>

#include "common/handle.h"
#include "common/regkey.h"
#include "testing/child_process.h"
#include "testing/component.h"
#include "testing/registry_sandbox.h"

namespace {

using RegistrationTest = qvtest::RegistrySandbox;

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

// Exit code of a command line run to its end (bounded).
DWORD RunCommand(std::wstring command) {
    STARTUPINFOW si{sizeof(si)};
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return ::GetLastError();
    const qv::unique_handle process(pi.hProcess), thread(pi.hThread);
    DWORD code = 0xDEAD;
    if (::WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0) ::GetExitCodeProcess(process.get(), &code);
    else ::TerminateProcess(process.get(), 0xDEAD);
    return code;
}

std::wstring ScratchFolder() {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"qv-cleanup-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

std::wstring ReadUtf16File(const std::wstring& path) {
    const qv::unique_handle file(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return L"<missing>";
    wchar_t buffer[4096] = {};
    DWORD got = 0;
    ::ReadFile(file.get(), buffer, sizeof(buffer) - 2, &got, nullptr);
    return std::wstring(buffer, got / 2);
}

TEST_F(RegistrationTest, Regsvr32RegistersAndUnregisters) {
    qvtest::Component component;
    const std::wstring dll = ModulePath(component.module());
    EXPECT_EQ(0u, RunCommand(L"regsvr32.exe /s \"" + dll + L"\""));
    EXPECT_EQ(0u, RunCommand(L"regsvr32.exe /u /s \"" + dll + L"\""));
}

TEST_F(RegistrationTest, UnregistrationListsTheStoreKeysAndDeletesNothing) {
    qvtest::Component component;
    const std::wstring folder = ScratchFolder();
    const std::wstring list = folder + L"\\Cleanup.txt";
    ::DeleteFileW(list.c_str());
    qv::CRegKey machine;
    ASSERT_EQ(ERROR_SUCCESS, machine.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvant", nullptr, 0,
                                            KEY_ALL_ACCESS | qv::kView64));
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(machine, L"QuorvantPath", 0, REG_SZ,
                                              reinterpret_cast<const BYTE*>(folder.c_str()),
                                              static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))));
    qv::CRegKey store;
    ASSERT_EQ(ERROR_SUCCESS, store.Create(HKEY_CURRENT_USER, L"SOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA"));
    ASSERT_EQ(ERROR_SUCCESS, store.SetBinaryValue(L"PSS_Kept", "x", 1));

    using Fn = HRESULT(WINAPI*)();
    EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());

    const std::wstring expected = std::wstring(1, wchar_t(0xFEFF)) +
        L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\\PWA\t2\r\n"
        L"HKU\tSOFTWARE\\Quorvant\\Applications\\QVStoreMan\t4\r\n"
        L"HKU\tSOFTWARE\\Quorvant\\Applications\t4\r\n"
        L"HKU\tSOFTWARE\\Quorvant\t4\r\n";
    EXPECT_EQ(expected, ReadUtf16File(list));
    DWORD size = 0;
    EXPECT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(store, L"PSS_Kept", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(S_OK, component.Export<Fn>("DllRegisterServer")());
    ::DeleteFileW(list.c_str());
    ::RemoveDirectoryW(folder.c_str());
}

TEST_F(RegistrationTest, UnregistrationWithoutInstallFolderStillSucceeds) {
    qvtest::Component component;
    using Fn = HRESULT(WINAPI*)();
    EXPECT_EQ(S_OK, component.Export<Fn>("DllUnregisterServer")());
}

}  // namespace
