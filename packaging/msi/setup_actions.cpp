// Custom actions of the installer package (QVStoreManSetup.dll, in the package's Binary
// table, run deferred by the installer): QuorvantPath where the component reads it, and at
// removal the value, then HKLM\SOFTWARE\Quorvant itself when nothing else is left in it.
// On 64-bit Windows the component reads the 64-bit registry view, which the registry table
// of a 32-bit package cannot reach. Written here instead of by the system's reg.exe, which
// printed its success message on the console of an unattended msiexec; a failure goes to
// the installer's log with the system's text, and an install fails with it.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>

#include "common/handle.h"
#include "common/regkey.h"
#include "common/wow64.h"
#include "store/cleanup.h"

namespace {

using unique_msihandle = qv::unique_any<MSIHANDLE, ::MsiCloseHandle, qv::kPlainClose>;

// The view the component reads QuorvantPath from (qv::ReadInstallFolder).
REGSAM ComponentView() noexcept { return qv::RunsUnderWow64() ? qv::kView64 : 0; }

// What failed and the system's text for the error: in the installer's log, and for an
// error also shown by an installation with a user interface.
void Report(MSIHANDLE install, INSTALLMESSAGE kind, const wchar_t* what, LONG error) {
    wchar_t text[512] = L"";
    ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error),
                     0, text, 511, nullptr);
    const std::wstring line = std::wstring(L"QVStoreMan setup: ") + what + L": " + std::to_wstring(error) + L" " + text;
    unique_msihandle record(::MsiCreateRecord(1));
    if (!record) return;
    ::MsiRecordSetStringW(record.get(), 0, line.c_str());
    ::MsiProcessMessage(install, kind, record.get());
}

// CustomActionData: the installation folder, ending with a backslash.
UINT WriteInstallFolderValue(MSIHANDLE install) {
    std::wstring folder(MAX_PATH + 1, L'\0');
    DWORD chars = MAX_PATH + 1;
    UINT got = ::MsiGetPropertyW(install, L"CustomActionData", folder.data(), &chars);
    if (got != ERROR_SUCCESS || chars == 0) {
        Report(install, INSTALLMESSAGE_ERROR, L"no installation folder given",
               got != ERROR_SUCCESS ? static_cast<LONG>(got) : ERROR_INVALID_DATA);
        return ERROR_INSTALL_FAILURE;
    }
    folder.resize(chars);
    qv::CRegKey key;
    LONG error = key.Create(HKEY_LOCAL_MACHINE, qv::kInstallKeyPath, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | ComponentView());
    if (error == ERROR_SUCCESS) {
        error = ::RegSetValueExW(key.Get(), qv::kInstallFolderValue, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    }
    if (error != ERROR_SUCCESS) {
        Report(install, INSTALLMESSAGE_ERROR, L"QuorvantPath not written", error);
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}

// Never fails a removal: what cannot be removed is logged and left.
UINT RemoveInstallFolderValue(MSIHANDLE install) {
    const REGSAM view = ComponentView();
    {
        qv::CRegKey key;
        LONG error = key.Open(HKEY_LOCAL_MACHINE, qv::kInstallKeyPath, KEY_SET_VALUE | KEY_QUERY_VALUE | view);
        if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        if (error == ERROR_SUCCESS) error = key.DeleteValue(qv::kInstallFolderValue);
        // A key without our value is not the one the package wrote: it stays as it is.
        if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) {
            Report(install, INSTALLMESSAGE_INFO, L"QuorvantPath not removed", error);
            return ERROR_SUCCESS;
        }
        // Another product's keys, the trace settings or any value keep the key.
        DWORD subkeys = 0, values = 0;
        error = ::RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                   nullptr, nullptr, nullptr, nullptr);
        if (error != ERROR_SUCCESS || subkeys != 0 || values != 0) return ERROR_SUCCESS;
    }
    const LONG error = ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, qv::kInstallKeyPath, view, 0);
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
        Report(install, INSTALLMESSAGE_INFO, L"the empty Quorvant key not removed", error);
    return ERROR_SUCCESS;
}

}  // namespace

// The installer's entry points, each with its one guard: no exception leaves them.
extern "C" UINT WINAPI WriteInstallFolder(MSIHANDLE install) noexcept {
    try {
        return WriteInstallFolderValue(install);
    } catch (...) {
        return ERROR_INSTALL_FAILURE;
    }
}

extern "C" UINT WINAPI RemoveInstallFolder(MSIHANDLE install) noexcept {
    try {
        return RemoveInstallFolderValue(install);
    } catch (...) {
        return ERROR_SUCCESS;
    }
}
